// A board with the debug library's three sinks attached (BMC log window,
// both UARTs, a USB-serial adapter), and the library's own entry points.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <gtest/gtest.h>

#include "Tests/Support/Rig.h"
#include "Tests/Support/Cases.h"

#include "DebugLibInternal.h"

#include <Library/DebugLib.h>

#include <BmcLogWindow.h>

#include <cstring>
#include <string>
#include <vector>

namespace debugbench {

// The levels the BMC log takes whatever the print level.
constexpr UINT32 kLogged = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO;

// Written out here rather than taken from the image, so a wrong GUID in the
// library shows up as a missing protocol, variable or HOB.
constexpr EFI_GUID kGenericVariableGuid = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};
constexpr EFI_GUID kDebugMaskProtocolGuid = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};
constexpr EFI_GUID kOtherDeviceTypeGuid = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

inline const std::u16string kLevelVariable = u"EFIDebug";

using DebugPrintFn  = decltype (DebugPrint);
using DebugAssertFn = decltype (DebugAssert);

inline std::vector<uint8_t> GuidBytes (const EFI_GUID &guid)
{
  std::vector<uint8_t> bytes (sizeof guid);
  std::memcpy (bytes.data (), &guid, sizeof guid);
  return bytes;
}

inline std::vector<uint8_t> operator+ (std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  a.insert (a.end (), b.begin (), b.end ());
  return a;
}

inline std::vector<uint8_t> Le32 (uint32_t value)
{
  return {static_cast<uint8_t> (value), static_cast<uint8_t> (value >> 8),
          static_cast<uint8_t> (value >> 16), static_cast<uint8_t> (value >> 24)};
}

using support::Received;

struct RigOptions {
  UINT32                    cmosLevel = DEBUG_ERROR | DEBUG_INFO;
  BOOLEAN                   usbSerial = TRUE;
  bool                      console   = true; // ConsoleOutHandle set before the boot
  model::ServerBoardOptions board;
};

class Rig : public support::Rig {
public:
  explicit Rig (const RigOptions &options = {})
      : support::Rig (host::MachineOptions{host::ImageKind::Firmware, options.board})
  {
    m.server.SetCmosPrintLevel (options.cmosLevel);
    m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] =
        options.usbSerial;
    adapter.Plug (m.firmware);
    if (options.console) {
      AttachConsole ();
    }
  }

  // Boots and marks: what the boot itself printed is not counted.
  void Boot ()
  {
    EXPECT_EQ (m.Boot (), EFI_SUCCESS);
    Mark ();
  }

  void AttachConsole ()
  {
    m.firmware.SetConsoleOutHandle (m.firmware.NewHandle ());
  }

  template <class... Args> void Print (UINTN level, const char *format, Args... args)
  {
    Function<DebugPrintFn> ("DebugPrint") (level, format, args...);
  }

  UINT32 Level ()
  {
    return Function<decltype (GetDebugPrintErrorLevel)> ("GetDebugPrintErrorLevel") ();
  }

  // The print level's tear-down step, which takes the debug mask protocol
  // off the image handle again.
  EFI_STATUS TearDown ()
  {
    return Function<decltype (DebugPrintLevelDestructor)> ("DebugPrintLevelDestructor") (
        m.firmware.ImageHandle (), m.firmware.SystemTable ());
  }

  EFI_DEBUG_MASK_PROTOCOL *DebugMask ()
  {
    return static_cast<EFI_DEBUG_MASK_PROTOCOL *> (
        m.firmware.Find (m.firmware.ImageHandle (), kDebugMaskProtocolGuid));
  }

  // Accesses to the CMOS index and data ports.
  std::vector<model::Access> CmosTrace () const
  {
    return m.board.TraceOf (model::Space::Io, model::Cmos::kIndexPort, model::Cmos::kDataPort);
  }

  // Whether the print level's CMOS bytes were selected since the mark.
  bool ReadCmosLevel () const
  {
    for (const model::Access &a : CmosTrace ()) {
      if (a.dir == model::Dir::Write && a.address == model::Cmos::kIndexPort && a.value >= 0x7A &&
          a.value <= 0x7D) {
        return true;
      }
    }
    return false;
  }
};

} // namespace debugbench
