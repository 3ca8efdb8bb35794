/** @file
  What the serial port's two sources share: the register access of the UART
  the build settings describe, and the discovery of its register base.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef DUAL_UART_SERIAL_PORT_LIB_INTERNAL_H_
#define DUAL_UART_SERIAL_PORT_LIB_INTERNAL_H_

#include <Uefi.h>

enum class UartRegister : UINTN {
  Thr = 0, // Dll while the divisor latch is open
  Dll = 0,
  Ier = 1, // Dlm while the divisor latch is open
  Dlm = 1,
  Iir = 2, // read side of Fcr
  Fcr = 2,
  Lcr = 3,
  Mcr = 4,
  Lsr = 5,
  Msr = 6,
};

// The bits the library uses, by register.
struct UartBits {
  struct Lcr {
    static constexpr UINT8 DivisorLatch = 0x80;
    static constexpr UINT8 LineSettings = 0x3F;
  };

  struct Lsr {
    static constexpr UINT8 ThrEmpty         = 0x20;
    static constexpr UINT8 TransmitterEmpty = 0x40;
    static constexpr UINT8 Idle             = ThrEmpty | TransmitterEmpty;
  };

  struct Msr {
    static constexpr UINT8 Cts = 0x10;
    static constexpr UINT8 Dsr = 0x20;
  };

  struct Iir {
    static constexpr UINT8 FifoStatus   = 0xC0;
    static constexpr UINT8 FifosEnabled = 0xC0;
  };

  struct Fcr {
    static constexpr UINT8 Enable    = 0x01;
    static constexpr UINT8 Fifo64    = 0x20;
    static constexpr UINT8 ResetBoth = 0x07; // enable and flush both FIFOs
    // What the FIFO setting may keep when FIFOs are (re)enabled: never a reset.
    static constexpr UINT8 KeptBits = Enable | Fifo64;
  };
};

constexpr UINTN kUart16550FifoDepth = 16;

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

constexpr UINT32
SlowestBaud (
  VOID
  )
{
  UINT32 Slowest = kBaudTable[0].Baud;
  for (const BaudSetting &Setting : kBaudTable) {
    Slowest = Setting.Baud < Slowest ? Setting.Baud : Slowest;
  }
  return Slowest;
}

//
// Every wait on a UART is counted in polls, not timed: nothing here has a
// timer, and a timer library would add a constructor. So the bound assumes
// the fastest port read a platform can make, and holds in time for the
// slowest line CMOS can select; on a slower bus a stuck port costs more
// time before it is given up, never a healthy one its bytes.
//
constexpr UINT64 kFastestPortReadNs = 50;
// Start, 8 data, parity and 2 stop bits: the longest character a 16550 sends.
constexpr UINT64 kLongestCharacterBits = 12;
constexpr UINT64 kLongestCharacterNs   = kLongestCharacterBits * 1000000000ULL / SlowestBaud ();
constexpr UINT64 kPollsPerCharacter =
    (kLongestCharacterNs + kFastestPortReadNs - 1) / kFastestPortReadNs;

/**
  The polls after which a wait on a UART gives up: enough for a transmit
  FIFO of Depth bytes (at least a 16550's) and the character in the shift
  register to leave at the slowest line. A host build may set
  DUAL_UART_READY_POLL_LIMIT to a small count (a fuzz build does, so a stuck
  port costs it little); the firmware's builds never set it.

  @param[in] Depth  The transmit FIFO depth the writes fill.

  @return The number of polls.
**/
constexpr UINT64
UartReadyPollLimit (
  UINTN  Depth
  )
{
#ifdef DUAL_UART_READY_POLL_LIMIT
  (VOID) Depth;
  return DUAL_UART_READY_POLL_LIMIT;
#else
  return ((Depth > kUart16550FifoDepth ? Depth : kUart16550FifoDepth) + 1) * kPollsPerCharacter;
#endif
}

/**
  Reads a register of the UART the build settings describe, in its address
  space and access width.

  @param[in] Base      The UART's register base.
  @param[in] Register  The register.

  @return The register's value.
**/
UINT8
EFIAPI
UartRegisterRead (
  IN UINTN         Base,
  IN UartRegister  Register
  );

/**
  Writes a register of the UART the build settings describe, in its address
  space and access width.

  @param[in] Base      The UART's register base.
  @param[in] Register  The register.
  @param[in] Value     The value to write.
**/
VOID
EFIAPI
UartRegisterWrite (
  IN UINTN         Base,
  IN UartRegister  Register,
  IN UINT8         Value
  );

// C linkage: the serial tests (SerialBench, SerialSettingsTest) call these
// by name, with the types declared here.
extern "C" {

/**
  Finds the register base of the UART the build settings describe, routing
  and powering up a PCI UART on the way.

  @return The register base, or 0 when there is no usable UART.
**/
UINTN
EFIAPI
FindUartRegisterBase (
  VOID
  );

/**
  Tells whether the peer of the legacy UART at I/O port Base accepts data.

  @param[in] Base  The UART's I/O port.

  @retval TRUE   Flow control is off, or the modem status lets data go.
  @retval FALSE  The peer holds CTS low.
**/
BOOLEAN
EFIAPI
UartFlowControlReady (
  IN UINTN  Base
  );

} // extern "C"

#endif
