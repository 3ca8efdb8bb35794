/** @file
  Makes the Super I/O on 0x4E/0x4F decode the two legacy UARTs.

  Logical device 3 is the UART at 0x3F8 (IRQ 4), logical device 2 the one
  at 0x2F8 (IRQ 3). This SIO's configuration registers are open without an
  entry key, so every register is reached with one index and one data cycle.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <Library/DebugSystemTable.h>
#include <Library/IoLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/SerialPortLib.h>
}

namespace {

struct SIO_UART_CONFIG_ENTRY {
  UINT8 Register;
  UINT8 Value;
};

static_assert (sizeof (SIO_UART_CONFIG_ENTRY) == 2, "entries are (register, value) byte pairs");

enum class SioPort : UINTN {
  Index = 0x4E,
  Data  = 0x4F,
};

enum class SioRegister : UINT8 {
  LogicalDeviceSelect = 0x07,
  Activate            = 0x30,
  IoBaseHigh          = 0x60,
  IoBaseLow           = 0x61,
  Irq                 = 0x70,
};

constexpr UINT8 kUartA = 0x03; // decodes 0x3F8
constexpr UINT8 kUartB = 0x02; // decodes 0x2F8

// Compared exactly: an SIO that does not answer reads 0xFF, not 1.
constexpr UINT8 kActive = 0x01;

constexpr SIO_UART_CONFIG_ENTRY
Set (
  SioRegister  Register,
  UINT8        Value
  )
{
  return {static_cast<UINT8> (Register), Value};
}

void
SioWrite (
  SioRegister  Register,
  UINT8        Value
  )
{
  IoWrite8 (static_cast<UINTN> (SioPort::Index), static_cast<UINT8> (Register));
  IoWrite8 (static_cast<UINTN> (SioPort::Data), Value);
}

UINT8
SioRead (
  SioRegister  Register
  )
{
  IoWrite8 (static_cast<UINTN> (SioPort::Index), static_cast<UINT8> (Register));
  return IoRead8 (static_cast<UINTN> (SioPort::Data));
}

UINT8
ReadActivation (
  UINT8  LogicalDevice
  )
{
  SioWrite (SioRegister::LogicalDeviceSelect, LogicalDevice);
  return SioRead (SioRegister::Activate);
}

constexpr SIO_UART_CONFIG_ENTRY mSioUartConfigTable[] = {
    Set (SioRegister::LogicalDeviceSelect, kUartA),
    Set (SioRegister::IoBaseHigh, 0x03),
    Set (SioRegister::IoBaseLow, 0xF8),
    Set (SioRegister::Irq, 0x04),
    Set (SioRegister::Activate, kActive),
    Set (SioRegister::LogicalDeviceSelect, kUartB),
    Set (SioRegister::IoBaseHigh, 0x02),
    Set (SioRegister::IoBaseLow, 0xF8),
    Set (SioRegister::Irq, 0x03),
    Set (SioRegister::Activate, kActive),
};

static_assert (sizeof (mSioUartConfigTable) == 20, "ten register/value pairs");

VOID
ConfigureSioUarts (
  VOID
  )
{
  // Both are read before either is judged, so the SIO sees the same cycles
  // whichever device is already on.
  const UINT8 UartAActivation = ReadActivation (kUartA);
  const UINT8 UartBActivation = ReadActivation (kUartB);

  // An active device means an earlier phase owns the set-up; leave it be.
  if (UartAActivation == kActive || UartBActivation == kActive) {
    return;
  }

  for (const SIO_UART_CONFIG_ENTRY &Entry : mSioUartConfigTable) {
    SioWrite (static_cast<SioRegister> (Entry.Register), Entry.Value);
  }
}

} // namespace

/**
  Makes the SIO decode both legacy UARTs, unless an earlier phase did.

  @retval RETURN_SUCCESS  Always.
**/
RETURN_STATUS
EFIAPI
PlatformHookSerialPortInitialize (
  VOID
  )
{
  ConfigureSioUarts ();
  return RETURN_SUCCESS;
}

/**
  The serial console's set-up step: hands the system table to the debug
  library's sinks, then brings up the SIO's UARTs (through the hook above)
  and programs both of them. It runs before gST and gBS exist.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @return The status of SerialPortInitialize.
**/
extern "C"
EFI_STATUS
EFIAPI
SerialConsoleConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mDebugSystemTable = SystemTable;
  return SerialPortInitialize ();
}
