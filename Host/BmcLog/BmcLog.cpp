// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "BmcLog.h"

#include <algorithm>
#include <cstdio>

namespace bmclog {

namespace {

// Assembles the word from single bytes, so host byte order and alignment don't matter: 42 4C 4F 47
// gives 0x474F4C42. The caller must have checked that four bytes exist at offset.
std::uint32_t ReadLe32 (std::span<const std::uint8_t> bytes, std::size_t offset)
{
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t> (bytes[offset + i]) << (8 * i);
  }
  return value;
}

std::string Hex2 (const char *format, unsigned value)
{
  char text[8];
  std::snprintf (text, sizeof text, format, value);
  return text;
}

} // namespace

Decoded DecodeBmcLog (std::span<const std::uint8_t> dump, std::uint8_t mask)
{
  Decoded out;
  // Must come before any ReadLe32, which does no bounds check of its own.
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
  // An index above the capacity is clamped, so such a log is marked both full and over capacity.
  const std::size_t used = std::min (out.writeIndex, kCapacity);
  out.full               = used == kCapacity;

  const std::span<const std::uint8_t> data      = dump.subspan (BMC_LOG_DATA_OFFSET);
  // With an index of 100 and only 60 data bytes in the dump, 60 bytes are decoded and missing is
  // 40.
  const std::size_t                   available = std::min (used, data.size ());
  out.missing                                   = used - available;

  out.text.reserve (available);
  for (const std::uint8_t byte : data.first (available)) {
    out.text.push_back (static_cast<char> (byte ^ mask));
  }
  return out;
}

ExitCode ExitCodeOf (const Decoded &log)
{
  // The status goes first: after a failed decode the other fields keep their defaults and would
  // pass for a good log.
  switch (log.status) {
  case Status::NoWindow:
    return kExitNoWindow;
  case Status::ShortDump:
    return kExitTruncated;
  case Status::Ok:
    break;
  }
  if (log.indexOverCapacity) {
    return kExitDamaged;
  }
  if (log.missing != 0) {
    return kExitTruncated;
  }
  return log.full ? kExitFull : kExitGood;
}

std::vector<Message> SplitMessages (std::string_view text, std::size_t from)
{
  std::vector<Message> messages;
  while (from < text.size ()) {
    const std::size_t end  = text.find ('\n', from);
    // stop is past from in both cases, so the loop advances. "a\nbc" gives "a\n" at 0, complete,
    // and "bc" at 2, incomplete; a final "\n" adds no empty message.
    const std::size_t stop = end == std::string_view::npos ? text.size () : end + 1;
    messages.push_back (
        {from, std::string (text.substr (from, stop - from)), end != std::string_view::npos});
    from = stop;
  }
  return messages;
}

std::string TextLine (const Message &message)
{
  std::string_view body = message.text;
  // Tested before the lone "\n", which would also match here and leave the "\r" to be escaped.
  if (body.ends_with ("\r\n")) {
    body.remove_suffix (2);
  } else if (body.ends_with ('\n')) {
    body.remove_suffix (1);
  }
  std::string line;
  line.reserve (body.size ());
  for (const char c : body) {
    // Goes through unsigned char because a signed char of 0xE9 would be negative and break the
    // range test and the hex form.
    const auto byte = static_cast<unsigned char> (c);
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (byte >= 0x20 && byte < 0x7F) {
      line += c;
    } else {
      line += Hex2 ("\\x%02X", byte);
    }
  }
  return line;
}

std::string JsonLine (const Message &message)
{
  // The length counts the raw bytes, before escaping.
  std::string line = "{\"offset\":" + std::to_string (message.offset) +
                     ",\"length\":" + std::to_string (message.text.size ()) + ",\"text\":\"";
  for (const char c : message.text) {
    const auto byte = static_cast<unsigned char> (c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte >= 0x20 && byte < 0x7F) {
      line += c;
    } else {
      line += Hex2 ("\\u%04x", byte);
    }
  }
  line += "\",\"complete\":";
  line += message.complete ? "true}" : "false}";
  return line;
}

} // namespace bmclog
