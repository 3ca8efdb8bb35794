/*
 * Turns a raw window dump into unmasked text and damage flags, checking the size before any header
 * read and the presence word before the index.
 */
#include "BmcLog.h"

#include <algorithm>

namespace bmclog {

namespace {

// The caller must have checked that four bytes exist at offset; bytes 78 56 34 12 give 0x12345678
// on any host.
std::uint32_t ReadLe32 (std::span<const std::uint8_t> bytes, std::size_t offset)
{
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t> (bytes[offset + i]) << (8 * i);
  }
  return value;
}

} // namespace

Decoded DecodeBmcLog (std::span<const std::uint8_t> dump, std::uint8_t mask)
{
  Decoded out;
  if (dump.size () < BMC_LOG_DATA_OFFSET) {
    out.status = Status::ShortDump;
    return out;
  }

  if (ReadLe32 (dump, BMC_LOG_PRESENCE_OFFSET) == BMC_LOG_ABSENT) {
    out.status = Status::NoWindow;
    return out;
  }

  out.status             = Status::Ok;
  out.writeIndex         = ReadLe32 (dump, BMC_LOG_INDEX_OFFSET);
  out.indexOverCapacity  = out.writeIndex > kCapacity;
  const std::size_t used = std::min (out.writeIndex, kCapacity);
  out.full               = used == kCapacity;

  const std::span<const std::uint8_t> data      = dump.subspan (BMC_LOG_DATA_OFFSET);
  // An index of 100 within the capacity, with 60 data bytes dumped, decodes 60 and reports 40
  // missing.
  const std::size_t                   available = std::min (used, data.size ());
  out.missing                                   = used - available;

  out.text.reserve (available);
  for (const std::uint8_t byte : data.first (available)) {
    out.text.push_back (static_cast<char> (byte ^ mask));
  }
  return out;
}

} // namespace bmclog
