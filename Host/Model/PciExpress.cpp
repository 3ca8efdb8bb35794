// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/PciExpress.h"

#include <algorithm>
#include <stdexcept>

namespace model {

namespace {

// Models PCI configuration space and the address routing that follows from it. Byte arrays with
// write masks hold each function's registers, and bridges turn theirs into bus ranges and address
// windows. A config cycle is split into bus, device, function and register, routed down from bus
// 0, applied to the function it reaches, and followed by a Refresh. Refresh works out which parts
// of each hooked BAR get through the bridges above it and moves its window on the bus when that
// answer changed. Code that alters registers with Set must call Refresh itself.
constexpr uint16_t kStatusCapabilityList       = 0x0010;
constexpr uint8_t  kPowerManagementCapId       = 0x01;
constexpr uint16_t kPowerStateMask             = 0x0003;
constexpr uint32_t kIoBarFlags                 = 0x1;
constexpr uint32_t kMemory64BarFlags           = 0x4;
constexpr uint16_t kBridgeWindowMask           = 0xFFF0;
constexpr uint8_t  kBridgeIo32Capability       = 0x01;
constexpr uint8_t  kBridgePrefetch64Capability = 0x01;

// Clearing the lowest set bit leaves 0 only for a power of two: 0x1000 & 0xFFF is 0, while 0x1800
// & 0x17FF is 0x1000. Zero would pass that test too, so it is excluded first.
bool IsPowerOfTwo (uint64_t v)
{
  return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

// ---- PciFunction ----

PciFunction::PciFunction (uint16_t vendor, uint16_t device, uint8_t headerType)
{
  writes.reserve (256); // every message opens and closes the BMC's path
  Set (0x00, 2, vendor);
  Set (0x02, 2, device);
  Set (kHeaderType, 1, headerType);
  // These three bits are the only ones software can change in a plain function, and they start at
  // 0, so nothing decodes until the guest turns it on.
  SetWritable (kCommand, 2, kCommandIo | kCommandMemory | kCommandBusMaster);
}

uint64_t PciFunction::ConfigRead (uint32_t reg, unsigned width) const
{
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // The bound is checked per byte, so a dword read at 0xFFE returns two real bytes with 0xFFFF
    // above them.
    const uint64_t byte = reg + i < kConfigSize ? config_[reg + i] : 0xFF;
    value |= byte << (8 * i);
  }
  return value;
}

void PciFunction::ConfigWrite (uint32_t reg, unsigned width, uint64_t value)
{
  // Logged before masking, with the raw value and even if no bit is writable, so the record shows
  // what was sent and not what stuck.
  writes.push_back ({reg, width, value});
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) {
    const auto    byte = static_cast<uint8_t> (value >> (8 * i));
    const uint8_t mask = writable_[reg + i];
    // Read-only bits keep their old value and writable ones take the new. With the command mask
    // 0x0007, writing 0xFFFF leaves 0x0007.
    config_[reg + i]   = static_cast<uint8_t> ((config_[reg + i] & ~mask) | (byte & mask));
  }
}

uint8_t PciFunction::Get8 (uint32_t reg) const
{
  return static_cast<uint8_t> (ConfigRead (reg, 1));
}

uint16_t PciFunction::Get16 (uint32_t reg) const
{
  return static_cast<uint16_t> (ConfigRead (reg, 2));
}

uint32_t PciFunction::Get32 (uint32_t reg) const
{
  return static_cast<uint32_t> (ConfigRead (reg, 4));
}

void PciFunction::Set (uint32_t reg, unsigned width, uint64_t value)
{
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) {
    config_[reg + i] = static_cast<uint8_t> (value >> (8 * i));
  }
}

void PciFunction::SetWritable (uint32_t reg, unsigned width, uint64_t mask)
{
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) {
    writable_[reg + i] = static_cast<uint8_t> (mask >> (8 * i));
    // Reset clears only below this mark, so writable_ must be changed through here; a mask set
    // directly past the mark would survive a reset.
    writableEnd_       = std::max<size_t> (writableEnd_, reg + i + 1);
  }
}

