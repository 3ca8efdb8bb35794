#include "Board/ServerBoard.h"

#include "Tools/BmcLog.h"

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
  if (options.bmcDevice) {
    bmcDevice = &pcie.AddEndpoint (2, 0, 0, 0x1D6A, 0x2600);
    bmcDevice->AddBar (0, PciEndpoint::BarKind::Memory32, BmcMemory::kBarSize);
    pcie.DecodeBar (*bmcDevice, 0, bmcMemory);
  }
  bmcSio.Attach (board.io);
}

void ServerBoard::ConfigureBmcPath ()
{
  upstream.SetBuses (0, 1, 2);
  upstream.SetMemoryWindow (kBmcBar >> 20, (kBmcBar >> 20) + 0xF);
  upstream.Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  downstream.SetBuses (1, 2, 2);
  downstream.SetMemoryWindow (kBmcBar >> 20, (kBmcBar >> 20) + 0xF);
  downstream.Set (PciFunction::kCommand, 2, PciFunction::kCommandMemory);
  if (bmcDevice != nullptr) {
    bmcDevice->Set (PciFunction::kBar0, 4, kBmcBar);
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
  for (unsigned i = 0; i < 4; ++i) {
    cmos.bytes[0x7A + i] = static_cast<uint8_t> (level >> (8 * i));
  }
}

std::string ServerBoard::BmcLogText () const
{
  return bmclog::DecodeBmcLog (bmcMemory.LogWindow ()).text;
}

} // namespace board
