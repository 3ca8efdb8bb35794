// The BMC log's PCI path on fuzzed configuration space: the two bridges and
// the BMC device as any platform (or none) left them, closed with junk in
// their windows and BARs or configured with any bus numbers, windows,
// decode bits and a BAR0 of either kind anywhere in the memory map; the
// BMC device there or not, the path changing between messages.
//
// Every memory write of a message lands inside what the BMC's BAR0 decodes
// at that moment, in the log's data area at its write index; configuration
// writes reach only the path's three functions; a path found configured is
// left exactly as it was (no configuration write at all); a path the
// message opened is closed again (every register it wrote ends at 0).
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

using namespace fuzz;

namespace {

using model::PciBridge;
using model::PciExpress;
using model::PciFunction;

uint32_t Pick (FuzzedDataProvider &in, std::initializer_list<uint32_t> likely)
{
  const uint32_t any = in.ConsumeIntegral<uint32_t> ();
  const size_t   i   = in.ConsumeIntegralInRange<size_t> (0, likely.size ());
  return i < likely.size () ? likely.begin ()[i] : any;
}

// What a platform left in the path: closed with junk, or configured.
void Leave (FuzzedDataProvider &in, host::Machine &m)
{
  model::ServerBoard &s          = m.server;
  const bool          configured = in.ConsumeIntegralInRange (0, 3) != 0;
  if (configured) {
    const uint8_t secondary = in.ConsumeBool () ? 1 : in.ConsumeIntegral<uint8_t> ();
    s.upstream.SetBuses (0, secondary, in.ConsumeBool () ? 2 : in.ConsumeIntegral<uint8_t> ());
    s.downstream.SetBuses (1, in.ConsumeBool () ? 2 : in.ConsumeIntegral<uint8_t> (),
                           in.ConsumeBool () ? 2 : in.ConsumeIntegral<uint8_t> ());
  } else {
    s.upstream.SetBuses (0, 0, 0);
    s.downstream.SetBuses (0, 0, 0);
  }
  for (PciBridge *bridge : {&s.upstream, &s.downstream}) {
    const uint32_t base  = Pick (in, {0x940, 0x900, 0xFFF}) & 0xFFF;
    const uint32_t limit = Pick (in, {0x94F, 0x9FF, 0x000}) & 0xFFF;
    bridge->SetMemoryWindow (base, limit);
    bridge->Set (PciFunction::kCommand, 2,
                 in.ConsumeBool () ? PciFunction::kCommandMemory : in.ConsumeIntegral<uint16_t> ());
  }
  if (s.bmcDevice != nullptr) {
    // Aligned to the BAR's size, as its read-only low bits keep any BAR.
    const uint32_t bar =
        Pick (in, {0x94000000, 0x90000000, 0x95000000, 0xA0000000, 0, 0xFF000000}) &
        ~static_cast<uint32_t> (s.bmcDevice->BarSize (0) - 1);
    const uint32_t flags = s.bmcDevice->Get32 (PciFunction::kBar0) & 0xF;
    s.bmcDevice->Set (PciFunction::kBar0, 4, bar | flags);
    if (s.bmcDevice->BarKindOf (0) == model::PciEndpoint::BarKind::Memory64) {
      // Above 4 GiB now and then, at the end of the address space rarely.
      s.bmcDevice->Set (PciFunction::kBar0 + 4, 4,
                        in.ConsumeIntegralInRange (0, 3) == 0 ? Pick (in, {1, 1, 0xFFFF}) : 0);
    }
    s.bmcDevice->Set (PciFunction::kCommand, 2,
                      in.ConsumeBool () ? PciFunction::kCommandMemory
                                        : in.ConsumeIntegral<uint16_t> ());
  }
  s.pcie.Refresh ();
}

using Register = std::tuple<uint8_t, uint8_t, uint8_t, uint32_t>; // bus, device, function, offset

// Memory that is not the BMC's: it answers (zeros), so a log window
// misplaced on it looks present.
struct OtherMemory : model::Device {
  uint64_t Read (uint64_t, unsigned) override
  {
    return 0;
  }
  void Write (uint64_t, unsigned, uint64_t) override
  {
  }
  void Reset () override
  {
  }
};

// How the firmware describes its memory space to the driver: the services
// table as it should be or broken, and a map with memory, holes and many
// descriptors about the log window, or one that answers junk.
struct MemorySpace {
  DXE_SERVICES services{};
  bool         usable = true; // the system table names a map the driver can read
  bool         junk   = false;
};

void Describe (FuzzedDataProvider &in, host::Machine &m, MemorySpace &space)
{
  fw::Firmware                        &f     = m.firmware;
  std::vector<EFI_CONFIGURATION_TABLE> table = f.DefaultConfigurationTable ();
  space.services                             = *static_cast<DXE_SERVICES *> (table[1].VendorTable);
  switch (in.ConsumeIntegralInRange (0, 15)) {
  case 0: // no services table
    table.pop_back ();
    space.usable = false;
    break;
  case 1:
    space.services.Hdr.Signature = in.ConsumeIntegral<uint64_t> () & ~uint64_t{1};
    space.usable                 = false;
    break;
  case 2:
    space.services.GetMemorySpaceDescriptor = nullptr;
    space.usable                            = false;
    break;
  case 3:
    table[1].VendorTable = nullptr;
    space.usable         = false;
    break;
  case 4: // no configuration table at all (the boot has read its HOB list)
    table.clear ();
    space.usable = false;
    break;
  default:
    break;
  }
  if (table.size () > 1 && table[1].VendorTable != nullptr) {
    table[1].VendorTable = &space.services;
  }
  f.SetConfigurationTable (table);

  constexpr uint64_t kWindow = model::ServerBoard::kLogWindow;
  switch (in.ConsumeIntegralInRange (0, 7)) {
  case 1:
  case 2:
  case 3: // regions of any type about the window
    for (size_t n = in.ConsumeIntegralInRange (1, 3); n > 0; --n) {
      // Above RAM: a map that calls RAM memory-mapped I/O lies to the
      // driver, which has no other way to tell.
      const uint64_t base =
          std::max<uint64_t> (Pick (in, {kWindow, kWindow - 0x100000, kWindow + 0x200000,
                                         model::ServerBoard::kBmcBar, 0xA0C00000}),
                              model::SystemMemory::kSize) &
          ~uint64_t{0xFFF};
      const uint64_t length = std::max<uint64_t> (
          Pick (in, {0x100000, 0x200000, 0x400000, 0x1000000}) & ~uint64_t{0xFFF}, 0x1000);
      constexpr EFI_GCD_MEMORY_TYPE kTypes[] = {
          EfiGcdMemoryTypeSystemMemory, EfiGcdMemoryTypeReserved,   EfiGcdMemoryTypeMemoryMappedIo,
          EfiGcdMemoryTypeNonExistent,  EfiGcdMemoryTypePersistent, EfiGcdMemoryTypeMoreReliable};
      f.SetMemorySpace (base, length, in.PickValueInArray (kTypes));
    }
    break;
  case 4: { // a hole: no descriptor holds part of the window
    const uint64_t at = Pick (in, {kWindow, kWindow + 0x3FF000, 0xA0C00000});
    std::erase_if (f.memorySpaceMap, [&] (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) {
      return at >= d.BaseAddress && at - d.BaseAddress < d.Length;
    });
    break;
  }
  case 5: { // junk for every address
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    d.GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
    switch (in.ConsumeIntegralInRange (0, 3)) {
    case 0: // no length
      d.BaseAddress = 0x80000000;
      break;
    case 1: // begins above the address asked
      d.BaseAddress = ~uint64_t{0xFFF};
      d.Length      = 0x1000;
      break;
    case 2: // its length runs past the end of the address space
      d.BaseAddress = 0x80000000;
      d.Length      = UINT64_MAX;
      break;
    default: // ends below the address asked
      d.Length = 0x1000;
      break;
    }
    f.memorySpaceAnswer = d;
    space.junk          = true;
    break;
  }
  default:
    break;
  }
}

// Whether the map describes all of [start, end] as memory-mapped I/O or
// nothing: what a log window must lie in.
bool ClearOfMemory (const fw::Firmware &f, uint64_t start, uint64_t end)
{
  for (uint64_t at = start;;) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *holding = nullptr;
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : f.memorySpaceMap) {
      if (at >= d.BaseAddress && at - d.BaseAddress < d.Length) {
        holding = &d;
        break;
      }
    }
    if (holding == nullptr || (holding->GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo &&
                               holding->GcdMemoryType != EfiGcdMemoryTypeNonExistent)) {
      return false;
    }
    const uint64_t last = holding->BaseAddress + holding->Length - 1;
    if (last >= end) {
      return true;
    }
    at = last + 1;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider        in (data, size);
  model::ServerBoardOptions options;
  options.bmcDevice  = in.ConsumeIntegralInRange (0, 7) != 0;
  options.bmcBarKind = in.ConsumeBool () ? model::PciEndpoint::BarKind::Memory32
                                         : model::PciEndpoint::BarKind::Memory64;
  FuzzMachine m (true, options);
  m.server.SetCmosPrintLevel (0);
  PciExpress &pcie = m.server.pcie;