void PciFunction::AddPowerManagement (uint16_t pmcsr, uint8_t state)
{
  // The capability starts 4 bytes before the PMCSR, so 0x44 is the lowest offset that keeps it
  // clear of the 64-byte standard header. The upper bound keeps the register within the first 256
  // bytes.
  if (pmcsr < 0x44 || pmcsr + 2u > 0x100 || state > 3) {
    throw std::invalid_argument ("PMCSR must sit in the capability area, state 0-3");
  }
  const uint16_t cap = pmcsr - 4;
  Set (cap, 1, kPowerManagementCapId);
  // The old list head must be read here, before kCapabilities is pointed at the new entry below;
  // the other order would link the capability to itself.
  Set (cap + 1, 1, Get8 (kCapabilities)); // chained in front of any others
  Set (cap + 2, 2, 0x0003);               // PMC: version 1.2
  Set (kCapabilities, 1, cap);
  Set (kStatus, 2, Get16 (kStatus) | kStatusCapabilityList);
  Set (pmcsr, 2, state);
  SetWritable (pmcsr, 2, kPowerStateMask);
  pmcsr_        = pmcsr;
  powerOnState_ = state;
}

void PciFunction::Reset ()
{
  // Boards are made by the thousand in fuzz runs: only the writable part.
  for (size_t i = 0; i < writableEnd_; ++i) {
    config_[i] = static_cast<uint8_t> (config_[i] & ~writable_[i]);
  }
  if (pmcsr_ != 0) {
    // The loop above has just cleared the writable D-state bits, so OR is enough to put the
    // power-on state back.
    Set (pmcsr_, 2, Get16 (pmcsr_) | powerOnState_);
  }
}

uint8_t PciFunction::PowerState () const
{
  return pmcsr_ == 0 ? 0 : Get16 (pmcsr_) & kPowerStateMask;
}

// ---- PciEndpoint ----

PciEndpoint::PciEndpoint (uint16_t vendor, uint16_t device) : PciFunction (vendor, device, 0x00)
{
}

void PciEndpoint::AddBar (unsigned index, BarKind kind, uint64_t size)
{
  // A 64-bit BAR also uses the next register, so index 5 is refused for it. The minimum sizes keep
  // the address bits clear of the low type bits: two for I/O, four for memory.
  const bool     wide    = kind == BarKind::Memory64;
  const uint64_t minimum = kind == BarKind::Io ? 4 : 16;
  const uint64_t maximum = kind == BarKind::Memory64 ? uint64_t{1} << 63 : uint64_t{1} << 31;
  if (index + (wide ? 1 : 0) >= kBarCount || !IsPowerOfTwo (size) || size < minimum ||
      size > maximum) {
    throw std::invalid_argument ("BAR index or size out of range");
  }
  const uint16_t reg   = static_cast<uint16_t> (kBar0 + 4 * index);
  const uint32_t flags = kind == BarKind::Io ? kIoBarFlags : wide ? kMemory64BarFlags : 0;
  // Address bits below the size are read-only, which is how software sizes a BAR. A Memory32 BAR
  // of 0x100000 gets mask 0xFFF00000, so writing all ones reads back 0xFFF00000. For a 64-bit BAR
  // of 8 GiB the low mask is 0 and the upper one 0xFFFFFFFE.
  const uint64_t mask  = ~(size - 1) & ~uint64_t{kind == BarKind::Io ? 0x3u : 0xFu};
  Set (reg, 4, flags);
  SetWritable (reg, 4, mask);
  if (wide) {
    Set (reg + 4, 4, 0);
    SetWritable (reg + 4, 4, mask >> 32);
  }
  // Only the first slot of a 64-bit BAR is filled in. The next slot's size is left alone, so while
  // that is 0 DecodeBar refuses the upper half as a BAR of its own.
  bars_[index] = {kind, size};
}

