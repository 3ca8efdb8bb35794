// Decoding of a raw dump of the BMC's debug log window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <BmcLogWindow.h>

namespace bmclog {

// The firmware scrambles with the same mask: both take it from BmcLogWindow.h.
inline constexpr std::uint8_t kDefaultMask = BMC_LOG_SCRAMBLE_MASK;

inline constexpr std::uint32_t kCapacity = BMC_LOG_DATA_CAPACITY;

enum class Status {
  Ok,
  NoWindow,  // the presence word reads all ones: nothing answered the dump
  ShortDump, // too short to hold the presence word and the write index
};

struct Decoded {
  Status        status            = Status::ShortDump;
  std::uint32_t writeIndex        = 0; // as found in the dump, before clamping
  bool          indexOverCapacity = false;
  bool          full              = false;
  // Bytes the index covers that lie past the end of the dump.
  std::size_t missing = 0;
  std::string text;
};

Decoded DecodeBmcLog (std::span<const std::uint8_t> dump, std::uint8_t mask = kDefaultMask);

} // namespace bmclog
