/** @file
  Pieces of the debug library shared between its sources: the print level,
  the BMC memory log and the USB-serial sink.

  Everything here has C linkage so that host tests can reach it by name.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef DEBUG_LIB_INTERNAL_H_
#define DEBUG_LIB_INTERNAL_H_

#include <Uefi.h>
#include <Protocol/SerialIo.h>
#include <Guid/DebugMask.h>

#ifdef __cplusplus
extern "C" {
#endif

//
// Print level
//

/// Build-time fallback level: bit 63 marks it valid, the low half is the level.
extern UINT64                  mFallbackPrintLevel;
extern UINT32                  mPrintLevel;
extern BOOLEAN                 mPrintLevelSettled;
extern EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol;

EFI_STATUS
EFIAPI
DebugPrintLevelConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS
EFIAPI
DebugPrintLevelDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

UINT32
EFIAPI
GetDebugPrintErrorLevel (VOID);

EFI_STATUS
EFIAPI
GetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *Level);

EFI_STATUS
EFIAPI
SetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN Level);

/**
  The TPL the caller runs at, learnt by raising to TPL_HIGH_LEVEL and
  restoring at once. Without boot services it answers TPL_HIGH_LEVEL, so
  that callers stay away from services they cannot reach.
**/
EFI_TPL
DebugLibCurrentTpl (VOID);

//
// BMC memory log
//

/// TRUE while a write holds the log's write index.
extern BOOLEAN mBmcLogBusy;

VOID BmcLogWrite (IN CONST CHAR8 *Buffer, IN UINTN Length);

BOOLEAN
IsBootstrapProcessor (VOID);

EFI_STATUS
OpenBmcLogPath (IN UINT8 RootBus, IN UINT8 SecondaryBus, IN UINT32 BarValue,
                IN UINT32 MemoryWindow);

VOID CloseBmcLogPath (IN UINT8 RootBus, IN UINT8 SecondaryBus);

//
// USB-serial sink
//

extern BOOLEAN mUsbSerialGateChecked;
extern BOOLEAN mUsbSerialEnabled;

/**
  Copies a message to the USB-serial adapter, if there is one.

  @param[in] Buffer  The message, zero-terminated.
  @param[in] Length  Its length, the terminating zero excluded; the zero is
                     sent too.
**/
VOID UsbSerialWrite (IN CONST CHAR8 *Buffer, IN UINTN Length);

EFI_SERIAL_IO_PROTOCOL *FindUsbSerialIo (VOID);

//
// Dead loop
//

/// The final loop of CpuDeadLoop spins while this is 0; a debugger frees it.
extern volatile UINTN mDeadLoopIndex;

#ifdef __cplusplus
}
#endif

#endif
