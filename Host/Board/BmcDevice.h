// The BMC's PCI Express function and the memory behind its BAR0. The debug
// log window lies 0x00C00000 into that memory: a presence word, a write
// index and the scrambled data. The memory keeps its content for as long as
// the board exists, across boots of the firmware.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Board/Board.h"

#include <cstdint>
#include <span>
#include <string>

namespace board {

class BmcMemory : public Device {
public:
  static constexpr uint64_t kBarSize         = 0x01000000; // 16 MiB
  static constexpr uint64_t kLogWindowOffset = 0x00C00000;
  static constexpr uint64_t kLogWindowSize   = 0x00400000;
  // What the BMC firmware leaves in the presence word of a working window.
  static constexpr uint32_t kPresenceSignature = 0x474F4C42; // "BLOG"

  BmcMemory ();
  ~BmcMemory ();
  BmcMemory (const BmcMemory &)            = delete;
  BmcMemory &operator= (const BmcMemory &) = delete;

  // Fault injection: no log window behind the BAR, its presence word reads
  // all ones.
  bool logWindowPresent = true;

  // The window as the BMC sees it (presence, index, data), for the reader.
  std::span<const uint8_t> LogWindow () const
  {
    return {window_, kLogWindowSize};
  }
  uint32_t Word (uint64_t windowOffset) const;
  void     SetWord (uint64_t windowOffset, uint32_t value);
  uint32_t WriteIndex () const
  {
    return Word (4);
  }
  void SetWriteIndex (uint32_t index)
  {
    SetWord (4, index);
  }
  // Writes the window to a file, as a BMC-side dump would.
  void Dump (const std::string &path) const;

  uint64_t Read (uint64_t offset, unsigned width) override;
  void     Write (uint64_t offset, unsigned width, uint64_t value) override;
  // The memory is the BMC's, which the host's reset does not reach.
  void Reset () override
  {
  }

private:
  // A fresh anonymous mapping: zero, and no page costs anything before a
  // write reaches it, so a board (one per boot in the tests) comes cheap.
  uint8_t *window_;
};

} // namespace board
