// One boot of the whole driver on the normal board, from the load to the
// handshake, with every sink and every piece of platform data checked.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataRig.h"

extern "C" {
#include <Guid/DebugMask.h>
}

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace platformbench;
using model::IoR8;
using model::IoW8;

constexpr EFI_GUID kDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

TEST (FullBoot, FromTheLoadToTheHandshakeOnTheNormalBoard)
{
  // A board whose hook answers 16; its BMC SIO identifies as 0x26.
  host::Machine m (host::ImageKind::BoardHook); // every platform HOB, system info installed
  m.board.bmcSioKind = 16;
  m.server.SetCmosPrintLevel (DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO);
  m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] = TRUE;
  fw::SerialIoDevice adapter (&fw::kUsbSerialDeviceTypeGuid);

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  // The consoles come up, the USB-serial adapter with them.
  adapter.Plug (m.firmware);
  m.firmware.SetConsoleOutHandle (m.firmware.NewHandle ());
  m.SignalAfterConsole ();

  const std::string log = "Bios Done Event Success\r\nNotifying Core Bios Done to BMC\r\n";
  EXPECT_EQ (m.Com1 (), log);
  EXPECT_EQ (m.Com2 (), log);
  EXPECT_EQ (m.server.BmcLogText (), log);
  const std::string usb = "Notifying Core Bios Done to BMC\r\n";
  EXPECT_EQ (adapter.writes, std::vector<std::vector<uint8_t>>{std::vector<uint8_t> (
                                 usb.c_str (), usb.c_str () + usb.size () + 1)})
      << "only what came after the console, with its terminating zero";
  EXPECT_EQ (m.board.TraceOf (model::Space::Io, 0x2E, 0x2F),
             (std::vector<model::Access>{IoW8 (0x2E, 0xA5), IoW8 (0x2E, 0xA5), IoW8 (0x2E, 0x20),
                                         IoR8 (0x2F, 0x26), IoW8 (0x2E, 0x21), IoW8 (0x2F, 0x00),
                                         IoW8 (0x2F, 0x01), IoW8 (0x2E, 0xAA)}));
  EXPECT_EQ (m.server.bmcSio.registers[0x21], 0x01);
  EXPECT_TRUE (m.breakpoints.empty ());
  EXPECT_EQ (m.deadLoops, 0u);
  EXPECT_EQ (m.firmware.violations, std::vector<std::string>{});

  auto *mask = static_cast<EFI_DEBUG_MASK_PROTOCOL *> (
      m.firmware.Find (m.firmware.ImageHandle (), kDebugMaskProtocolGuid));
  ASSERT_NE (mask, nullptr);
  UINTN level = 0;
  EXPECT_EQ (mask->GetDebugMask (mask, &level), EFI_SUCCESS);
  EXPECT_EQ (level, UINTN{DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO});

  void *const block = HostData (m);
  EXPECT_EQ (m.firmware.HandlesWith (fw::kZintraHostDataProtocolGuid).size (), 1u);
  ExpectHostDataBlock (block, All (Shape::Exact));
  EXPECT_EQ (m.LoadedImage ().Global<void *> ("mSystemInfo"), m.systemInfo.data.data ());
  // The normal hand-off puts the table right after the three host-data HOBs.
  EXPECT_EQ (m.LoadedImage ().Global<void *> ("mStaticPointerTable"),
             m.hobs.HobAt (fw::kHostDataParts.size ()) + 24);
  ExpectSetupCache (m, All (Shape::Exact));
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
