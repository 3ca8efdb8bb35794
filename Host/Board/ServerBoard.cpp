// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Board/ServerBoard.h"

#include "BmcLog/BmcLog.h"

#include <utility>

namespace board {

ServerBoard::ServerBoard (Board &board, const ServerBoardOptions &options)
    : board (board), com1 (board.clock), com2 (board.clock), pcie (board.mmio, board.io),
      upstream (pcie.AddBridge (0, kUpstreamDevice, 0)), downstream (pcie.AddBridge (1, 0, 0)),
      bmcSio (options.bmcIdentity)
{
  cmos.Attach (board.io);
  sio.Attach (board.io);
  sio.Decode (SuperIo::kUartA, board.io, com1);
  sio.Decode (SuperIo::kUartB, board.io, com2);
  pcie.Attach ();
  // Without this option bmcDevice gets no endpoint, and ConfigureBmcPath then programs the two
  // bridges alone.
  if (options.bmcDevice) {
    bmcDevice = &pcie.AddEndpoint (2, 0, 0, 0x1D6A, 0x2600);
    bmcDevice->AddBar (0, options.bmcBarKind, BmcMemory::kBarSize);
    pcie.DecodeBar (*bmcDevice, 0, bmcMemory);
  }
  bmcSio.Attach (board.io);
  Reset ();
}

void ServerBoard::Reset ()
{
  board.Reset ();
  cmos.Reset ();
  sio.Reset ();
  com1.Reset ();
  com2.Reset ();
  pcie.Reset ();
  // Does nothing by design of BmcMemory: the log outlives a reset.
  bmcMemory.Reset ();
  bmcSio.Reset ();
}

void ServerBoard::ConfigureBmcPath (uint64_t bar)
{
  // A BAR at 0xE0000000 ends at 0xE1000000 and gives base 0xE00 and limit 0xE0F. One that reaches
  // past 4 GiB doesn't fit these 32-bit windows, so both bridges get a closed one.
  const uint64_t end = bar + BmcMemory::kBarSize;
  // 1 MiB units; base above limit closes a window.
  const auto [base, limit] =
      end <= uint64_t{1} << 32
          ? std::pair{static_cast<uint32_t> (bar >> 20), static_cast<uint32_t> ((end - 1) >> 20)}
          : std::pair{uint32_t{0xFFF}, uint32_t{0}};
  upstream.SetBuses (0, 1, 2);
  upstream.SetMemoryWindow (base, limit);
  upstream.Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  downstream.SetBuses (1, 2, 2);
  downstream.SetMemoryWindow (base, limit);
  downstream.Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  if (bmcDevice != nullptr) {
    // The low four bits of a memory BAR describe its type and are not address bits, so they are
    // carried over.
    const uint32_t flags = bmcDevice->Get32 (PciFunction::kBar0) & 0xF;
    bmcDevice->Set (PciFunction::kBar0, 4, (bar & 0xFFFFFFF0) | flags);
    // A 64-bit BAR keeps its upper half in the next BAR register.
    if (bmcDevice->BarKindOf (0) == PciEndpoint::BarKind::Memory64) {
      bmcDevice->Set (PciFunction::kBar0 + 4, 4, bar >> 32);
    }
    bmcDevice->Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  }
  pcie.Refresh ();
}

void ServerBoard::RunOnApplicationProcessor ()
{
  // Turns the default 0xFEE00900 into 0xFEE00800, which marks the processor as not the bootstrap
  // one.
  board.msrs[Board::kMsrApicBase] &= ~Board::kApicBaseBspFlag;
}

void ServerBoard::SetCmosPrintLevel (uint32_t level)
{
  // Stored low byte first: 0x80000042 puts 0x42 at 0x7A and 0x80 at 0x7D.
  for (unsigned i = 0; i < 4; ++i) {
    cmos.bytes[0x7A + i] = static_cast<uint8_t> (level >> (8 * i));
  }
}

std::string ServerBoard::BmcLogText () const
{
  // Reads the window directly, so the bus trace and the clock don't change. The decode status is
  // dropped.
  return bmclog::DecodeBmcLog (bmcMemory.LogWindow ()).text;
}

} // namespace board
