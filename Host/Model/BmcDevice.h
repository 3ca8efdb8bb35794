// The BMC's PCI Express function and the memory behind its BAR0. The debug
// log window lies BMC_LOG_WINDOW_OFFSET into that memory: a presence word, a
// write index and the scrambled data. The memory keeps its content for as long as
// the board exists, across boots of the firmware.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include <BmcLogWindow.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace model {

// The board's RAM on the memory bus: the driver reaches RAM through its own
// pointers, never through a memory-mapped access, so every write that lands
// here is a stray one. It is kept, so tests can look
// at what it overwrote, and recorded as a guest error.
class SystemMemory : public Device {
public:
  static constexpr uint64_t kSize = 0x80000000; // below the ECAM, as on the board

  uint64_t Read (uint64_t offset, unsigned width) override;
  void     Write (uint64_t offset, unsigned width, uint64_t value) override;
  void     Reset () override
  {
    // RAM keeps its content over a reset of the board's registers.
  }
  const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override
  {
    return dir == Dir::Write ? "memory-mapped write into system memory" : nullptr;
  }

  uint8_t Byte (uint64_t address) const;
  void    Fill (uint64_t address, uint64_t size, uint32_t pattern);
  // The addresses written through the memory bus, in order.
  std::vector<uint64_t> writtenAt;

private:
  std::map<uint64_t, uint8_t> bytes_; // sparse: what was filled or written
};

class BmcMemory : public Device {
public:
  static constexpr uint64_t kBarSize         = 0x01000000; // 16 MiB
  static constexpr uint64_t kLogWindowOffset = BMC_LOG_WINDOW_OFFSET;
  static constexpr uint64_t kLogWindowSize   = BMC_LOG_WINDOW_DECODED;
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

} // namespace model
