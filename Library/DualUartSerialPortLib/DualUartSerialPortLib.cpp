/** @file
  One console on two 16550 UARTs: the legacy ports at 0x3F8 and 0x2F8 are
  programmed alike and every byte is sent to both, first 0x3F8. They are ISA
  UARTs and so always byte-wide I/O with consecutive registers, whatever
  access the settings select for the UART that PciUartDiscovery.cpp finds.

  Every wait on the hardware is bounded: a UART that never drains or a peer
  that never raises its flow-control lines costs time, not the boot, and a
  UART that never drains does not keep the other one from its bytes.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PciLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/SerialPortLib.h>
#include <Cmos.h>
}

#include "DualUartSerialPortLibInternal.h"

namespace {

constexpr UINT8 kLcrDivisorLatch = 0x80;
constexpr UINT8 kLcrLineSettings = 0x3F;

constexpr UINT8 kLsrThrEmpty         = 0x20;
constexpr UINT8 kLsrTransmitterEmpty = 0x40;
constexpr UINT8 kLsrIdle             = kLsrThrEmpty | kLsrTransmitterEmpty;

constexpr UINT8 kMsrCts = 0x10;
constexpr UINT8 kMsrDsr = 0x20;

constexpr UINT8 kIirFifoStatus   = 0xC0;
constexpr UINT8 kIirFifosEnabled = 0xC0;

constexpr UINT8 kFcrResetBoth = 0x07; // enable and flush both FIFOs

constexpr UINTN kUartPorts[] = {0x3F8, 0x2F8};

constexpr UINTN kUart16550FifoDepth = 16;

// Counted, not timed: nothing here has a timer. At about 1 us per port read
// the bound is ~100 ms, six times the 16.7 ms a full 16-byte FIFO takes to
// drain at 9600 baud (10 bits a character) and above the 67 ms of a 64-byte
// one. A dead UART therefore costs ~100 ms per message, never the boot.
// A build may set a smaller bound (the host's fuzz build does, so that a
// dead UART costs it little); the wait code is the same.
#ifndef DUAL_UART_READY_POLL_LIMIT
#define DUAL_UART_READY_POLL_LIMIT 100000
#endif
constexpr UINT32 kReadyPollLimit = DUAL_UART_READY_POLL_LIMIT;

constexpr UINT8 kCmosBaudSelect = 0x6F;
constexpr UINT8 kBaudSelectBits = 0x06;

constexpr UINT32 kUartInputBaud = 115200;

struct BaudSetting {
  UINT32 Baud;
  UINT16 Divisor;
};

// Indexed by the CMOS select bits, shifted down.
constexpr BaudSetting kBaudTable[] = {
    {115200, 1},
    {57600, 2},
    {19200, 6},
    {9600, 12},
};

constexpr BOOLEAN
DivisorsMatchBauds (
  VOID
  )
{
  for (const BaudSetting &Setting : kBaudTable) {
    if (Setting.Divisor != kUartInputBaud / Setting.Baud) {
      return FALSE;
    }
  }
  return TRUE;
}

static_assert (DivisorsMatchBauds (), "divisor is the UART input clock over the baud rate");
static_assert (sizeof (kBaudTable) / sizeof (kBaudTable[0]) == (kBaudSelectBits >> 1) + 1,
               "one setting for each value of the select bits");

// A board setting in the host bridge's config space selects the strict
// FIFO check: the UART must then report its FIFOs fully enabled, not just
// present.
constexpr UINT8 kFifoCheckModeRegister = 0xFC;
constexpr UINT8 kStrictFifoCheck       = 4;

UINT8
PortRead (
  UINTN         Port,
  UartRegister  Register
  )
{
  return IoRead8 (Port + static_cast<UINTN> (Register));
}

void
PortWrite (
  UINTN         Port,
  UartRegister  Register,
  UINT8         Value
  )
{
  IoWrite8 (Port + static_cast<UINTN> (Register), Value);
}

template <typename Condition>
BOOLEAN
WaitUntil (
  Condition  IsReady
  )
{
  for (UINT32 Poll = 0; Poll < kReadyPollLimit; ++Poll) {
    if (IsReady ()) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN
WaitForLineStatus (
  UINTN  Port,
  UINT8  Bits
  )
{
  return WaitUntil ([=] () { return (PortRead (Port, UartRegister::Lsr) & Bits) == Bits; });
}

constexpr UINTN kUartPortCount = sizeof (kUartPorts) / sizeof (kUartPorts[0]);

static_assert (kUartPortCount == 2, "LivePorts starts with one live flag a port");

// The ports that still take part in one write. A port whose wait runs out
// is left out for the rest of that write only, so a stuck UART costs each
// message one bounded wait and never keeps its bytes from the other port.
class LivePorts {
public:
  BOOLEAN IsLive (UINTN Index) const
  {
    return Alive[Index];
  }

  void Drop (UINTN Index)
  {
    Alive[Index] = FALSE;
  }

  BOOLEAN Any () const
  {
    for (const BOOLEAN Live : Alive) {
      if (Live) {
        return TRUE;
      }
    }
    return FALSE;
  }

private:
  BOOLEAN Alive[kUartPortCount] = {TRUE, TRUE};
};

// One ready peer among the live ports is enough: they all get the byte.
BOOLEAN
WaitForEitherPeer (
  const LivePorts  &Live
  )
{
  return WaitUntil ([&] () {
    for (UINTN Index = 0; Index < kUartPortCount; Index++) {
      if (Live.IsLive (Index) && UartFlowControlReady (kUartPorts[Index])) {
        return TRUE;
      }
    }
    return FALSE;
  });
}

// Opens the divisor latch for its lifetime without touching the line settings.
class DivisorLatch {
public:
  explicit DivisorLatch (UINTN UartPort) : Port (UartPort)
  {
    PortWrite (Port, UartRegister::Lcr, PortRead (Port, UartRegister::Lcr) | kLcrDivisorLatch);
  }

  ~DivisorLatch ()
  {
    PortWrite (Port, UartRegister::Lcr,
               static_cast<UINT8> (PortRead (Port, UartRegister::Lcr) & ~kLcrDivisorLatch));
  }

  DivisorLatch (const DivisorLatch &)            = delete;
  DivisorLatch &operator= (const DivisorLatch &) = delete;

  UINT16 Divisor () const
  {
    const UINT8 High = PortRead (Port, UartRegister::Dlm);
    const UINT8 Low  = PortRead (Port, UartRegister::Dll);
    return static_cast<UINT16> ((High << 8) | Low);
  }

private:
  const UINTN Port;
};

UINT8
WantedLineSettings (
  VOID
  )
{
  return PcdGet8 (PcdSerialLineControl) & kLcrLineSettings;
}

UINT16
SelectedDivisor (
  VOID
  )
{
  const UINT8 Select = CmosRead8 (kCmosBaudSelect) & kBaudSelectBits;
  return kBaudTable[Select >> 1].Divisor;
}

// Both tests always run, so a port costs the same cycles whatever it holds.
BOOLEAN
IsPortConfigured (
  UINTN   Port,
  UINT16  Divisor
  )
{
  const BOOLEAN LineMatches =
      (PortRead (Port, UartRegister::Lcr) & kLcrLineSettings) == WantedLineSettings ();
  UINT16 Current;
  {
    DivisorLatch Latch (Port);
    Current = Latch.Divisor ();
  }
  return LineMatches && Current == Divisor;
}

void
ProgramPort (
  UINTN   Port,
  UINT16  Divisor
  )
{
  // Reprogramming mid-character would garble it. A UART that never drains
  // is programmed all the same: what it holds is lost either way.
  WaitForLineStatus (Port, kLsrIdle);

  const struct {
    UartRegister Register;
    UINT8        Value;
  } Steps[] = {
      {UartRegister::Lcr, kLcrDivisorLatch},
      {UartRegister::Dlm, static_cast<UINT8> (Divisor >> 8)},
      {UartRegister::Dll, static_cast<UINT8> (Divisor & 0xFF)},
      {UartRegister::Lcr, WantedLineSettings ()},
      {UartRegister::Fcr, 0x00},
      {UartRegister::Fcr, static_cast<UINT8> (PcdGet8 (PcdSerialFifoControl) & kFcrKeptBits)},
      {UartRegister::Ier, 0x00}, // polled
      {UartRegister::Mcr, 0x00},
  };
  for (const auto &Step : Steps) {
    PortWrite (Port, Step.Register, Step.Value);
  }
}

UINTN
TransmitFifoDepth (
  VOID
  )
{
  const UINT8 FifoControl = PcdGet8 (PcdSerialFifoControl);
  if ((FifoControl & kFcrEnable) == 0) {
    return 1;
  }
  if ((FifoControl & kFcr64Byte) == 0) {
    return kUart16550FifoDepth;
  }
  // A depth of 0 would never finish a block.
  const UINT32 Extended = PcdGet32 (PcdSerialExtendedTxFifoSize);
  return Extended == 0 ? 1 : Extended;
}

BOOLEAN
IsStrictFifoCheck (
  VOID
  )
{
  return PciRead8 (PCI_LIB_ADDRESS (0, 0, 0, kFifoCheckModeRegister)) == kStrictFifoCheck;
}

} // namespace

UINT8
UartRegisterRead (
  IN UINTN  Base,
  IN UINTN  Offset
  )
{
  const UINTN Address = Base + Offset * PcdGet32 (PcdSerialRegisterStride);
  if (!PcdGetBool (PcdSerialUseMmio)) {
    return IoRead8 (Address);
  }
  if (PcdGet8 (PcdSerialRegisterAccessWidth) == 32) {
    return static_cast<UINT8> (MmioRead32 (Address));
  }
  return MmioRead8 (Address);
}

VOID
UartRegisterWrite (
  IN UINTN  Base,
  IN UINTN  Offset,
  IN UINT8  Value
  )
{
  const UINTN Address = Base + Offset * PcdGet32 (PcdSerialRegisterStride);
  if (!PcdGetBool (PcdSerialUseMmio)) {
    IoWrite8 (Address, Value);
  } else if (PcdGet8 (PcdSerialRegisterAccessWidth) == 32) {
    MmioWrite32 (Address, Value);
  } else {
    MmioWrite8 (Address, Value);
  }
}

BOOLEAN
UartFlowControlReady (
  IN UINTN  Base
  )
{
  if (!PcdGetBool (PcdSerialUseHardwareFlowControl)) {
    return TRUE;
  }
  const UINT8 Lines = PortRead (Base, UartRegister::Msr) & (kMsrCts | kMsrDsr);
  if (PcdGetBool (PcdSerialDetectCable)) {
    return Lines == (kMsrCts | kMsrDsr);
  }
  // Without cable detection only a present peer (DSR) that holds CTS low
  // stops output; a missing cable must not.
  return Lines != kMsrDsr;
}

/**
  Gives the SIO's UARTs their addresses and programs both legacy UARTs at
  the baud rate CMOS selects, leaving alone one that already runs so.

  @retval RETURN_SUCCESS       Both ports are programmed.
  @retval RETURN_DEVICE_ERROR  The build settings describe no usable UART.
  @return                      The platform hook's error, unchanged.
**/
RETURN_STATUS
EFIAPI
SerialPortInitialize (
  VOID
  )
{
  const RETURN_STATUS Status = PlatformHookSerialPortInitialize ();
  if (RETURN_ERROR (Status)) {
    return Status;
  }

  if (FindUartRegisterBase () == 0) {
    return RETURN_DEVICE_ERROR;
  }

  const UINT16 Divisor = SelectedDivisor ();
  for (const UINTN Port : kUartPorts) {
    // A port an earlier phase already set up keeps its FIFO contents.
    if (!IsPortConfigured (Port, Divisor)) {
      ProgramPort (Port, Divisor);
    }
  }
  return RETURN_SUCCESS;
}

