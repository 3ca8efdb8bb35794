/** @file
  Driver of the virtual server's USB-to-serial adapter, the single-port
  adapter that QEMU's usb-serial device emulates.

  The adapter has one interface with a bulk IN and a bulk OUT endpoint. Its
  line is programmed with vendor requests on the default pipe; every bulk IN
  packet starts with two status bytes (modem, line) ahead of the data.

  The Serial I/O instance goes on a child handle of the USB interface, and
  the child has no device path: the adapter is the BMC driver's debug sink,
  not a console. TerminalDxe takes every Serial I/O with a device path
  whatever its DeviceTypeGuid, would clear its screen into the debug stream
  and poll it for keys; a child without one is left alone, and the debug
  library finds it by its device type.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/Usb.h>
#include <Protocol/SerialIo.h>
#include <Protocol/UsbIo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiUsbLib.h>
}

namespace {

// How QEMU's usb-serial presents itself.
constexpr UINT16 kAdapterVendorId  = 0x0403;
constexpr UINT16 kAdapterProductId = 0x6001;

// Vendor requests of the adapter (host to device unless noted).
constexpr UINT8 kRequestReset        = 0x00; // Value: what to reset
constexpr UINT8 kRequestModemControl = 0x01; // Value: line mask << 8 | line state
constexpr UINT8 kRequestSetBaudRate  = 0x03; // Value, Index: divisor (below)
constexpr UINT8 kRequestSetData      = 0x04; // Value: data bits | parity << 8 | stop << 11
constexpr UINT8 kRequestModemStatus  = 0x05; // device to host, 2 bytes

constexpr UINT16 kResetAll = 0; // the whole line, both directions

constexpr UINT16 kModemLineDtr = 0x01;
constexpr UINT16 kModemLineRts = 0x02;

// Parity and stop-bit codes of the data request. The adapter's mark and
// space parity and 1.5 stop bits stall on QEMU's device: refused up front.
constexpr UINT16 kParityNone = 0;
constexpr UINT16 kParityOdd  = 1;
constexpr UINT16 kParityEven = 2;
constexpr UINT16 kStopOne    = 0;
constexpr UINT16 kStopTwo    = 2;

// First byte of a modem status answer and of every bulk IN packet.
constexpr UINT8 kStatusCts      = 0x10;
constexpr UINT8 kStatusDsr      = 0x20;
constexpr UINT8 kStatusRi       = 0x40;
constexpr UINT8 kStatusDcd      = 0x80;
constexpr UINTN kInPacketHeader = 2;

// The adapter divides 24 MHz by (8 * divisor + eighths); the eighths travel
// as a three-bit code, two bits at Value[15:14] and one at Index[0].
constexpr UINT32 kBaudClock      = 24000000;
constexpr UINT8  kEighthsCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
// Divisors 0 and 1 are special cases of the adapter: not used.
constexpr UINT32 kMinDivisor = 2;
constexpr UINT32 kMaxDivisor = 0x3FFF;

constexpr UINT64 kDefaultBaudRate  = 115200;
constexpr UINT8  kDefaultDataBits  = 8;
constexpr UINT32 kDefaultTimeout   = 1000000; // microseconds a character
constexpr UINT32 kReceiveFifoDepth = 1;
constexpr UINT32 kControlTimeoutMs = 1000;
constexpr UINTN  kMaxWriteTransfer = 4096;
constexpr UINT32 kTransferMarginMs = 50;
constexpr UINTN  kMaxInPacket      = 512;

constexpr UINT32 kSupportedControls = EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_REQUEST_TO_SEND |
                                      EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY |
                                      EFI_SERIAL_RING_INDICATE | EFI_SERIAL_CARRIER_DETECT |
                                      EFI_SERIAL_INPUT_BUFFER_EMPTY;

constexpr UINT32 kAdapterSignature = SIGNATURE_32 ('U', 'S', 'A', 'D');

struct USB_SERIAL_ADAPTER {
  UINT32                 Signature;
  EFI_SERIAL_IO_PROTOCOL SerialIo;
  EFI_SERIAL_IO_MODE     Mode;
  EFI_USB_IO_PROTOCOL   *UsbIo;
  EFI_HANDLE             Controller;
  EFI_HANDLE             Handle;
  UINT8                  BulkOut;
  UINT8                  BulkIn;
  UINT16                 BulkInPacket;
  UINT32                 OutputControl; // DTR and RTS as last set
  UINT8                  Pending[kMaxInPacket];
  UINTN                  PendingStart;
  UINTN                  PendingEnd;
};

USB_SERIAL_ADAPTER *
AdapterOf (
  EFI_SERIAL_IO_PROTOCOL  *This
  )
{
  USB_SERIAL_ADAPTER *Adapter = BASE_CR (This, USB_SERIAL_ADAPTER, SerialIo);

  ASSERT (Adapter->Signature == kAdapterSignature);
  return Adapter;
}

/**
  Sends one vendor request without data to the adapter.

  @param[in] UsbIo    The adapter's interface.
  @param[in] Request  The request code.
  @param[in] Value    wValue.
  @param[in] Index    wIndex.

  @retval EFI_SUCCESS       The adapter took the request.
  @retval EFI_DEVICE_ERROR  It stalled or the transfer failed.
**/
EFI_STATUS
VendorRequest (
  EFI_USB_IO_PROTOCOL  *UsbIo,
  UINT8                Request,
  UINT16               Value,
  UINT16               Index
  )
{
  EFI_USB_DEVICE_REQUEST Setup = {};
  UINT32                 UsbStatus;

  Setup.RequestType = USB_REQ_TYPE_VENDOR | USB_TARGET_DEVICE;
  Setup.Request     = Request;
  Setup.Value       = Value;
  Setup.Index       = Index;

  const EFI_STATUS Status = UsbIo->UsbControlTransfer (UsbIo, &Setup, EfiUsbNoData,
                                                       kControlTimeoutMs, nullptr, 0, &UsbStatus);
  return EFI_ERROR (Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

/**
  Encodes a baud rate as the adapter's divisor.

  @param[in]  BaudRate  The rate asked for.
  @param[out] Value     wValue of the baud rate request.
  @param[out] Index     wIndex of the baud rate request.

  @retval TRUE   The rate is within the divisor's range.
  @retval FALSE  It is not.
**/
BOOLEAN
EncodeBaudRate (
  UINT64  BaudRate,
  UINT16  *Value,
  UINT16  *Index
  )
{
  if ((BaudRate == 0) || (BaudRate > kBaudClock / (8 * kMinDivisor))) {
    return FALSE;
  }

  const UINT64 Eighths = (kBaudClock + BaudRate / 2) / BaudRate;
  const UINT64 Divisor = Eighths >> 3;
  if ((Divisor < kMinDivisor) || (Divisor > kMaxDivisor)) {
    return FALSE;
  }

  const UINT8 Code = kEighthsCode[Eighths & 7];
  *Value           = static_cast<UINT16> (Divisor | ((Code & 3u) << 14));
  *Index           = static_cast<UINT16> (Code >> 2);
  return TRUE;
}

/**
  Encodes data bits, parity and stop bits as the adapter's data request.

  @retval TRUE   The adapter supports the format; *Value holds it.
  @retval FALSE  It does not.
**/
BOOLEAN
EncodeDataFormat (
  UINT8               DataBits,
  EFI_PARITY_TYPE     Parity,
  EFI_STOP_BITS_TYPE  StopBits,
  UINT16              *Value
  )
{
  UINT16 ParityCode;
  UINT16 StopCode;

  if ((DataBits != 7) && (DataBits != 8)) {
    return FALSE;
  }

  switch (Parity) {
  case NoParity:
    ParityCode = kParityNone;
    break;
  case OddParity:
    ParityCode = kParityOdd;
    break;
  case EvenParity:
    ParityCode = kParityEven;
    break;
  default:
    return FALSE;
  }

  switch (StopBits) {
  case OneStopBit:
    StopCode = kStopOne;
    break;
  case TwoStopBits:
    StopCode = kStopTwo;
    break;
  default:
    return FALSE;
  }

  *Value = static_cast<UINT16> (DataBits | (ParityCode << 8) | (StopCode << 11));
  return TRUE;
}

/**
  Programs the line: baud rate, then data format.

  @retval EFI_SUCCESS            The adapter took both.
  @retval EFI_INVALID_PARAMETER  The adapter cannot do what is asked.
  @retval EFI_DEVICE_ERROR       A request failed.
**/
EFI_STATUS
ProgramLine (
  EFI_USB_IO_PROTOCOL  *UsbIo,
  UINT64               BaudRate,
  UINT8                DataBits,
  EFI_PARITY_TYPE      Parity,
  EFI_STOP_BITS_TYPE   StopBits
  )
{
  UINT16 BaudValue;
  UINT16 BaudIndex;
  UINT16 DataValue;

  if (!EncodeBaudRate (BaudRate, &BaudValue, &BaudIndex) ||
      !EncodeDataFormat (DataBits, Parity, StopBits, &DataValue)) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = VendorRequest (UsbIo, kRequestSetBaudRate, BaudValue, BaudIndex);
  if (!EFI_ERROR (Status)) {
    Status = VendorRequest (UsbIo, kRequestSetData, DataValue, 0);
  }

  return Status;
}

// What a bulk transfer of Length bytes may take: twice its time on the line
// (ten bits a byte), and a margin. A stuck adapter costs that per transfer.
UINT32
TransferTimeoutMs (
  CONST EFI_SERIAL_IO_MODE  *Mode,
  UINTN                     Length
  )
{
  const UINT64 Baud = (Mode->BaudRate != 0) ? Mode->BaudRate : kDefaultBaudRate;

  return static_cast<UINT32> ((Length * 10 * 1000 * 2) / Baud) + kTransferMarginMs;
}

/**
  Resets the adapter and programs its line again as the mode describes it.

  @param[in] This  The Serial I/O instance.

  @retval EFI_SUCCESS       Done.
  @retval EFI_DEVICE_ERROR  The adapter did not take a request.
**/
EFI_STATUS
EFIAPI
AdapterReset (
  IN EFI_SERIAL_IO_PROTOCOL  *This
  )
{
  USB_SERIAL_ADAPTER *const Adapter = AdapterOf (This);

  Adapter->PendingStart = Adapter->PendingEnd = 0;
  EFI_STATUS Status = VendorRequest (Adapter->UsbIo, kRequestReset, kResetAll, 0);
  if (!EFI_ERROR (Status)) {
    Status = ProgramLine (Adapter->UsbIo, Adapter->Mode.BaudRate,
                          static_cast<UINT8> (Adapter->Mode.DataBits),
                          static_cast<EFI_PARITY_TYPE> (Adapter->Mode.Parity),
                          static_cast<EFI_STOP_BITS_TYPE> (Adapter->Mode.StopBits));
  }

  return EFI_ERROR (Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

/**
  Sets the line's attributes; 0 and the Default types select the defaults
  (115200 baud, 8 data bits, no parity, one stop bit).

  @retval EFI_SUCCESS            The adapter took them; the mode shows them.
  @retval EFI_INVALID_PARAMETER  The adapter does not support one of them.
  @retval EFI_DEVICE_ERROR       A request failed; the mode is unchanged.
**/
EFI_STATUS
EFIAPI
AdapterSetAttributes (
  IN EFI_SERIAL_IO_PROTOCOL  *This,
  IN UINT64                  BaudRate,
  IN UINT32                  ReceiveFifoDepth,
  IN UINT32                  Timeout,
  IN EFI_PARITY_TYPE         Parity,
  IN UINT8                   DataBits,
  IN EFI_STOP_BITS_TYPE      StopBits
  )
{
  USB_SERIAL_ADAPTER *const Adapter = AdapterOf (This);

  BaudRate         = (BaudRate == 0) ? kDefaultBaudRate : BaudRate;
  ReceiveFifoDepth = (ReceiveFifoDepth == 0) ? kReceiveFifoDepth : ReceiveFifoDepth;
  Timeout          = (Timeout == 0) ? kDefaultTimeout : Timeout;
  Parity           = (Parity == DefaultParity) ? NoParity : Parity;
  DataBits         = (DataBits == 0) ? kDefaultDataBits : DataBits;
  StopBits         = (StopBits == DefaultStopBits) ? OneStopBit : StopBits;

  // The receive side is one packet deep whatever is asked.
  if ((ReceiveFifoDepth != kReceiveFifoDepth) || (Timeout > 100000000)) {
    return EFI_INVALID_PARAMETER;
  }

  const EFI_STATUS Status = ProgramLine (Adapter->UsbIo, BaudRate, DataBits, Parity, StopBits);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Adapter->Mode.BaudRate         = BaudRate;
  Adapter->Mode.ReceiveFifoDepth = ReceiveFifoDepth;
  Adapter->Mode.Timeout          = Timeout;
  Adapter->Mode.Parity           = Parity;
  Adapter->Mode.DataBits         = DataBits;
  Adapter->Mode.StopBits         = StopBits;
  return EFI_SUCCESS;
}

/**
  Sets DTR and RTS.

  @retval EFI_SUCCESS       Done.
  @retval EFI_UNSUPPORTED   Control asks for more than DTR and RTS.
  @retval EFI_DEVICE_ERROR  The adapter did not take the request.
**/
EFI_STATUS
EFIAPI
AdapterSetControl (
  IN EFI_SERIAL_IO_PROTOCOL  *This,
  IN UINT32                  Control
  )
{
  USB_SERIAL_ADAPTER *const Adapter  = AdapterOf (This);
  constexpr UINT32          kOutputs = EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_REQUEST_TO_SEND;

  if ((Control & ~kOutputs) != 0) {
    return EFI_UNSUPPORTED;
  }

  UINT16 Lines = 0;
  Lines |= (Control & EFI_SERIAL_DATA_TERMINAL_READY) ? kModemLineDtr : 0;
  Lines |= (Control & EFI_SERIAL_REQUEST_TO_SEND) ? kModemLineRts : 0;
  const EFI_STATUS Status =
      VendorRequest (Adapter->UsbIo, kRequestModemControl,
                     static_cast<UINT16> (((kModemLineDtr | kModemLineRts) << 8) | Lines), 0);
  if (!EFI_ERROR (Status)) {
    Adapter->OutputControl = Control;
  }

  return Status;
}

/**
  Reads the modem lines from the adapter.

  @retval EFI_SUCCESS            *Control holds them.
  @retval EFI_INVALID_PARAMETER  Control is NULL.
  @retval EFI_DEVICE_ERROR       The adapter did not answer.
**/
EFI_STATUS
EFIAPI
AdapterGetControl (
  IN EFI_SERIAL_IO_PROTOCOL  *This,
  OUT UINT32                 *Control
  )
{
  USB_SERIAL_ADAPTER *const Adapter = AdapterOf (This);
  EFI_USB_DEVICE_REQUEST    Setup   = {};
  UINT8                     Status[2];
  UINT32                    UsbStatus;

  if (Control == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  Setup.RequestType = USB_ENDPOINT_DIR_IN | USB_REQ_TYPE_VENDOR | USB_TARGET_DEVICE;
  Setup.Request     = kRequestModemStatus;
  Setup.Length      = sizeof (Status);
  if (EFI_ERROR (Adapter->UsbIo->UsbControlTransfer (Adapter->UsbIo, &Setup, EfiUsbDataIn,
                                                     kControlTimeoutMs, Status, sizeof (Status),
                                                     &UsbStatus))) {
    return EFI_DEVICE_ERROR;
  }

  UINT32 Lines = Adapter->OutputControl;
  Lines |= (Status[0] & kStatusCts) ? EFI_SERIAL_CLEAR_TO_SEND : 0;
  Lines |= (Status[0] & kStatusDsr) ? EFI_SERIAL_DATA_SET_READY : 0;
  Lines |= (Status[0] & kStatusRi) ? EFI_SERIAL_RING_INDICATE : 0;
  Lines |= (Status[0] & kStatusDcd) ? EFI_SERIAL_CARRIER_DETECT : 0;
  // Only bytes already fetched are known to be waiting.
  Lines |= (Adapter->PendingStart == Adapter->PendingEnd) ? EFI_SERIAL_INPUT_BUFFER_EMPTY : 0;
  *Control = Lines;
  return EFI_SUCCESS;
}

/**
  Checks a Read or Write request's arguments: a size is required, and a
  buffer whenever bytes are asked for (the size is then cleared).

  @param[in,out] BufferSize  The caller's size.
  @param[in]     Buffer      The caller's buffer.

  @retval TRUE   The request can go ahead.
  @retval FALSE  It is refused with EFI_INVALID_PARAMETER.
**/
BOOLEAN
TransferArgumentsValid (
  IN OUT UINTN  *BufferSize,
  IN VOID       *Buffer
  )
{
  if (BufferSize == nullptr) {
    return FALSE;
  }

  if ((*BufferSize != 0) && (Buffer == nullptr)) {
    *BufferSize = 0;
    return FALSE;
  }

  return TRUE;
}

/**
  Sends bytes through the bulk OUT endpoint.

  @param[in]     This        The Serial I/O instance.
  @param[in,out] BufferSize  Bytes to send; on return, bytes sent.
  @param[in]     Buffer      The bytes.

  @retval EFI_SUCCESS            All were sent.
  @retval EFI_INVALID_PARAMETER  BufferSize is NULL, or Buffer is NULL with bytes to send.
  @retval EFI_TIMEOUT            The adapter stopped taking data; *BufferSize were sent.
  @retval EFI_DEVICE_ERROR       A transfer failed; *BufferSize were sent.
**/
EFI_STATUS
EFIAPI
AdapterWrite (
  IN EFI_SERIAL_IO_PROTOCOL  *This,
  IN OUT UINTN               *BufferSize,
  IN VOID                    *Buffer
  )
{
  USB_SERIAL_ADAPTER *const Adapter = AdapterOf (This);

  if (!TransferArgumentsValid (BufferSize, Buffer)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *const Bytes = static_cast<UINT8 *> (Buffer);
  const UINTN  Total = *BufferSize;
  UINTN        Sent  = 0;

  while (Sent < Total) {
    const UINTN Chunk  = MIN (Total - Sent, kMaxWriteTransfer);
    UINTN       Length = Chunk;
    UINT32      UsbStatus;

    const EFI_STATUS Status =
        Adapter->UsbIo->UsbBulkTransfer (Adapter->UsbIo, Adapter->BulkOut, Bytes + Sent, &Length,
                                         TransferTimeoutMs (&Adapter->Mode, Chunk), &UsbStatus);
    if (EFI_ERROR (Status)) {
      // A failed transfer that reports the whole chunk is taken as none of it.
      Sent += (Length < Chunk) ? Length : 0;
      if ((UsbStatus & EFI_USB_ERR_STALL) != 0) {
        UsbClearEndpointHalt (Adapter->UsbIo, Adapter->BulkOut, &UsbStatus);
      }

      *BufferSize = Sent;
      return (Status == EFI_TIMEOUT) ? EFI_TIMEOUT : EFI_DEVICE_ERROR;
    }

    if (Length == 0) {
      *BufferSize = Sent;
      return EFI_TIMEOUT;
    }

    Sent += MIN (Length, Chunk);
  }

  *BufferSize = Sent;
  return EFI_SUCCESS;
}

/**
  Receives bytes: what an earlier packet left, then packets from the bulk IN
  endpoint, each without its two status bytes.

  @retval EFI_SUCCESS            *BufferSize bytes were received.
  @retval EFI_INVALID_PARAMETER  BufferSize is NULL, or Buffer is NULL with bytes asked for.
  @retval EFI_TIMEOUT            Fewer arrived in time; *BufferSize holds how many.
  @retval EFI_DEVICE_ERROR       A transfer failed; *BufferSize holds how many arrived.
**/
EFI_STATUS
EFIAPI
AdapterRead (
  IN EFI_SERIAL_IO_PROTOCOL  *This,
  IN OUT UINTN               *BufferSize,
  OUT VOID                   *Buffer
  )
{
  USB_SERIAL_ADAPTER *const Adapter = AdapterOf (This);

  if (!TransferArgumentsValid (BufferSize, Buffer)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *const Bytes    = static_cast<UINT8 *> (Buffer);
  const UINTN  Wanted   = *BufferSize;
  UINTN        Received = 0;
  EFI_STATUS   Status   = EFI_SUCCESS;

  while (Received < Wanted) {
    if (Adapter->PendingStart < Adapter->PendingEnd) {
      const UINTN Take = MIN (Wanted - Received, Adapter->PendingEnd - Adapter->PendingStart);
      CopyMem (Bytes + Received, Adapter->Pending + Adapter->PendingStart, Take);
      Adapter->PendingStart += Take;
      Received += Take;
      continue;
    }

    UINTN  Length  = Adapter->BulkInPacket;
    UINT32 Timeout = Adapter->Mode.Timeout / 1000;
    UINT32 UsbStatus;

    Status = Adapter->UsbIo->UsbBulkTransfer (Adapter->UsbIo, Adapter->BulkIn, Adapter->Pending,
                                              &Length, (Timeout != 0) ? Timeout : 1, &UsbStatus);
    if (EFI_ERROR (Status)) {
      if ((UsbStatus & EFI_USB_ERR_STALL) != 0) {
        UsbClearEndpointHalt (Adapter->UsbIo, Adapter->BulkIn, &UsbStatus);
      }

      Status = (Status == EFI_TIMEOUT) ? EFI_TIMEOUT : EFI_DEVICE_ERROR;
      break;
    }

    if (Length <= kInPacketHeader) {
      Status = EFI_TIMEOUT;
      break;
    }

    Adapter->PendingStart = kInPacketHeader;
    Adapter->PendingEnd   = MIN (Length, static_cast<UINTN> (Adapter->BulkInPacket));
  }

  *BufferSize = Received;
  return (Received == Wanted) ? EFI_SUCCESS : Status;
}

/**
  Finds the adapter's bulk endpoints.

  @retval TRUE   Both were found.
  @retval FALSE  The interface lacks one.
**/
BOOLEAN
FindBulkEndpoints (
  USB_SERIAL_ADAPTER  *Adapter
  )
{
  EFI_USB_INTERFACE_DESCRIPTOR Interface;

  if (EFI_ERROR (Adapter->UsbIo->UsbGetInterfaceDescriptor (Adapter->UsbIo, &Interface))) {
    return FALSE;
  }

  for (UINT8 Index = 0; Index < Interface.NumEndpoints; Index++) {
    EFI_USB_ENDPOINT_DESCRIPTOR Endpoint;

    if (EFI_ERROR (Adapter->UsbIo->UsbGetEndpointDescriptor (Adapter->UsbIo, Index, &Endpoint)) ||
        ((Endpoint.Attributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_BULK)) {
      continue;
    }

    if ((Endpoint.EndpointAddress & USB_ENDPOINT_DIR_IN) == 0) {
      Adapter->BulkOut = Endpoint.EndpointAddress;
    } else if ((Endpoint.MaxPacketSize > kInPacketHeader) &&
               (Endpoint.MaxPacketSize <= kMaxInPacket)) {
      Adapter->BulkIn       = Endpoint.EndpointAddress;
      Adapter->BulkInPacket = Endpoint.MaxPacketSize;
    }
  }

  return (Adapter->BulkOut != 0) && (Adapter->BulkIn != 0);
}

/**
  Tests whether Controller is QEMU's USB-serial adapter.

  @param[in] This                 The driver binding.
  @param[in] Controller           A handle with EFI_USB_IO_PROTOCOL.
  @param[in] RemainingDevicePath  Not used: the adapter has one port.

  @retval EFI_SUCCESS      It is; its USB I/O is free.
  @retval EFI_UNSUPPORTED  Another device.
  @return                  Why its USB I/O could not be opened.
**/
EFI_STATUS
EFIAPI
AdapterSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  EFI_USB_IO_PROTOCOL *UsbIo;

  EFI_STATUS Status =
      gBS->OpenProtocol (Controller, &gEfiUsbIoProtocolGuid, reinterpret_cast<VOID **> (&UsbIo),
                         This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_USB_DEVICE_DESCRIPTOR Device;
  Status = UsbIo->UsbGetDeviceDescriptor (UsbIo, &Device);
  if (!EFI_ERROR (Status) &&
      ((Device.IdVendor != kAdapterVendorId) || (Device.IdProduct != kAdapterProductId))) {
    Status = EFI_UNSUPPORTED;
  }

  gBS->CloseProtocol (Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

/**
  Programs the adapter (reset, 115200 baud, 8N1) and installs its Serial I/O
  instance on a new child handle.

  @param[in] This                 The driver binding.
  @param[in] Controller           The adapter's USB interface.
  @param[in] RemainingDevicePath  Not used.

  @retval EFI_SUCCESS           The child carries the instance.
  @retval EFI_UNSUPPORTED       The interface lacks a bulk endpoint.
  @retval EFI_DEVICE_ERROR      The adapter refused a request.
  @retval EFI_OUT_OF_RESOURCES  No pool for the instance.
**/
EFI_STATUS
EFIAPI
AdapterStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  EFI_USB_IO_PROTOCOL *UsbIo;
  VOID                *Parent;

  EFI_STATUS Status =
      gBS->OpenProtocol (Controller, &gEfiUsbIoProtocolGuid, reinterpret_cast<VOID **> (&UsbIo),
                         This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  auto *const Adapter =
      static_cast<USB_SERIAL_ADAPTER *> (AllocateZeroPool (sizeof (USB_SERIAL_ADAPTER)));
  if (Adapter == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CloseUsbIo;
  }

  Adapter->Signature  = kAdapterSignature;
  Adapter->UsbIo      = UsbIo;
  Adapter->Controller = Controller;

  Adapter->Mode.ControlMask      = kSupportedControls;
  Adapter->Mode.Timeout          = kDefaultTimeout;
  Adapter->Mode.BaudRate         = kDefaultBaudRate;
  Adapter->Mode.ReceiveFifoDepth = kReceiveFifoDepth;
  Adapter->Mode.DataBits         = kDefaultDataBits;
  Adapter->Mode.Parity           = NoParity;
  Adapter->Mode.StopBits         = OneStopBit;

  Adapter->SerialIo.Revision       = EFI_SERIAL_IO_PROTOCOL_REVISION1p1;
  Adapter->SerialIo.Reset          = AdapterReset;
  Adapter->SerialIo.SetAttributes  = AdapterSetAttributes;
  Adapter->SerialIo.SetControl     = AdapterSetControl;
  Adapter->SerialIo.GetControl     = AdapterGetControl;
  Adapter->SerialIo.Write          = AdapterWrite;
  Adapter->SerialIo.Read           = AdapterRead;
  Adapter->SerialIo.Mode           = &Adapter->Mode;
  Adapter->SerialIo.DeviceTypeGuid = &gUsbSerialDeviceTypeGuid;

  if (!FindBulkEndpoints (Adapter)) {
    Status = EFI_UNSUPPORTED;
    goto FreeAdapter;
  }

  Status = AdapterReset (&Adapter->SerialIo);
  if (EFI_ERROR (Status)) {
    goto FreeAdapter;
  }

  Status = gBS->InstallMultipleProtocolInterfaces (&Adapter->Handle, &gEfiSerialIoProtocolGuid,
                                                   &Adapter->SerialIo, nullptr);
  if (EFI_ERROR (Status)) {
    goto FreeAdapter;
  }

  Status =
      gBS->OpenProtocol (Controller, &gEfiUsbIoProtocolGuid, &Parent, This->DriverBindingHandle,
                         Adapter->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR (Status)) {
    goto UninstallSerialIo;
  }

  DEBUG ((DEBUG_INFO, "%a: started on %p: bulk OUT 0x%02x, Serial I/O on %p\n", gEfiCallerBaseName,
          Controller, Adapter->BulkOut, Adapter->Handle));
  return EFI_SUCCESS;

  // Undone in the reverse order of the steps above.
UninstallSerialIo:
  gBS->UninstallMultipleProtocolInterfaces (Adapter->Handle, &gEfiSerialIoProtocolGuid,
                                            &Adapter->SerialIo, nullptr);

FreeAdapter:
  DEBUG (
      (DEBUG_ERROR, "%a: adapter on %p not started: %r\n", gEfiCallerBaseName, Controller, Status));
  FreePool (Adapter);

CloseUsbIo:
  gBS->CloseProtocol (Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

/**
  Uninstalls the children's instances, then releases the USB interface.

  @param[in] This               The driver binding.
  @param[in] Controller         The adapter's USB interface.
  @param[in] NumberOfChildren   0: release the interface.
  @param[in] ChildHandleBuffer  The children to stop.

  @retval EFI_SUCCESS       Done.
  @retval EFI_DEVICE_ERROR  A child's instance could not be uninstalled; it stays.
**/
EFI_STATUS
EFIAPI
AdapterStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer
  )
{
  if (NumberOfChildren == 0) {
    gBS->CloseProtocol (Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
    DEBUG ((DEBUG_INFO, "%a: stopped on %p\n", gEfiCallerBaseName, Controller));
    return EFI_SUCCESS;
  }

  BOOLEAN AllStopped = TRUE;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    EFI_SERIAL_IO_PROTOCOL *SerialIo;

    if (EFI_ERROR (gBS->OpenProtocol (ChildHandleBuffer[Index], &gEfiSerialIoProtocolGuid,
                                      reinterpret_cast<VOID **> (&SerialIo),
                                      This->DriverBindingHandle, Controller,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      AllStopped = FALSE;
      continue;
    }

    USB_SERIAL_ADAPTER *const Adapter = AdapterOf (SerialIo);
    gBS->CloseProtocol (Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle,
                        Adapter->Handle);
    if (EFI_ERROR (gBS->UninstallMultipleProtocolInterfaces (
            Adapter->Handle, &gEfiSerialIoProtocolGuid, &Adapter->SerialIo, nullptr))) {
      // Someone holds the instance: keep the child as it was.
      VOID *Parent;
      gBS->OpenProtocol (Controller, &gEfiUsbIoProtocolGuid, &Parent, This->DriverBindingHandle,
                         Adapter->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      AllStopped = FALSE;
      continue;
    }

    Adapter->Signature = 0;
    FreePool (Adapter);
  }

  return AllStopped ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_DRIVER_BINDING_PROTOCOL mAdapterBinding = {
    AdapterSupported, AdapterStart, AdapterStop, 0x10, nullptr, nullptr,
};

} // namespace

/**
  Installs the driver binding on the image handle.

  @param[in] ImageHandle  The driver's image.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Installed.
  @return              The status of the installation otherwise.
**/
extern "C"
EFI_STATUS
EFIAPI
UsbSerialAdapterEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return EfiLibInstallDriverBinding (ImageHandle, SystemTable, &mAdapterBinding, ImageHandle);
}