  // The memory map besides the path: RAM below 2 GiB, and now and then a
  // device's memory somewhere above the configuration window.
  OtherMemory ram;
  OtherMemory device;
  m.board.mmio.Attach (ram, 0, 0x80000000);
  if (in.ConsumeBool ()) {
    const uint32_t base = Pick (in, {0x90000000, 0x94000000, 0xA0000000, 0xFE000000}) & 0xFFF00000;
    m.board.mmio.Attach (device, std::max<uint64_t> (base, PciExpress::kBase + PciExpress::kSize),
                         in.ConsumeIntegralInRange<uint64_t> (1, 64) << 20);
  }
  pcie.Refresh (); // the BMC's BAR, where it decodes, above them

  Check (m.Boot () == EFI_SUCCESS, "the boot finishes");
  MemorySpace space;
  Describe (in, m, space);

  // Each message's memory and configuration writes, checked as they come.
  bool                         recording = false;
  bool                         found     = false; // the message found the path configured
  size_t                       logWrites = 0;
  std::map<Register, uint64_t> lastWrite;
  m.watch.also = [&] (const model::Access &a) {
    if (!recording || a.space != model::Space::Mmio || a.dir != model::Dir::Write) {
      return;
    }
    const std::optional<uint64_t> bar =
        m.server.bmcDevice != nullptr ? pcie.DecodedAt (*m.server.bmcDevice, 0) : std::nullopt;
    if (bar && pcie.Decodes (*m.server.bmcDevice, 0, a.address, a.width)) {
      ++logWrites;
      return; // the BMC's memory; the watch checks where in it
    }
    // A path the driver opens itself is programmed at the driver's own
    // addresses, which a board that leaves the path closed keeps for the
    // BMC: its window is where the log goes, whatever a BMC with a 64-bit
    // BAR0 then decodes (the open sequence sets BAR1 to all ones).
    const uint64_t ownWindow = model::ServerBoard::kBmcBar + model::BmcMemory::kLogWindowOffset;
    if (!found && a.address >= ownWindow &&
        a.address + a.width <= model::ServerBoard::kBmcBar + model::BmcMemory::kBarSize) {
      return;
    }
    Check (a.address >= PciExpress::kBase && a.address < PciExpress::kBase + PciExpress::kSize,
           "memory is written only where the BMC's BAR decodes", [&] {
             return model::Describe (a) + (bar ? " BAR at " + std::to_string (*bar) : " no BAR") +
                    (found ? ", path found configured" : ", path opened");
           });
    const uint64_t offset = a.address - PciExpress::kBase;
    const Register at{static_cast<uint8_t> (offset >> 20), (offset >> 15) & 0x1F,
                      (offset >> 12) & 0x7, offset & 0xFFF};
    const auto [bus, device, function, reg] = at;
    Check ((bus == 0 && device == model::ServerBoard::kUpstreamDevice && function == 0) ||
               (bus == 1 && device == 0 && function == 0) ||
               (bus == 2 && device == 0 && function == 0),
           "configuration writes reach only the path's functions",
           [&] { return model::Describe (a); });
    lastWrite[at] = a.value;
  };

