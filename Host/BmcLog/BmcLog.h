// Decoding of a raw dump of the BMC's debug log window, and the two forms
// the reader prints it in. The board model reads its window through the
// same decoder, so the model and the BMC-side reader cannot disagree.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <BmcLogWindow.h>

namespace bmclog {

// The firmware scrambles with the same mask: both take it from BmcLogWindow.h.
inline constexpr std::uint8_t kDefaultMask = BMC_LOG_SCRAMBLE_MASK;

inline constexpr std::uint32_t kCapacity = BMC_LOG_DATA_CAPACITY;

// The whole window: header and data.
inline constexpr std::size_t kWindowSize = BMC_LOG_DATA_OFFSET + kCapacity;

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
  // Every byte value is data: a "%c" of 0x100 stores a zero, and a wrong
  // mask gives text as plausible byte for byte, so neither is flagged.
  std::string text;
};

Decoded DecodeBmcLog (std::span<const std::uint8_t> dump, std::uint8_t mask = kDefaultMask);

// The reader's exit status; a log that is several of these reports the
// first in this order: damaged, truncated, full.
enum ExitCode : int {
  kExitGood      = 0, // every byte the write index covers, decoded
  kExitNoWindow  = 1, // presence word all ones
  kExitUsage     = 2,
  kExitIoError   = 3, // the dump could not be read, or the output written
  kExitTruncated = 4, // the dump ends before the header or the write index
  kExitDamaged   = 5, // write index above the capacity
  kExitFull      = 6, // a sound log whose window filled: later messages were dropped
};

ExitCode ExitCodeOf (const Decoded &log);

// One message as the firmware wrote it: up to and including its "\n".
struct Message {
  std::size_t offset = 0;       // of its first byte in the data, in write-index units
  std::string text;             // line end included
  bool        complete = false; // ends in "\n"
};

// The messages of `text` that start at or after `from`, which must be a
// message boundary.
std::vector<Message> SplitMessages (std::string_view text, std::size_t from = 0);

// One text line: printable ASCII as it is, the line end dropped, every
// other byte escaped (\\, \t, \r, \xNN).
std::string TextLine (const Message &message);

// One JSON object, no line end. The text keeps every byte: byte N is code
// point N.
std::string JsonLine (const Message &message);

} // namespace bmclog