uint64_t PciEndpoint::BarAddress (unsigned index) const
{
  // An index of 6 or more throws std::out_of_range here. The type bits are masked off below, so
  // the result is a plain address and 0 means unassigned.
  const Bar     &bar = bars_.at (index);
  const uint16_t reg = static_cast<uint16_t> (kBar0 + 4 * index);
  switch (bar.kind) {
  case BarKind::Io:
    return Get32 (reg) & ~uint32_t{0x3};
  case BarKind::Memory32:
    return Get32 (reg) & ~uint32_t{0xF};
  case BarKind::Memory64:
    return (uint64_t{Get32 (reg + 4)} << 32) | (Get32 (reg) & ~uint32_t{0xF});
  }
  return 0;
}

// ---- PciBridge ----

PciBridge::PciBridge (bool io32, uint16_t vendor, uint16_t device, bool prefetch64)
    : PciFunction (vendor, device, 0x01), io32_ (io32), prefetch64_ (prefetch64)
{
  SetWritable (kPrimaryBus, 3, 0xFFFFFF);
  const uint8_t ioCapability = io32 ? kBridgeIo32Capability : 0;
  Set (kIoBase, 1, ioCapability);
  Set (kIoLimit, 1, ioCapability);
  // One mask covers the base and limit bytes together: the high nibble of each is writable, the
  // low nibble with the capability stays fixed.
  SetWritable (kIoBase, 2, 0xF0F0);
  SetWritable (kMemoryBase, 2, kBridgeWindowMask);
  SetWritable (kMemoryLimit, 2, kBridgeWindowMask);
  if (io32) {
    // Four bytes from kIoBaseUpper take in kIoLimitUpper as well. Without io32 both halves stay
    // read-only at 0.
    SetWritable (kIoBaseUpper, 4, 0xFFFFFFFF);
  }
  const uint8_t prefetchCapability = prefetch64 ? kBridgePrefetch64Capability : 0;
  Set (kPrefetchBase, 2, prefetchCapability);
  Set (kPrefetchLimit, 2, prefetchCapability);
  SetWritable (kPrefetchBase, 2, kBridgeWindowMask);
  SetWritable (kPrefetchLimit, 2, kBridgeWindowMask);
  if (prefetch64) {
    SetWritable (kPrefetchBaseUpper, 4, 0xFFFFFFFF);
    SetWritable (kPrefetchLimitUpper, 4, 0xFFFFFFFF);
  }
}

void PciBridge::SetBuses (uint8_t primary, uint8_t secondary, uint8_t subordinate)
{
  Set (kPrimaryBus, 1, primary);
  Set (kSecondaryBus, 1, secondary);
  Set (kSubordinateBus, 1, subordinate);
}

void PciBridge::SetMemoryWindow (uint32_t base, uint32_t limit)
{
  // The arguments count MiB: 0x900 is stored as 0x9000 and means address 0x90000000. A limit of
  // 0x90F is stored as 0x90F0 and reaches 0x90FFFFFF.
  Set (kMemoryBase, 2, (base << 4) & kBridgeWindowMask);
  Set (kMemoryLimit, 2, (limit << 4) & kBridgeWindowMask);
}

void PciBridge::SetPrefetchableWindow (uint64_t base, uint64_t limit)
{
  if (!prefetch64_ && (base > 0xFFF || limit > 0xFFF)) {
    throw std::invalid_argument ("a 32-bit prefetchable window ends below 4 GiB");
  }
  const uint16_t capability = prefetch64_ ? kBridgePrefetch64Capability : 0;
  // Set replaces the whole register, so the read-only capability bit has to be put back. A base of
  // 0x4000 MiB, 16 GiB, leaves 0 in the address bits here and 4 in the upper half.
  Set (kPrefetchBase, 2, ((base << 4) & kBridgeWindowMask) | capability);
  Set (kPrefetchLimit, 2, ((limit << 4) & kBridgeWindowMask) | capability);
  if (prefetch64_) {
    Set (kPrefetchBaseUpper, 4, base >> 12);
    Set (kPrefetchLimitUpper, 4, limit >> 12);
  }
}

