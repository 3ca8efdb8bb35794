// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/BmcDevice.h"

#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <sys/mman.h>

namespace model {

namespace {

uint8_t *MapZeroed (size_t size)
{
  void *p = mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so a null test would miss it.
  if (p == MAP_FAILED) {
    throw std::bad_alloc ();
  }
  return static_cast<uint8_t *> (p);
}

void CheckWord (uint64_t windowOffset)
{
  // Subtracting from the size keeps a huge offset from wrapping, as windowOffset + 4 could; the
  // last offset accepted is kLogWindowSize - 4.
  if (windowOffset > BmcMemory::kLogWindowSize - sizeof (uint32_t)) {
    throw std::out_of_range ("a word past the log window");
  }
}

} // namespace

// Assembles the value low byte first: 0x34 at offset and 0x12 after it read as 0x1234. Bytes never
// stored count as 0.
uint64_t SystemMemory::Read (uint64_t offset, unsigned width)
{
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= uint64_t{Byte (offset + i)} << (8 * i);
  }
  return value;
}

void SystemMemory::Write (uint64_t offset, unsigned width, uint64_t value)
{
  // One entry per access, whatever its width, holding its first address.
  writtenAt.push_back (offset);
  for (unsigned i = 0; i < width; ++i) {
    bytes_[offset + i] = static_cast<uint8_t> (value >> (8 * i));
  }
}

uint8_t SystemMemory::Byte (uint64_t address) const
{
  auto it = bytes_.find (address);
  return it == bytes_.end () ? 0 : it->second;
}

// Repeats the pattern low byte first, counted from address itself: filling 6 bytes with 0x44332211
// stores 11 22 33 44 11 22. writtenAt gets no entry, so a fill does not pass for a stray write.
void SystemMemory::Fill (uint64_t address, uint64_t size, uint32_t pattern)
{
  for (uint64_t i = 0; i < size; ++i) {
    bytes_[address + i] = static_cast<uint8_t> (pattern >> (8 * (i % 4)));
  }
}

BmcMemory::BmcMemory () : window_ (MapZeroed (kLogWindowSize))
{
  SetWord (0, kPresenceSignature);
}

BmcMemory::~BmcMemory ()
{
  munmap (window_, kLogWindowSize);
}

// Goes to the window directly, so it works even with logWindowPresent off.
uint32_t BmcMemory::Word (uint64_t windowOffset) const
{
  CheckWord (windowOffset);
  uint32_t value = 0;
  std::memcpy (&value, window_ + windowOffset, sizeof value);
  return value;
}

void BmcMemory::SetWord (uint64_t windowOffset, uint32_t value)
{
  CheckWord (windowOffset);
  std::memcpy (window_ + windowOffset, &value, sizeof value);
}

void BmcMemory::Dump (const std::string &path) const
{
  std::ofstream out (path, std::ios::binary);
  out.write (reinterpret_cast<const char *> (window_),
             static_cast<std::streamsize> (kLogWindowSize));
  if (!out) {
    throw std::runtime_error ("cannot write " + path);
  }
}

uint64_t BmcMemory::Read (uint64_t offset, unsigned width)
{
  // An access that only partly overlaps the window counts as outside it and reads 0 as a whole.
  if (offset < kLogWindowOffset || offset + width > kLogWindowOffset + kLogWindowSize) {
    return 0; // other BMC memory: not modelled
  }
  if (!logWindowPresent) {
    return AllOnes (width);
  }
  uint64_t value = 0;
  std::memcpy (&value, &window_[offset - kLogWindowOffset], width);
  return value;
}

void BmcMemory::Write (uint64_t offset, unsigned width, uint64_t value)
{
  if (offset < kLogWindowOffset || offset + width > kLogWindowOffset + kLogWindowSize ||
      !logWindowPresent) {
    return;
  }
  std::memcpy (&window_[offset - kLogWindowOffset], &value, width);
}

} // namespace model
