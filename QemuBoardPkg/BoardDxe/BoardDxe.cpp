/** @file
  The virtual server's DXE services for the BMC driver.

  - The system-info interface, which the silicon code of a real board
    publishes and the driver's system-info library looks up at load.
  - A USB-to-serial adapter: a Serial I/O instance of the USB-serial device
    type whose output lands, byte by byte, on a port the host captures. It
    has no device path, so no terminal driver takes it as a console.
  - The after-console signal. OVMF's boot manager knows nothing of the
    group, so it is signalled when the first console-out device arrives,
    that is when ConPlatformDxe has accepted a device named in ConOut.
  - A scenario's "EFIDebug" variable, stored before the driver loads.
**/

extern "C" {
#include <Uefi.h>
#include <Guid/ConsoleOutDevice.h>
#include <Protocol/SerialIo.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

#include <QemuBoard.h>

namespace {

// Opaque to the driver, which only looks it up; recognisable in a dump.
struct SystemInfo {
  UINT32 Signature;
  UINT32 Revision;
  UINT32 SocketCount;
};

SystemInfo mSystemInfo = {SIGNATURE_32 ('Q', 'S', 'Y', 'S'), 1, 1};

EFI_SERIAL_IO_MODE mUsbSerialMode = {
    0,          // ControlMask
    0,          // Timeout
    115200,     // BaudRate
    1,          // ReceiveFifoDepth
    8,          // DataBits
    NoParity,   // Parity
    OneStopBit, // StopBits
};

EFI_STATUS EFIAPI UsbSerialReset (IN EFI_SERIAL_IO_PROTOCOL *This)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSerialSetAttributes (IN EFI_SERIAL_IO_PROTOCOL *This, IN UINT64 BaudRate,
                                          IN UINT32 ReceiveFifoDepth, IN UINT32 Timeout,
                                          IN EFI_PARITY_TYPE Parity, IN UINT8 DataBits,
                                          IN EFI_STOP_BITS_TYPE StopBits)
{
  // The capture port has no line settings: whatever is asked for holds.
  mUsbSerialMode.BaudRate         = BaudRate;
  mUsbSerialMode.ReceiveFifoDepth = ReceiveFifoDepth;
  mUsbSerialMode.Timeout          = Timeout;
  mUsbSerialMode.Parity           = Parity;
  mUsbSerialMode.DataBits         = DataBits;
  mUsbSerialMode.StopBits         = StopBits;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSerialSetControl (IN EFI_SERIAL_IO_PROTOCOL *This, IN UINT32 Control)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSerialGetControl (IN EFI_SERIAL_IO_PROTOCOL *This, OUT UINT32 *Control)
{
  *Control = EFI_SERIAL_INPUT_BUFFER_EMPTY | EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSerialWrite (IN EFI_SERIAL_IO_PROTOCOL *This, IN OUT UINTN *BufferSize,
                                  IN VOID *Buffer)
{
  const UINT8 *const Bytes = static_cast<const UINT8 *> (Buffer);

  for (UINTN Index = 0; Index < *BufferSize; Index++) {
    IoWrite8 (QEMU_BOARD_USB_SERIAL_CAPTURE_PORT, Bytes[Index]);
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSerialRead (IN EFI_SERIAL_IO_PROTOCOL *This, IN OUT UINTN *BufferSize,
                                 OUT VOID *Buffer)
{
  *BufferSize = 0;
  return EFI_TIMEOUT;
}

EFI_SERIAL_IO_PROTOCOL mUsbSerial = {
    EFI_SERIAL_IO_PROTOCOL_REVISION1p1,
    UsbSerialReset,
    UsbSerialSetAttributes,
    UsbSerialSetControl,
    UsbSerialGetControl,
    UsbSerialWrite,
    UsbSerialRead,
    &mUsbSerialMode,
    &gUsbSerialDeviceTypeGuid,
};

VOID *mConsoleOutRegistration = nullptr;

VOID EFIAPI OnConsoleOutDevice (IN EFI_EVENT Event, IN VOID *Context)
{
  VOID *Interface;

  // Spurious signals find nothing new.
  if (EFI_ERROR (
          gBS->LocateProtocol (&gEfiConsoleOutDeviceGuid, mConsoleOutRegistration, &Interface))) {
    return;
  }

  // Once: the BMC handshake is a single 0 -> 1 edge.
  gBS->CloseEvent (Event);
  DEBUG ((DEBUG_INFO, "%a: console-out device arrived, signalling after-console\n",
          gEfiCallerBaseName));
  EfiEventGroupSignal (&gAfterConsoleEventGroupGuid);
}

constexpr char16_t kLevelVariableName[]  = u"EFIDebug";
constexpr UINTN    kLevelVariableMaxSize = 16;

static_assert (sizeof (char16_t) == sizeof (CHAR16), "UEFI strings are UCS-2");

// Volatile: each boot starts from the scenario, not from the last one.
VOID StoreScenarioLevelVariable (VOID)
{
  FIRMWARE_CONFIG_ITEM Item;
  UINTN                Size;

  if (!QemuFwCfgIsAvailable () ||
      RETURN_ERROR (QemuFwCfgFindFile (QEMU_BOARD_FW_CFG_EFIDEBUG, &Item, &Size))) {
    return;
  }

  if (Size > kLevelVariableMaxSize) {
    DEBUG ((DEBUG_ERROR, "%a: EFIDebug data of %u bytes is over %u\n", gEfiCallerBaseName,
            static_cast<UINT32> (Size), static_cast<UINT32> (kLevelVariableMaxSize)));
    return;
  }

  UINT8 Data[kLevelVariableMaxSize];
  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (Size, Data);

  const EFI_STATUS Status = gRT->SetVariable (
      const_cast<CHAR16 *> (reinterpret_cast<CONST CHAR16 *> (kLevelVariableName)),
      &gEfiGenericVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Size,
      Data);
  DEBUG ((DEBUG_INFO, "%a: EFIDebug (%u bytes): %r\n", gEfiCallerBaseName,
          static_cast<UINT32> (Size), Status));
}

} // namespace

extern "C" EFI_STATUS EFIAPI BoardDxeEntryPoint (IN EFI_HANDLE        ImageHandle,
                                                 IN EFI_SYSTEM_TABLE *SystemTable)
{
  // Before the system-info interface: that lets the driver load.
  StoreScenarioLevelVariable ();

  EFI_HANDLE SystemInfoHandle = nullptr;
  EFI_STATUS Status           = gBS->InstallMultipleProtocolInterfaces (
                &SystemInfoHandle, &gSystemInfoProtocolGuid, &mSystemInfo, nullptr);
  ASSERT_EFI_ERROR (Status);

  EFI_HANDLE UsbSerialHandle = nullptr;
  Status = gBS->InstallMultipleProtocolInterfaces (&UsbSerialHandle, &gEfiSerialIoProtocolGuid,
                                                   &mUsbSerial, nullptr);
  ASSERT_EFI_ERROR (Status);

  EFI_EVENT ConsoleOutEvent;
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnConsoleOutDevice, nullptr,
                             &ConsoleOutEvent);
  ASSERT_EFI_ERROR (Status);
  if (!EFI_ERROR (Status)) {
    Status = gBS->RegisterProtocolNotify (&gEfiConsoleOutDeviceGuid, ConsoleOutEvent,
                                          &mConsoleOutRegistration);
    ASSERT_EFI_ERROR (Status);
  }

  return EFI_SUCCESS;
}