void PciBridge::SetIoWindow (uint32_t base, uint32_t limit)
{
  const uint8_t ioCapability = io32_ ? kBridgeIo32Capability : 0;
  // The low four bits of the 4 KiB unit number go here and the rest into the upper register: base
  // 0x12 gives 0x21 with io32, plus an upper half of 1, for address 0x12000.
  Set (kIoBase, 1, ((base & 0xF) << 4) | ioCapability);
  Set (kIoLimit, 1, ((limit & 0xF) << 4) | ioCapability);
  if (io32_) {
    Set (kIoBaseUpper, 2, base >> 4);
    Set (kIoLimitUpper, 2, limit >> 4);
  }
}

unsigned PciBridge::Forwarded (bool io, std::array<Range, 2> &ranges) const
{
  // The bridge's own decode bit and D-state gate its windows, whatever the window registers hold.
  if ((Command () & (io ? kCommandIo : kCommandMemory)) == 0 || !InD0 ()) {
    return 0;
  }
  unsigned   count = 0;
  const auto open  = [&] (uint64_t base, uint64_t limit) {
    if (base <= limit) { // base > limit closes a window
      ranges[count++] = {base, limit};
    }
  };
  if (io) {
    uint64_t base  = uint64_t (Get8 (kIoBase) & 0xF0) << 8;
    // Limit registers name the last unit, so its low bits are filled with ones to make the range
    // inclusive.
    uint64_t limit = (uint64_t (Get8 (kIoLimit) & 0xF0) << 8) | 0xFFF;
    if (io32_) {
      base |= uint64_t{Get16 (kIoBaseUpper)} << 16;
      limit |= uint64_t{Get16 (kIoLimitUpper)} << 16;
    }
    open (base, limit);
    return count;
  }
  // Base and limit both at 0 still describe an open window, 0 to 0xFFFFF; closing it takes a base
  // above the limit.
  open (uint64_t (Get16 (kMemoryBase) & kBridgeWindowMask) << 16,
        (uint64_t (Get16 (kMemoryLimit) & kBridgeWindowMask) << 16) | 0xFFFFF);
  uint64_t prefetchBase  = uint64_t (Get16 (kPrefetchBase) & kBridgeWindowMask) << 16;
  uint64_t prefetchLimit = (uint64_t (Get16 (kPrefetchLimit) & kBridgeWindowMask) << 16) | 0xFFFFF;
  if (prefetch64_) {
    prefetchBase |= uint64_t{Get32 (kPrefetchBaseUpper)} << 32;
    prefetchLimit |= uint64_t{Get32 (kPrefetchLimitUpper)} << 32;
  }
  open (prefetchBase, prefetchLimit);
  return count;
}

namespace {

// The whole span must lie in a single window. Only the first count entries of ranges are looked
// at, since Forwarded leaves the others unset.
bool Inside (const PciBridge &bridge, bool io, uint64_t address, uint64_t size)
{
  std::array<PciBridge::Range, 2> ranges;
  const unsigned                  count = bridge.Forwarded (io, ranges);
  if (size == 0) {
    return false;
  }
  return std::any_of (ranges.begin (), ranges.begin () + count, [&] (const PciBridge::Range &r) {
    return address >= r.first && address + size - 1 <= r.last;
  });
}

} // namespace

bool PciBridge::ForwardsMemory (uint64_t address, uint64_t size) const
{
  return Inside (*this, false, address, size);
}

bool PciBridge::ForwardsIo (uint64_t address, uint64_t size) const
{
  return Inside (*this, true, address, size);
}

// ---- PciExpress ----

