/** @file
  Pieces of the debug library shared between its sources: the print level,
  the BMC memory log and the USB-serial sink.

  What has C linkage here is reached by name from outside the library too:
  the constructor and destructor by the module entry, the rest by the host
  tests and tools named at each.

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
/// Host: PrintLevelTest patches it.
extern UINT64 mFallbackPrintLevel;

/// Host: LoaderTest, PrintLevelTest, the fuzz targets and tolvane-boot read it.
extern UINT32 mPrintLevel;

/// Host: LoaderTest and tolvane-boot read it.
extern BOOLEAN mPrintLevelSettled;

/// Host: PrintLevelFuzz calls through it.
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

//
// BMC memory log
//

/// Host: BmcLogTest writes through it directly.
VOID BmcLogWrite (IN CONST CHAR8 *Buffer, IN UINTN Length);

//
// USB-serial sink
//

/// Host: UsbSerialTest looks the adapter up without a message.
EFI_SERIAL_IO_PROTOCOL *FindUsbSerialIo (VOID);

//
// Dead loop
//

/// The final loop of CpuDeadLoop spins while this is 0; a debugger frees it,
/// and so does the host's loader.
extern volatile UINTN mDeadLoopIndex;

#ifdef __cplusplus
}

/**
  The TPL the caller runs at, learnt by raising to TPL_HIGH_LEVEL and
  restoring at once. Without boot services it answers TPL_HIGH_LEVEL, so
  that callers stay away from services they cannot reach.
**/
EFI_TPL
DebugLibCurrentTpl (VOID);

/**
  Copies a message to the USB-serial adapter, if there is one.

  @param[in] Buffer  The message, zero-terminated.
  @param[in] Length  Its length, the terminating zero excluded; the zero is
                     sent too.
**/
VOID UsbSerialWrite (IN CONST CHAR8 *Buffer, IN UINTN Length);

#endif

#endif
