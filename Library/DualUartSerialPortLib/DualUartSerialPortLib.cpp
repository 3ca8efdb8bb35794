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

//
// What SerialPortWrite calls is EFIAPI too: an EFIAPI function that calls a
// plain C one must keep xmm6-15 around the call, at every message.
//

namespace {

constexpr UINTN kUartPorts[] = {0x3F8, 0x2F8};

constexpr UINT8 kCmosBaudSelect = 0x6F;
constexpr UINT8 kBaudSelectBits = 0x06;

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
EFIAPI
PortRead (
  UINTN         Port,
  UartRegister  Register
  )
{
  return IoRead8 (Port + static_cast<UINTN> (Register));
}

void
EFIAPI
PortWrite (
  UINTN         Port,
  UartRegister  Register,
  UINT8         Value
  )
{
  IoWrite8 (Port + static_cast<UINTN> (Register), Value);
}

// Inlined even at -Os, so that every wait's poll limit folds with the
// settings.
__attribute__ ((always_inline)) inline UINTN EFIAPI TransmitFifoDepth (VOID);

UINTN
EFIAPI
TransmitFifoDepth (
  VOID
  )
{
  const UINT8 FifoControl = PcdGet8 (PcdSerialFifoControl);
  if ((FifoControl & UartBits::Fcr::Enable) == 0) {
    return 1;
  }
  if ((FifoControl & UartBits::Fcr::Fifo64) == 0) {
    return kUart16550FifoDepth;
  }
  // A depth of 0 would never finish a block.
  const UINT32 Extended = PcdGet32 (PcdSerialExtendedTxFifoSize);
  return Extended == 0 ? 1 : Extended;
}

template <typename Condition>
BOOLEAN
EFIAPI
WaitUntil (
  Condition  IsReady
  )
{
  const UINT64 Limit = UartReadyPollLimit (TransmitFifoDepth ());

  for (UINT64 Poll = 0; Poll < Limit; ++Poll) {
    if (IsReady ()) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN
EFIAPI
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

//
// A write may start inside another one: a notify function or an assertion
// that prints while a message goes out, at any instruction of it. Without a
// lock, two rules keep every byte, in the same order on both ports:
//  - each byte is marked as owed to the second port before the first port
//    gets it, and a nested write first pays what is owed, so its own bytes
//    come after that byte on both ports;
//  - a nested write leaves both transmitters empty when it returns, so the
//    block it interrupted still finds the room it counted on.
// A nested write that lands between two bus accesses keeps the order
// exactly. One that lands in the few instructions between marking a byte
// and a port's write can still put that byte after the nested message on
// the second port; it is never lost or doubled there either.
//
volatile UINTN   mWritesInProgress = 0;
volatile UINT16  mOwedByte         = 0;
constexpr UINT16 kByteOwed         = 0x100;

// Inlined even at -Os: it runs at every byte sent to both ports.
__attribute__ ((always_inline)) inline void EFIAPI PayOwedByte (VOID);

void
EFIAPI
PayOwedByte (
  VOID
  )
{
  const UINT16 Owed = __atomic_exchange_n (&mOwedByte, 0, __ATOMIC_RELAXED);

  if (Owed != 0) {
    PortWrite (kUartPorts[1], UartRegister::Thr, static_cast<UINT8> (Owed));
  }
}

// Sends one byte to both ports, owed to the second before the first has it.
void
EFIAPI
SendToBoth (
  UINT8  Byte
  )
{
  mOwedByte = kByteOwed | Byte;
  __atomic_signal_fence (__ATOMIC_SEQ_CST);
  PortWrite (kUartPorts[0], UartRegister::Thr, Byte);
  __atomic_signal_fence (__ATOMIC_SEQ_CST);
  // Unless a nested write has paid it already.
  PayOwedByte ();
}

// Counts a write in for its lifetime. The count's read-modify-write needs
// no atomic step: a write nested in it has put the count back before the
// step resumes.
class WriteInProgress {
public:
  explicit WriteInProgress (const LivePorts &WriteLive)
      : Live (WriteLive), Nested (mWritesInProgress != 0)
  {
    mWritesInProgress = mWritesInProgress + 1;
    __atomic_signal_fence (__ATOMIC_SEQ_CST);
    if (Nested) {
      PayOwedByte ();
    }
  }

  ~WriteInProgress ()
  {
    if (Nested) {
      for (UINTN Index = 0; Index < kUartPortCount; Index++) {
        if (Live.IsLive (Index)) {
          WaitForLineStatus (kUartPorts[Index], UartBits::Lsr::TransmitterEmpty);
        }
      }
    }

    __atomic_signal_fence (__ATOMIC_SEQ_CST);
    mWritesInProgress = mWritesInProgress - 1;
  }

  WriteInProgress (const WriteInProgress &)            = delete;
  WriteInProgress &operator= (const WriteInProgress &) = delete;

private:
  const LivePorts &Live;
  const BOOLEAN    Nested;
};

// One ready peer among the live ports is enough: they all get the byte.
BOOLEAN
EFIAPI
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
    PortWrite (Port, UartRegister::Lcr,
               PortRead (Port, UartRegister::Lcr) | UartBits::Lcr::DivisorLatch);
  }

  ~DivisorLatch ()
  {
    PortWrite (
        Port, UartRegister::Lcr,
        static_cast<UINT8> (PortRead (Port, UartRegister::Lcr) & ~UartBits::Lcr::DivisorLatch));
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
  return PcdGet8 (PcdSerialLineControl) & UartBits::Lcr::LineSettings;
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
      (PortRead (Port, UartRegister::Lcr) & UartBits::Lcr::LineSettings) == WantedLineSettings ();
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
  WaitForLineStatus (Port, UartBits::Lsr::Idle);

  const struct {
    UartRegister Register;
    UINT8        Value;
  } Steps[] = {
      {UartRegister::Lcr, UartBits::Lcr::DivisorLatch},
      {UartRegister::Dlm, static_cast<UINT8> (Divisor >> 8)},
      {UartRegister::Dll, static_cast<UINT8> (Divisor & 0xFF)},
      {UartRegister::Lcr, WantedLineSettings ()},
      {UartRegister::Fcr, 0x00},
      {UartRegister::Fcr,
       static_cast<UINT8> (PcdGet8 (PcdSerialFifoControl) & UartBits::Fcr::KeptBits)},
      {UartRegister::Ier, 0x00}, // polled
      {UartRegister::Mcr, 0x00},
  };
  for (const auto &Step : Steps) {
    PortWrite (Port, Step.Register, Step.Value);
  }
}

BOOLEAN
EFIAPI
IsStrictFifoCheck (
  VOID
  )
{
  return PciRead8 (PCI_LIB_ADDRESS (0, 0, 0, kFifoCheckModeRegister)) == kStrictFifoCheck;
}

// A path of SerialPortWrite, apart only for reading: inlined even at -Os.
__attribute__ ((always_inline)) inline VOID EFIAPI FlushPorts (VOID);

/**
  A write of no bytes: waits, each wait bounded, until both ports have sent
  everything and both peers accept data again.
**/
VOID
EFIAPI
FlushPorts (
  VOID
  )
{
  for (const UINTN Port : kUartPorts) {
    WaitForLineStatus (Port, UartBits::Lsr::Idle);
  }
  for (const UINTN Port : kUartPorts) {
    WaitUntil ([=] () { return UartFlowControlReady (Port) != FALSE; });
  }
}

} // namespace

UINT8
EFIAPI
UartRegisterRead (
  IN UINTN         Base,
  IN UartRegister  Register
  )
{
  const UINTN Address = Base + static_cast<UINTN> (Register) * PcdGet32 (PcdSerialRegisterStride);
  if (!PcdGetBool (PcdSerialUseMmio)) {
    return IoRead8 (Address);
  }
  if (PcdGet8 (PcdSerialRegisterAccessWidth) == 32) {
    return static_cast<UINT8> (MmioRead32 (Address));
  }
  return MmioRead8 (Address);
}

VOID
EFIAPI
UartRegisterWrite (
  IN UINTN         Base,
  IN UartRegister  Register,
  IN UINT8         Value
  )
{
  const UINTN Address = Base + static_cast<UINTN> (Register) * PcdGet32 (PcdSerialRegisterStride);
  if (!PcdGetBool (PcdSerialUseMmio)) {
    IoWrite8 (Address, Value);
  } else if (PcdGet8 (PcdSerialRegisterAccessWidth) == 32) {
    MmioWrite32 (Address, Value);
  } else {
    MmioWrite8 (Address, Value);
  }
}

BOOLEAN
EFIAPI
UartFlowControlReady (
  IN UINTN  Base
  )
{
  if (!PcdGetBool (PcdSerialUseHardwareFlowControl)) {
    return TRUE;
  }
  const UINT8 Lines =
      PortRead (Base, UartRegister::Msr) & (UartBits::Msr::Cts | UartBits::Msr::Dsr);
  if (PcdGetBool (PcdSerialDetectCable)) {
    return Lines == (UartBits::Msr::Cts | UartBits::Msr::Dsr);
  }
  // Without cable detection only a present peer (DSR) that holds CTS low
  // stops output; a missing cable must not.
  return Lines != UartBits::Msr::Dsr;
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
  so far. A write that starts inside another one (from a notify function or
  an assertion) puts its bytes between the other's on both ports alike and
  returns with both transmitters empty.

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

  LivePorts       Live;
  WriteInProgress InProgress (Live);

  const UINTN Base = FindUartRegisterBase ();
  if (Base == 0) {
    return 0;
  }

  const BOOLEAN Strict = IsStrictFifoCheck ();

  if (NumberOfBytes == 0) {
    FlushPorts ();
    return 0;
  }

  const UINTN Depth = TransmitFifoDepth ();

  if (Strict) {
    // The reset empties the transmit FIFO, which may still hold the end of
    // the previous message: let it drain first.
    WaitUntil ([=] () {
      return (UartRegisterRead (Base, UartRegister::Lsr) & UartBits::Lsr::TransmitterEmpty) != 0;
    });
    UartRegisterWrite (Base, UartRegister::Fcr, UartBits::Fcr::ResetBoth);
  }

  const BOOLEAN      FlowControl = PcdGetBool (PcdSerialUseHardwareFlowControl);
  CONST UINT8       *Next        = Buffer;
  CONST UINT8 *const End         = Buffer + NumberOfBytes;
  while (Next < End) {
    const UINTN Sent      = static_cast<UINTN> (Next - Buffer);
    const UINTN BlockBase = FindUartRegisterBase ();
    if (BlockBase == 0) {
      return Sent;
    }
    const UINT8 FifoStatus =
        UartRegisterRead (BlockBase, UartRegister::Iir) & UartBits::Iir::FifoStatus;
    if (FifoStatus == 0 || (Strict && FifoStatus != UartBits::Iir::FifosEnabled)) {
      return 0;
    }

    for (UINTN Index = 0; Index < kUartPortCount; Index++) {
      if (Live.IsLive (Index) &&
          !WaitForLineStatus (kUartPorts[Index], UartBits::Lsr::TransmitterEmpty)) {
        Live.Drop (Index);
      }
    }
    if (!Live.Any ()) {
      return Sent;
    }

    const BOOLEAN      Both     = Live.IsLive (0) && Live.IsLive (1);
    const UINTN        Only     = kUartPorts[Live.IsLive (0) ? 0 : 1];
    CONST UINT8 *const BlockEnd = (NumberOfBytes - Sent > Depth) ? Next + Depth : End;

    // One loop for each case, so that no byte tests which ports are live.
    // A block holds at least one byte.
    if (!Both) {
      do {
        if (FlowControl && !WaitForEitherPeer (Live)) {
          return static_cast<UINTN> (Next - Buffer);
        }

        PortWrite (Only, UartRegister::Thr, *Next);
      } while (++Next < BlockEnd);

      continue;
    }

    do {
      // Without flow control every peer is ready: no test per byte.
      if (FlowControl && !WaitForEitherPeer (Live)) {
        return static_cast<UINTN> (Next - Buffer);
      }

      SendToBoth (*Next);
    } while (++Next < BlockEnd);
  }
  return NumberOfBytes;
}