PciExpress::PciExpress (Bus &mmio, Bus &io) : mmio_ (mmio), io_ (io)
{
  // A plain function and not a PciBridge, so Walk never routes through it. HostBridge dereferences
  // this entry without a check and relies on it being there.
  AddFunction (0, 0, 0, 0x1234, 0x0000);
  Reset ();
}

void PciExpress::Reset ()
{
  for (auto &[key, function] : functions_) {
    function->Reset ();
  }
  // Runs once after every function is reset, so the bus never sees windows worked out from a
  // half-reset tree.
  Refresh ();
}

const char *PciExpress::GuestError (uint64_t offset, unsigned width, Dir) const
{
  if (width > 4) {
    return "configuration access wider than a dword";
  }
  // An aligned access of at most 4 bytes also cannot straddle two functions' 4 KiB areas.
  if (offset % width != 0) {
    return "configuration access not aligned to its width";
  }
  return nullptr;
}

template <typename F>
F &PciExpress::Add (uint8_t bus, uint8_t dev, uint8_t fn, std::unique_ptr<F> f)
{
  // Key masks device and function to 5 and 3 bits, so without this check device 32 would land on
  // device 0.
  if (dev > 0x1F || fn > 7) {
    throw std::invalid_argument ("device 0-31, function 0-7");
  }
  f->bus      = bus;
  f->device   = dev;
  f->function = fn;
  // Taken before the pointer is moved into the map. The function stays at the same heap address,
  // so callers may keep the reference while others are added.
  F &ref      = *f;
  if (!functions_.emplace (Key (bus, dev, fn), std::move (f)).second) {
    throw std::invalid_argument ("a function is already registered there");
  }
  return ref;
}

PciFunction &PciExpress::AddFunction (uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor,
                                      uint16_t device)
{
  return Add (bus, dev, fn, std::make_unique<PciFunction> (vendor, device, 0x00));
}

PciEndpoint &PciExpress::AddEndpoint (uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor,
                                      uint16_t device)
{
  return Add (bus, dev, fn, std::make_unique<PciEndpoint> (vendor, device));
}

PciBridge &PciExpress::AddBridge (uint8_t bus, uint8_t dev, uint8_t fn, bool io32, bool prefetch64)
{
  return Add (bus, dev, fn, std::make_unique<PciBridge> (io32, 0x1234, 0x0002, prefetch64));
}

PciFunction *PciExpress::Registered (uint8_t bus, uint8_t dev, uint8_t fn) const
{
  auto it = functions_.find (Key (bus, dev, fn));
  return it == functions_.end () ? nullptr : it->second.get ();
}

// Bus 0 is reached without calling visit. If several bridges on one bus claim the target, the one
// with the lowest device and function wins. Each step goes to a strictly higher bus no greater
// than the target, so the loop ends whatever bus numbers the guest writes.
template <class Visit> bool PciExpress::Walk (uint8_t bus, Visit &&visit) const
{
  unsigned current = 0;
  while (current != bus) {
    const PciBridge *next = nullptr;
    // Keys sort by bus first, so the functions of one bus sit together. The loop relies on the bus
    // field matching the key, as Add sets it; it must not change after registration.
    for (auto it = functions_.lower_bound (Key (current, 0, 0));
         it != functions_.end () && it->second->bus == current; ++it) {
      const PciBridge *bridge = it->second->AsBridge ();
      // A secondary at or above its own bus would route in circles.
      if (bridge != nullptr && bridge->RoutesBus (bus) && bridge->Secondary () > current) {
        next = bridge;
        break;
      }
    }
    if (next == nullptr || !visit (*next)) {
      return false;
    }
    current = next->Secondary ();
  }
  return true;
}

std::optional<std::vector<const PciBridge *>> PciExpress::PathTo (uint8_t bus) const
{
  std::vector<const PciBridge *> path;
  // For bus 0 the path is empty but present, which differs from the nullopt of a bus that no
  // bridge routes to.
  if (!Walk (bus, [&] (const PciBridge &bridge) {
        path.push_back (&bridge);
        return true;
      })) {
    return std::nullopt;
  }
  return path;
}

