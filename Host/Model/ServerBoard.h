// The server board as the driver sees it: CMOS, the SIO on 0x4E/0x4F whose
// logical devices 3 and 2 decode the UARTs at 0x3F8 and 0x2F8, the PCI
// Express path to the BMC (upstream bridge 00:0E.0, downstream bridge on
// bus 1, BMC device on bus 2 with its memory behind BAR0, or buses the
// options give), the RAM below 2 GiB and the BMC's own SIO on 0x2E/0x2F.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/BmcDevice.h"
#include "Model/BmcSio.h"
#include "Model/Board.h"
#include "Model/Cmos.h"
#include "Model/PciExpress.h"
#include "Model/SuperIo.h"
#include "Model/Uart16550.h"

#include <string>

namespace model {

struct ServerBoardOptions {
  bool    bmcDevice   = true; // false: nothing answers at the end of the path
  uint8_t bmcIdentity = 0x26; // what the BMC SIO's register 0x20 reads
  // Where the platform's numbering puts the downstream bridge and the BMC
  // device. The driver opens a closed path as buses 1 and 2 only.
  uint8_t downstreamBus = 1;
  uint8_t bmcBus        = 2;
  // The kind of the BMC device's BAR0 (a 64-bit BAR takes BAR1 too).
  PciEndpoint::BarKind bmcBarKind = PciEndpoint::BarKind::Memory32;
};

class ServerBoard {
public:
  static constexpr uint8_t  kUpstreamDevice = BMC_LOG_BRIDGE_DEVICE;
  static constexpr uint32_t kBmcBar         = BMC_LOG_DRIVER_BAR;
  static constexpr uint64_t kLogWindow      = kBmcBar + BmcMemory::kLogWindowOffset;

  // Wires the devices to the board's buses, then resets them.
  ServerBoard (Board &board, const ServerBoardOptions &options = {});

  // Every device, and the processor's MSRs, at power-on values; the BMC's
  // memory and the CMOS RAM keep theirs, as they do on the real board.
  void Reset ();

  Board       &board;
  Cmos         cmos;
  SuperIo      sio;
  Uart16550    com1; // 0x3F8, SIO logical device 3
  Uart16550    com2; // 0x2F8, SIO logical device 2
  PciExpress   pcie;
  PciBridge   &upstream;
  PciBridge   &downstream;
  PciEndpoint *bmcDevice = nullptr;
  BmcMemory    bmcMemory;
  SystemMemory ram; // 0 to 2 GiB, over any BAR moved into it
  BmcSio       bmcSio;

  // What the platform's PCI enumeration leaves behind: the path to the BMC
  // open, by default at the same addresses the debug library uses. A BAR at
  // or above 4 GiB goes through the bridges' 64-bit prefetchable windows.
  void ConfigureBmcPath (uint64_t bar = kBmcBar);
  // The code runs on an application processor (IA32_APIC_BASE bit 8 clear).
  void RunOnApplicationProcessor ();
  // CMOS bytes 0x7A..0x7D: the print level when nothing else gives one.
  void SetCmosPrintLevel (uint32_t level);
  // CMOS byte 0x6F: the baud rate selection.
  void SetCmosBaudSelect (uint8_t value)
  {
    cmos.bytes[0x6F] = value;
  }

  // The scrambled log window as the BMC reads it, decoded.
  std::string BmcLogText () const;

private:
  uint8_t downstreamBus_, bmcBus_;
};

} // namespace model
