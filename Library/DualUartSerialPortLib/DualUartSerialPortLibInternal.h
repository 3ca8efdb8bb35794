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

constexpr UINT8 kFcrEnable = 0x01;
constexpr UINT8 kFcr64Byte = 0x20;
// What the FIFO setting may keep when FIFOs are (re)enabled: never a reset.
constexpr UINT8 kFcrKeptBits = kFcrEnable | kFcr64Byte;

/**
  Reads a register of the UART the build settings describe, in its address
  space and access width.

  @param[in] Base    The UART's register base.
  @param[in] Offset  The register, in registers from Base.

  @return The register's value.
**/
UINT8
UartRegisterRead (
  IN UINTN  Base,
  IN UINTN  Offset
  );

/**
  Writes a register of the UART the build settings describe, in its address
  space and access width.

  @param[in] Base    The UART's register base.
  @param[in] Offset  The register, in registers from Base.
  @param[in] Value   The value to write.
**/
VOID
UartRegisterWrite (
  IN UINTN  Base,
  IN UINTN  Offset,
  IN UINT8  Value
  );

// C linkage: the serial tests (SerialBench, SerialSettingsTest) call these
// by name.
extern "C" {

/**
  Finds the register base of the UART the build settings describe, routing
  and powering up a PCI UART on the way.

  @return The register base, or 0 when there is no usable UART.
**/
UINTN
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
UartFlowControlReady (
  IN UINTN  Base
  );

} // extern "C"

#endif