PciFunction *PciExpress::Reach (uint8_t bus, uint8_t dev, uint8_t fn) const
{
  // Every configuration cycle asks: no path is built for it.
  return Walk (bus, [] (const PciBridge &) { return true; }) ? Registered (bus, dev, fn) : nullptr;
}

uint64_t PciExpress::Read (uint64_t offset, unsigned width)
{
  // Bits 0-11 pick the register, 12-14 the function, 15-19 the device and 20-27 the bus. Offset
  // 0x108004 is register 4 of 01:01.0.
  const auto reg = static_cast<uint32_t> (offset & 0xFFF);
  if (const PciFunction *f =
          Reach (static_cast<uint8_t> (offset >> 20), static_cast<uint8_t> ((offset >> 15) & 0x1F),
                 static_cast<uint8_t> ((offset >> 12) & 0x7))) {
    return f->ConfigRead (reg, width);
  }
  return AllOnes (width);
}

void PciExpress::Write (uint64_t offset, unsigned width, uint64_t value)
{
  const auto reg = static_cast<uint32_t> (offset & 0xFFF);
  if (PciFunction *f =
          Reach (static_cast<uint8_t> (offset >> 20), static_cast<uint8_t> ((offset >> 15) & 0x1F),
                 static_cast<uint8_t> ((offset >> 12) & 0x7))) {
    f->ConfigWrite (reg, width, value);
    // Any write may touch a bus number, window, BAR, command bit or D-state, so all hooked BARs
    // are looked at again. A write that reaches no function is dropped.
    Refresh ();
  }
}

void PciExpress::DecodeBar (PciEndpoint &endpoint, unsigned index, Device &target)
{
  if (index >= PciEndpoint::kBarCount || endpoint.BarSize (index) == 0) {
    throw std::invalid_argument ("the endpoint has no such BAR");
  }
  // The window keeps references to endpoint and target, so both must outlive it. It is allocated
  // on its own because the bus is handed a reference to it, which must stay good when the vector
  // grows.
  windows_.push_back (std::make_unique<BarWindow> (endpoint, index, target));
  Refresh ();
}

std::optional<uint64_t> PciExpress::Wanted (const BarWindow &w, Pieces &pieces) const
{
  const PciEndpoint &ep      = w.endpoint;
  const bool         io      = ep.BarKindOf (w.index) == PciEndpoint::BarKind::Io;
  const uint64_t     address = ep.BarAddress (w.index);
  const uint64_t     size    = ep.BarSize (w.index);
  const uint16_t     decode  = io ? PciFunction::kCommandIo : PciFunction::kCommandMemory;
  pieces.count               = 0;
  // Address 0 counts as not assigned. pieces.count is 0 on each path that returns nullopt, and
  // Refresh depends on that.
  if (address == 0 || (ep.Command () & decode) == 0 || !ep.InD0 ()) {
    return std::nullopt;
  }
  // An endpoint that is not the one registered at its own position in this tree gets no cycles.
  if (Registered (ep.bus, ep.device, ep.function) != &ep) {
    return std::nullopt;
  }
  // A BAR at the top of the address space ends there.
  pieces.at[0]      = {address, address + std::min (size - 1, ~uint64_t{0} - address)};
  pieces.count      = 1;
  // Each bridge cuts the pieces left by the one above it. With a BAR at 0x90000000 of 4 MiB and
  // windows 0x90000000-0x900FFFFF and 0x90300000-0x903FFFFF, two pieces of 1 MiB remain. An
  // endpoint on bus 0 passes no bridge and keeps its whole BAR.
  const bool routed = Walk (ep.bus, [&] (const PciBridge &bridge) {
    std::array<PciBridge::Range, 2> ranges;
    const unsigned                  windows = bridge.Forwarded (io, ranges);
    Pieces                          kept;
    for (unsigned p = 0; p < pieces.count; ++p) {
      for (unsigned r = 0; r < windows; ++r) {
        const uint64_t first = std::max (pieces.at[p].first, ranges[r].first);
        const uint64_t last  = std::min (pieces.at[p].last, ranges[r].last);
        if (first <= last) {
          if (kept.count == kept.at.size ()) {
            throw std::logic_error ("a BAR's path splits it into too many parts");
          }
          kept.at[kept.count++] = {first, last};
        }
      }
    }
    // Windows that overlap would part a piece twice; merged, each bridge
    // adds at most one piece (its two windows leave one gap).
    std::sort (kept.at.begin (), kept.at.begin () + kept.count,
               [] (auto &a, auto &b) { return a.first < b.first; });
    pieces.count = 0;
    for (unsigned k = 0; k < kept.count; ++k) {
      PciBridge::Range *last = pieces.count != 0 ? &pieces.at[pieces.count - 1] : nullptr;
      // Adjoining pieces are joined too: one ending at 0x900FFFFF and one starting at 0x90100000
      // become one. If the last piece ends at the very top, last + 1 wraps to 0; the next piece
      // then lies inside it and is dropped by the branch below.
      if (last != nullptr && kept.at[k].first <= last->last + 1 && last->last != ~uint64_t{0}) {
        last->last = std::max (last->last, kept.at[k].last);
      } else if (last == nullptr || kept.at[k].first > last->last) {
        pieces.at[pieces.count++] = kept.at[k];
      }
    }
    // Once nothing is left, the walk stops, as bridges further down cannot bring an address back.
    return pieces.count != 0;
  });
  if (!routed) {
    pieces.count = 0;
    return std::nullopt;
  }
  return address;
}