/**
  Sends Buffer to both UARTs in blocks of one transmit FIFO.

  A block starts only when the described UART reports its FIFOs; a failed
  check drops the rest of the message and reports 0, as if nothing was sent.
  A port whose transmitter-empty wait runs out (a UART that never drains) is
  left out for the rest of the write and the other port still receives every
  byte; the next write tries both again. When no port is left, when the
  peers never raise their flow-control lines or when a PCI UART loses its
  base mid-message, the write gives up and returns the number of bytes sent
  so far.

  @param[in] Buffer         The bytes to send.
  @param[in] NumberOfBytes  How many; 0 waits for both ports to drain.

  @return NumberOfBytes when every byte reached at least one port, 0 for a
          NULL Buffer, a flush, no UART or a failed FIFO check, otherwise the
          number of bytes sent before the write gave up.
**/
UINTN
EFIAPI
SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  if (Buffer == nullptr) {
    return 0;
  }

  const UINTN Base = FindUartRegisterBase ();
  if (Base == 0) {
    return 0;
  }

  const BOOLEAN Strict = IsStrictFifoCheck ();

  if (NumberOfBytes == 0) {
    for (const UINTN Port : kUartPorts) {
      WaitForLineStatus (Port, kLsrIdle);
    }
    for (const UINTN Port : kUartPorts) {
      WaitUntil ([=] () { return UartFlowControlReady (Port) != FALSE; });
    }
    return 0;
  }

  const UINTN Depth = TransmitFifoDepth ();

  if (Strict) {
    // The reset empties the transmit FIFO, which may still hold the end of
    // the previous message: let it drain first.
    WaitUntil ([=] () {
      return (UartRegisterRead (Base, static_cast<UINTN> (UartRegister::Lsr)) &
              kLsrTransmitterEmpty) != 0;
    });
    UartRegisterWrite (Base, static_cast<UINTN> (UartRegister::Fcr), kFcrResetBoth);
  }

  LivePorts Live;
  UINTN     Sent = 0;
  while (Sent < NumberOfBytes) {
    const UINTN BlockBase = FindUartRegisterBase ();
    if (BlockBase == 0) {
      return Sent;
    }
    const UINT8 FifoStatus =
        UartRegisterRead (BlockBase, static_cast<UINTN> (UartRegister::Iir)) & kIirFifoStatus;
    if (FifoStatus == 0 || (Strict && FifoStatus != kIirFifosEnabled)) {
      return 0;
    }

    for (UINTN Index = 0; Index < kUartPortCount; Index++) {
      if (Live.IsLive (Index) && !WaitForLineStatus (kUartPorts[Index], kLsrTransmitterEmpty)) {
        Live.Drop (Index);
      }
    }
    if (!Live.Any ()) {
      return Sent;
    }

    for (UINTN InBlock = 0; InBlock < Depth && Sent < NumberOfBytes; ++InBlock, ++Sent) {
      if (!WaitForEitherPeer (Live)) {
        return Sent;
      }
      for (UINTN Index = 0; Index < kUartPortCount; Index++) {
        if (Live.IsLive (Index)) {
          PortWrite (kUartPorts[Index], UartRegister::Thr, Buffer[Sent]);
        }
      }
    }
  }
  return NumberOfBytes;
}
