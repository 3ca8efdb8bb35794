// Strict number parsing for the host tools' command lines: decimal without
// leading zeros, or 0x followed by hex digits; nothing before or after.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tools {

inline std::optional<std::uint64_t> ParseNumber (std::string_view text, std::uint64_t max)
{
  int base = 10;
  if (text.starts_with ("0x") || text.starts_with ("0X")) {
    text.remove_prefix (2);
    base = 16;
  } else if (text.size () > 1 && text.front () == '0') {
    return std::nullopt; // 010: octal to some readers, decimal to others
  }
  // from_chars takes neither a sign nor a second prefix, but "+" or "-"
  // would reach it after a 0x.
  if (text.empty () || text.front () == '+' || text.front () == '-') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars (text.data (), text.data () + text.size (), value, base);
  if (error != std::errc{} || end != text.data () + text.size () || value > max) {
    return std::nullopt;
  }
  return value;
}

} // namespace tools
