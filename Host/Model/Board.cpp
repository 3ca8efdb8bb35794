// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Board.h"

#include <algorithm>
#include <cstdio>

namespace model {

// A one-byte port write of 0x41 to 0x80 gives "io   w8 0x80 <- 0x41"; the width is printed in
// bits.
std::string Describe (const Access &a)
{
  const char *space = a.space == Space::Io ? "io" : a.space == Space::Mmio ? "mmio" : "msr";
  char        text[96];
  std::snprintf (text, sizeof text, "%-4s %s%u 0x%llx %s 0x%llx", space,
                 a.dir == Dir::Read ? "r" : "w", a.width * 8,
                 static_cast<unsigned long long> (a.address), a.dir == Dir::Read ? "->" : "<-",
                 static_cast<unsigned long long> (a.value));
  return text;
}

void Bus::Attach (Device &device, uint64_t base, uint64_t size, uint64_t skew)
{
  windows_.push_back ({&device, base, size, skew});
}

void Bus::AttachFirst (Device &device, uint64_t base, uint64_t size)
{
  first_.push_back ({&device, base, size});
}

// Drops every window of the device from both lists, so neither keeps a pointer to it.
void Bus::Detach (Device &device)
{
  std::erase_if (windows_, [&] (const Window &w) { return w.device == &device; });
  std::erase_if (first_, [&] (const Window &w) { return w.device == &device; });
}

Device *Bus::Route (uint64_t address, uint64_t *offset) const
{
  for (const Window &w : first_) {
    // Comparing the distance from the base, not base + size, cannot wrap for a window that ends at
    // the top of the address space.
    if (address >= w.base && address - w.base < w.size) {
      *offset = address - w.base;
      return w.device;
    }
  }
  // Walked backwards so that the latest attachment wins an overlap. With base 0x1000 and skew
  // 0x20, address 0x1004 becomes offset 0x24.
  for (auto it = windows_.rbegin (); it != windows_.rend (); ++it) {
    if (address >= it->base && address - it->base < it->size) {
      *offset = address - it->base + it->skew;
      return it->device;
    }
  }
  return nullptr;
}

std::string BoardRecord::GuestErrorReport () const
{
  std::string report;
  for (const GuestError &e : guestErrors) {
    report += Describe (e.access) + ": " + e.what + "\n";
  }
  return report;
}

// Both bounds are inclusive and only the start address is tested, so an access that begins below
// lo and reaches into the range is left out.
std::vector<Access> BoardRecord::TraceOf (Space space, uint64_t lo, uint64_t hi) const
{
  std::vector<Access> out;
  for (const Access &a : trace) {
    if (a.space == space && a.address >= lo && a.address <= hi) {
      out.push_back (a);
    }
  }
  return out;
}

uint64_t Bus::Read (uint64_t address, unsigned width)
{
  // Time moves before the device is asked, so a device that reads the clock sees the same time as
  // the trace entry.
  clock_.Advance (clock_.accessCostNs);
  uint64_t    offset = 0;
  uint64_t    value  = AllOnes (width);
  const char *error  = nullptr;
  if (Device *device = Route (address, &offset)) {
    // Asked before the read, which may change the device's state.
    error = device->GuestError (offset, width, Dir::Read);
    // The mask cuts the answer to the access width: a one-byte read answered with 0x1FF yields
    // 0xFF. With no device, all ones remain.
    value &= device->Read (offset, width);
  }
  record_.See ({space_, Dir::Read, address, width, value, clock_.Now ()}, error);
  return value;
}

void Bus::Write (uint64_t address, unsigned width, uint64_t value)
{
  clock_.Advance (clock_.accessCostNs);
  // Trimmed first, so the device and the trace get the same value.
  value &= AllOnes (width);
  uint64_t    offset = 0;
  const char *error  = nullptr;
  if (Device *device = Route (address, &offset)) {
    error = device->GuestError (offset, width, Dir::Write);
    device->Write (offset, width, value);
  } else if (space_ == Space::Mmio) {
    // Ports nobody decodes are a normal sight; memory writes are not.
    error = "memory write where no device decodes";
  }
  record_.See ({space_, Dir::Write, address, width, value, clock_.Now ()}, error);
}

// The buses keep references to the clock and to this record; clock is declared before them, so it
// is constructed first.
Board::Board () : io (Space::Io, clock, *this), mmio (Space::Mmio, clock, *this)
{
  Reset ();
}

void Board::Reset ()
{
  // Replaces the whole map, so MSRs added since by a write or a test go too. The trace and guest
  // errors stay.
  msrs = {{kMsrApicBase, kDefaultApicBase}};
}

uint64_t Board::ReadMsr (uint32_t index)
{
  clock.Advance (clock.accessCostNs);
  // Looked up with find because operator[] would insert the index, and the next read would take it
  // for an implemented MSR.
  auto           it    = msrs.find (index);
  const uint64_t value = it == msrs.end () ? 0 : it->second;
  See ({Space::Msr, Dir::Read, index, 8, value, clock.Now ()},
       it == msrs.end () ? "read of an MSR the processor does not implement" : nullptr);
  return value;
}

void Board::WriteMsr (uint32_t index, uint64_t value)
{
  clock.Advance (clock.accessCostNs);
  // Must come before the store, which inserts the index and would make any MSR look known.
  const bool known = msrs.contains (index);
  msrs[index]      = value;
  See ({Space::Msr, Dir::Write, index, 8, value, clock.Now ()},
       known ? nullptr : "write of an MSR the processor does not implement");
}

} // namespace model