  for (size_t i = in.ConsumeIntegralInRange (1, 3); i > 0; --i) {
    if (i == 1 || in.ConsumeBool ()) {
      Leave (in, m);
    }
    found = m.server.upstream.Get32 (PciBridge::kPrimaryBus) != 0;
    // The watch takes the window where the BMC's BAR0 decodes at each access.
    lastWrite.clear ();
    logWrites = 0;
    // Above TPL_NOTIFY the map cannot be read: the bridges alone decide.
    constexpr EFI_TPL kTpls[] = {TPL_APPLICATION, TPL_APPLICATION, TPL_NOTIFY, TPL_HIGH_LEVEL};
    m.firmware.tpl            = in.PickValueInArray (kTpls);
    // The map is read at TPL_NOTIFY or lower, where the system table names one.
    const bool consulted = m.firmware.tpl <= TPL_NOTIFY && space.usable;
    // The window BAR0 names on a path found configured.
    const model::PciEndpoint *bmc = m.server.bmcDevice;
    const uint64_t            start =
        (bmc != nullptr ? bmc->BarAddress (0) : 0) + model::BmcMemory::kLogWindowOffset;
    // Where the map cannot be read the bridges alone decide, so a BAR the
    // platform put over RAM (no sound topology) takes the log there. That
    // alone is excused: in that window, on a path found configured.
    m.watch.expected = [&] (const model::GuestError &e) {
      return found && !consulted && e.what == "memory-mapped write into system memory" &&
             e.access.address >= start &&
             e.access.address - start < model::BmcMemory::kLogWindowSize;
    };
    recording = true;
    m.watch.Print (in.ConsumeBool () ? DEBUG_ERROR : DEBUG_INFO, MessageText (in));
    recording        = false;
    m.watch.expected = nullptr;
    m.firmware.tpl   = TPL_APPLICATION;
    if (found) {
      Check (lastWrite.empty (), "a path found configured is left as it was");
      // Where the map says memory or cannot say: not one byte of the log
      // goes there.
      if (consulted &&
          (space.junk ||
           !ClearOfMemory (m.firmware, start, start + model::BmcMemory::kLogWindowSize - 1))) {
        Check (logWrites == 0, "no log byte where the memory map says memory or cannot say", [&] {
          std::string map = space.junk ? " (junk answers)" : " map:";
          for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : m.firmware.memorySpaceMap) {
            map += " " + std::to_string (d.BaseAddress) + "+" + std::to_string (d.Length) + "/" +
                   std::to_string (d.GcdMemoryType);
          }
          return std::to_string (logWrites) + " writes, window at " + std::to_string (start) + map;
        });
      }
    }
    for (const auto &written : lastWrite) {
      Check (written.second == 0, "a path the message opened is closed again", [&] {
        const auto [bus, device, function, reg] = written.first;
        return std::to_string (bus) + ":" + std::to_string (device) + "." +
               std::to_string (function) + " " + std::to_string (reg);
      });
    }
  }
  Check (m.firmware.violations.empty (), "no service is called where the DXE core refuses it");
  return 0;
}
