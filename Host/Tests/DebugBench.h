// A board with the debug library's three sinks attached (BMC log window,
// both UARTs, a USB-serial adapter), and what each sink received since the
// last mark, so a test sees exactly what one call adds.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <gtest/gtest.h>

#include "Machine/Loader.h"

#include "DebugLibInternal.h"

#include <BmcLogWindow.h>

#include <cstring>
#include <string>
#include <vector>

namespace debugbench {

constexpr UINT32 kError   = 0x80000000;
constexpr UINT32 kWarn    = 0x00000002;
constexpr UINT32 kInfo    = 0x00000040;
constexpr UINT32 kVerbose = 0x00400000;
constexpr UINT32 kLogged  = kError | kWarn | kInfo;

// Written out here rather than taken from the image, so a wrong GUID in the
// library shows up as a missing protocol, variable or HOB.
constexpr EFI_GUID kGenericVariableGuid = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};
constexpr EFI_GUID kDebugMaskProtocolGuid = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};
constexpr EFI_GUID kOtherDeviceTypeGuid = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

inline const std::u16string kLevelVariable = u"EFIDebug";

using DebugPrintFn  = VOID  EFIAPI (UINTN, const CHAR8 *, ...);
using DebugAssertFn = VOID EFIAPI (const CHAR8 *, UINTN, const CHAR8 *);

// Names a parameterized case after its `name` field.
inline constexpr auto kCaseName = [] (const auto &info) { return std::string (info.param.name); };

// A C-linkage function of a loaded image, typed as the library declares it.
template <class F> F *ImageFunction (const host::Image &image, const char *name)
{
  void *p = image.Symbol (name);
  if (p == nullptr) {
    ADD_FAILURE () << "the image has no " << name;
  }
  return reinterpret_cast<F *> (p);
}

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

// What the sinks received between two marks.
struct Received {
  std::string                       bmc;
  std::string                       com1;
  std::string                       com2;
  std::vector<std::vector<uint8_t>> usb; // one entry per Write, terminating zero included

  // The adapter's writes as a terminal shows them.
  std::string UsbText () const
  {
    std::string text;
    for (const std::vector<uint8_t> &write : usb) {
      for (uint8_t byte : write) {
        if (byte != 0) {
          text.push_back (static_cast<char> (byte));
        }
      }
    }
    return text;
  }
};

struct BenchOptions {
  UINT32                    cmosLevel = kError | kInfo;
  BOOLEAN                   usbSerial = TRUE;
  bool                      console   = true; // ConsoleOutHandle set before the boot
  board::ServerBoardOptions board;
};

class Bench {
public:
  explicit Bench (const BenchOptions &options = {})
      : m (host::MachineOptions{host::ImageKind::Firmware, options.board})
  {
    m.server.SetCmosPrintLevel (options.cmosLevel);
    m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] =
        options.usbSerial;
    adapter.Plug (m.firmware);
    if (options.console) {
      AttachConsole ();
    }
  }

  host::Machine      m;
  fw::SerialIoDevice adapter{&fw::kUsbSerialDeviceTypeGuid};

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

  // Starts a new count: the trace and the firmware call log are emptied.
  void Mark ()
  {
    bmcMark_  = m.server.BmcLogText ().size ();
    com1Mark_ = m.Com1 ().size ();
    com2Mark_ = m.Com2 ().size ();
    usbMark_  = adapter.writes.size ();
    m.board.ClearTrace ();
    m.firmware.calls.clear ();
  }

  Received Since ()
  {
    return {
        m.server.BmcLogText ().substr (bmcMark_),
        m.Com1 ().substr (com1Mark_),
        m.Com2 ().substr (com2Mark_),
        {adapter.writes.begin () + static_cast<std::ptrdiff_t> (usbMark_), adapter.writes.end ()}};
  }

  template <class... Args> void Print (UINTN level, const char *format, Args... args)
  {
    ImageFunction<DebugPrintFn> (m.LoadedImage (), "DebugPrint") (level, format, args...);
  }

  UINT32 Level ()
  {
    return ImageFunction<decltype (GetDebugPrintErrorLevel)> (m.LoadedImage (),
                                                              "GetDebugPrintErrorLevel") ();
  }

  // The print level's tear-down step, which takes the debug mask protocol
  // off the image handle again.
  EFI_STATUS TearDown ()
  {
    return ImageFunction<decltype (DebugPrintLevelDestructor)> (
        m.LoadedImage (), "DebugPrintLevelDestructor") (m.firmware.ImageHandle (),
                                                        m.firmware.SystemTable ());
  }

  EFI_DEBUG_MASK_PROTOCOL *DebugMask ()
  {
    return static_cast<EFI_DEBUG_MASK_PROTOCOL *> (
        m.firmware.Find (m.firmware.ImageHandle (), kDebugMaskProtocolGuid));
  }

  // Accesses to the CMOS index and data ports.
  std::vector<board::Access> CmosTrace () const
  {
    return m.board.TraceOf (board::Space::Io, board::Cmos::kIndexPort, board::Cmos::kDataPort);
  }

  // Whether the print level's CMOS bytes were selected since the mark.
  bool ReadCmosLevel () const
  {
    for (const board::Access &a : CmosTrace ()) {
      if (a.dir == board::Dir::Write && a.address == board::Cmos::kIndexPort && a.value >= 0x7A &&
          a.value <= 0x7D) {
        return true;
      }
    }
    return false;
  }

private:
  size_t bmcMark_  = 0;
  size_t com1Mark_ = 0;
  size_t com2Mark_ = 0;
  size_t usbMark_  = 0;
};

} // namespace debugbench
