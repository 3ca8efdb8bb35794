/** @file
  Internal operations of the dual-UART serial port, visible to its tests.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef DUAL_UART_SERIAL_PORT_LIB_INTERNAL_H_
#define DUAL_UART_SERIAL_PORT_LIB_INTERNAL_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Reads a register of the UART the build settings describe, in its address
  space and access width.
**/
UINT8
UartRegisterRead (UINTN Base, UINTN Offset);

VOID UartRegisterWrite (UINTN Base, UINTN Offset, UINT8 Value);

/**
  Finds the register base of the UART the build settings describe, routing
  and powering up a PCI UART on the way.

  @return The register base, or 0 when there is no usable UART.
**/
UINTN
FindUartRegisterBase (VOID);

/**
  Gives a PCI BAR an address unless it already has one.

  @return The address the BAR decodes.
**/
UINT32
AssignPciBar32 (UINTN PciAddress, UINT32 Value, UINT32 Mask);

/**
  Tells whether the peer of the legacy UART at I/O port Base accepts data.
**/
BOOLEAN
UartFlowControlReady (UINTN Base);

#ifdef __cplusplus
}
#endif

#endif
