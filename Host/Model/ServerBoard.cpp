// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/ServerBoard.h"

#include "BmcLog/BmcLog.h"

namespace model {

// Assembles the server board from device models on one Board's memory and I/O buses, then offers
// shortcuts for the state that firmware would leave behind. The constructor attaches the devices,
// gives the UARTs to the SIO to place, and ends in Reset, so neither UART has a port until the
// SIO's registers give it one. The bridge references come out of pcie, which therefore has to stay
// declared before them.
ServerBoard::ServerBoard (Board &board, const ServerBoardOptions &options)
    : board (board), com1 (board.clock), com2 (board.clock), pcie (board.mmio, board.io),
      upstream (pcie.AddBridge (0, kUpstreamDevice, 0)),
      downstream (pcie.AddBridge (options.downstreamBus, 0, 0)), bmcSio (options.bmcIdentity),
      downstreamBus_ (options.downstreamBus), bmcBus_ (options.bmcBus)
{
  board.mmio.AttachFirst (ram, 0, SystemMemory::kSize);
  cmos.Attach (board.io);
  sio.Attach (board.io);
  sio.Decode (SuperIo::kUartA, board.io, com1);
  sio.Decode (SuperIo::kUartB, board.io, com2);
  pcie.Attach ();
  // Both bridges exist either way; without the device bmcDevice stays null, and ConfigureBmcPath
  // checks for that.
  if (options.bmcDevice) {
    bmcDevice = &pcie.AddEndpoint (options.bmcBus, 0, 0, 0x1D6A, 0x2600);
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
  bmcMemory.Reset ();
  bmcSio.Reset ();
}

void ServerBoard::ConfigureBmcPath (uint64_t bar)
{
  // end is exclusive, so a BAR that finishes exactly at 4 GiB still counts as low.
  const uint64_t end = bar + BmcMemory::kBarSize;
  // 1 MiB units; base above limit closes a window. Below 4 GiB the memory
  // window forwards the BAR, above it the 64-bit prefetchable one.
  const bool     low   = end <= uint64_t{1} << 32;
  const uint64_t base  = bar >> 20;
  // Taken from the last byte, not from end: an end of 0xFE000000 gives limit 0xFDF, where end
  // itself would open one more 1 MiB unit.
  const uint64_t limit = (end - 1) >> 20;
  for (PciBridge *bridge : {&upstream, &downstream}) {
    bridge->SetMemoryWindow (low ? static_cast<uint32_t> (base) : 0xFFF,
                             low ? static_cast<uint32_t> (limit) : 0);
    bridge->SetPrefetchableWindow (low ? 0xFFF : base, low ? 0 : limit);
    bridge->Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  }
  upstream.SetBuses (0, downstreamBus_, bmcBus_);
  downstream.SetBuses (downstreamBus_, bmcBus_, bmcBus_);
  if (bmcDevice != nullptr) {
    // The low four bits of a memory BAR describe its type, so they are carried over around the new
    // address.
    const uint32_t flags = bmcDevice->Get32 (PciFunction::kBar0) & 0xF;
    bmcDevice->Set (PciFunction::kBar0, 4, (bar & 0xFFFFFFF0) | flags);
    if (bmcDevice->BarKindOf (0) == PciEndpoint::BarKind::Memory64) {
      bmcDevice->Set (PciFunction::kBar0 + 4, 4, bar >> 32);
    }
    bmcDevice->Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  }
  pcie.Refresh ();
}

void ServerBoard::RunOnApplicationProcessor ()
{
  board.msrs[Board::kMsrApicBase] &= ~Board::kApicBaseBspFlag;
}

void ServerBoard::SetCmosPrintLevel (uint32_t level)
{
  // Least significant byte first: 0x80000040 puts 0x40 in byte 0x7A and 0x80 in byte 0x7D.
  for (unsigned i = 0; i < 4; ++i) {
    cmos.bytes[0x7A + i] = static_cast<uint8_t> (level >> (8 * i));
  }
}

std::string ServerBoard::BmcLogText () const
{
  return bmclog::DecodeBmcLog (bmcMemory.LogWindow ()).text;
}

} // namespace model