void PciExpress::Refresh ()
{
  for (const auto &w : windows_) {
    Pieces                        pieces;
    const std::optional<uint64_t> want = Wanted (*w, pieces);
    // The pieces are compared as well as the base, because a bridge window can change while the
    // BAR stays where it is. Unchanged windows are left alone on the bus.
    if (want == w->base && pieces == w->pieces) {
      continue;
    }
    Bus &bus = w->endpoint.BarKindOf (w->index) == PciEndpoint::BarKind::Io ? io_ : mmio_;
    // The old pieces come off before new ones go on. This also runs the first time, when the
    // window has not been attached yet.
    bus.Detach (*w);
    for (unsigned p = 0; p < pieces.count; ++p) {
      // The last Attach argument is the piece's distance from the BAR's start. For a BAR at
      // 0x90000000, a piece starting at 0x90100000 passes 0x100000. When nothing decodes, count is
      // 0 and want is not dereferenced.
      const PciBridge::Range &r = pieces.at[p];
      // Only a piece of the whole address space has no size that fits.
      bus.Attach (*w, r.first, std::max<uint64_t> (r.last - r.first + 1, r.last - r.first),
                  r.first - *want);
    }
    w->base   = want;
    w->pieces = pieces;
  }
}

std::optional<uint64_t> PciExpress::DecodedAt (const PciEndpoint &endpoint, unsigned index) const
{
  for (const auto &w : windows_) {
    if (&w->endpoint == &endpoint && w->index == index) {
      // This is the BAR's start as of the last Refresh, even if that first address is itself not
      // forwarded and only a later part is.
      return w->base;
    }
  }
  return std::nullopt;
}

bool PciExpress::Decodes (const PciEndpoint &endpoint, unsigned index, uint64_t address,
                          uint64_t size) const
{
  for (const auto &w : windows_) {
    if (&w->endpoint == &endpoint && w->index == index) {
      // Pieces that touch have been merged, so a span that fits in no single piece has at least
      // one address the bridges drop.
      return size != 0 &&
             std::any_of (w->pieces.at.begin (), w->pieces.at.begin () + w->pieces.count,
                          [&] (const PciBridge::Range &r) {
                            return address >= r.first && address + size - 1 <= r.last;
                          });
    }
  }
  return false;
}

} // namespace model
