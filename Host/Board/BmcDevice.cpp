/*
 * Keeps the BMC's log window as plain bytes and serves it from two sides. The host comes in
 * through Read and Write with offsets into the BAR's memory, while Word, SetWord and Dump take the
 * BMC's view, with offsets into the window itself, and ignore logWindowPresent.
 */
#include "Board/BmcDevice.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace board {

BmcMemory::BmcMemory () : window_ (kLogWindowSize, 0)
{
  SetWord (0, kPresenceSignature);
}

uint32_t BmcMemory::Word (uint64_t windowOffset) const
{
  uint32_t value = 0;
  std::memcpy (&value, &window_.at (windowOffset + 3) - 3, sizeof value);
  return value;
}

void BmcMemory::SetWord (uint64_t windowOffset, uint32_t value)
{
  std::memcpy (&window_.at (windowOffset + 3) - 3, &value, sizeof value);
}

void BmcMemory::Dump (const std::string &path) const
{
  std::ofstream out (path, std::ios::binary);
  out.write (reinterpret_cast<const char *> (window_.data ()),
             static_cast<std::streamsize> (window_.size ()));
  if (!out) {
    throw std::runtime_error ("cannot write " + path);
  }
}

uint64_t BmcMemory::Read (uint64_t offset, unsigned width)
{
  // An access that straddles either edge counts as outside, which keeps the copy below within the
  // window.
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
  // Writes to an absent window are dropped, so its stored bytes stay as they were.
  if (offset < kLogWindowOffset || offset + width > kLogWindowOffset + kLogWindowSize ||
      !logWindowPresent) {
    return;
  }
  std::memcpy (&window_[offset - kLogWindowOffset], &value, width);
}

} // namespace board
