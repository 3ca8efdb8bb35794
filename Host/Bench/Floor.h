// What one message is designed to cost on each sink, access by access: the
// floor the debug library must not rise above. The bench compares every
// measured count with this table, and tools/test.sh fails on any difference,
// up or down, so a change of the message path shows here and is either
// a regression or an update of this table.
//
// A message of L bytes goes out in B = ceil(L / 16) UART blocks. A row
// applies to a configuration that has all of its traits; rows of the same
// sink and kind add up.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace bench {

enum Trait : unsigned {
  kLevelSettled   = 1u << 0, // the print level no longer looks anything up
  kLevelUnsettled = 1u << 1, // "EFIDebug" answered EFI_NOT_AVAILABLE_YET
  kLevelZero      = 1u << 2, // unsettled and still 0: CMOS is read again
  kLevelPasses    = 1u << 3, // the message passes the print level
  kPathConfigured = 1u << 4, // the platform configured the BMC's bridge path
  kPathClosed     = 1u << 5, // each message opens and closes the path itself
  kUsbOn          = 1u << 6, // the USB-serial setting is on
  kUsbPresent     = 1u << 7, // an adapter's Serial I/O instance is installed
};

struct DesignRow {
  const char *sink;
  const char *kind;
  unsigned    when; // traits the configuration must have
  unsigned    fixed;
  unsigned    perByte;
  unsigned    perBlock;
};

// clang-format off
inline constexpr DesignRow kDesign[] = {
  // BMC log, every error, warning and information message, whatever the level:
  // the bootstrap-processor test, the path test, presence and index, one
  // store per byte, the index written back.
  {"bmc-log", "msr read",          0,                            1, 0, 0},
  {"bmc-log", "config read",       0,                            1, 0, 0},
  {"bmc-log", "window read",       0,                            2, 0, 0},
  {"bmc-log", "window byte write", 0,                            0, 1, 0},
  {"bmc-log", "index write",       0,                            1, 0, 0},
  // A configured path, read afresh for every message (the platform may
  // move it in between): the upstream bridge's header type, the downstream
  // bridge's bus numbers and header type, the BMC device's identity, header
  // type, command and (32-bit, on this board) BAR0, each bridge's command
  // and memory window (its prefetchable window only when that one misses);
  // then the TPL probe and one memory map look-up (the window lies in one
  // descriptor on this board).
  {"bmc-log", "config read",       kPathConfigured,             11, 0, 0},
  {"bmc-log", "RaiseTPL",          kPathConfigured,              1, 0, 0},
  {"bmc-log", "RestoreTPL",        kPathConfigured,              1, 0, 0},
  {"bmc-log", "GetMemorySpaceDescriptor", kPathConfigured,       1, 0, 0},
  // A closed path: the open and close sequences and the device check.
  {"bmc-log", "config write",      kPathClosed,                 26, 0, 0},
  {"bmc-log", "config read",       kPathClosed,                  1, 0, 0},

  // Print level. Settled: two tests, no access. Unsettled: the TPL probe
  // and the variable read at every query, and CMOS while the level is 0.
  {"level",   "RaiseTPL",          kLevelUnsettled,              1, 0, 0},
  {"level",   "RestoreTPL",        kLevelUnsettled,              1, 0, 0},
  {"level",   "GetVariable",       kLevelUnsettled,              1, 0, 0},
  {"level",   "cmos index write",  kLevelZero,                   4, 0, 0},
  {"level",   "cmos data read",    kLevelZero,                   4, 0, 0},

  // UARTs: the FIFO check mode once per write; per block one FIFO check
  // and one transmitter wait on each port; each byte to both holding
  // registers. Flow control is off: no per-byte register read.
  {"uart",    "config read",       kLevelPasses,                 1, 0, 0},
  {"uart",    "fifo check",        kLevelPasses,                 0, 0, 1},
  {"uart",    "transmitter wait",  kLevelPasses,                 0, 0, 2},
  {"uart",    "thr write",         kLevelPasses,                 0, 2, 0},

  // USB-serial, once a console exists: the sink's TPL guard (its lookup
  // allocates pool), one handle lookup; with an adapter the handle buffer
  // and one HandleProtocol per handle up to it (the bench installs one),
  // and the write.
  {"usb",     "RaiseTPL",          kLevelPasses | kUsbOn,        1, 0, 0},
  {"usb",     "RestoreTPL",        kLevelPasses | kUsbOn,        1, 0, 0},
  {"usb",     "LocateHandleBuffer",kLevelPasses | kUsbOn,        1, 0, 0},
  {"usb",     "AllocatePool",      kLevelPasses | kUsbPresent,   1, 0, 0},
  {"usb",     "HandleProtocol",    kLevelPasses | kUsbPresent,   1, 0, 0},
  {"usb",     "FreePool",          kLevelPasses | kUsbPresent,   1, 0, 0},
  {"usb",     "Write",             kLevelPasses | kUsbPresent,   1, 0, 0},
};
// clang-format on

inline constexpr unsigned kUartBlock = 16;

inline unsigned DesignCount (const char *sink, const char *kind, unsigned traits, unsigned length,
                             std::span<const DesignRow> table = kDesign)
{
  const unsigned blocks = (length + kUartBlock - 1) / kUartBlock;
  unsigned       count  = 0;
  for (const DesignRow &row : table) {
    if ((row.when & traits) == row.when && std::string_view (row.sink) == sink &&
        std::string_view (row.kind) == kind) {
      count += row.fixed + row.perByte * length + row.perBlock * blocks;
    }
  }
  return count;
}

} // namespace bench
