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

/**
  The print level's set-up step: settles the level from the build-time
  preset or the earlier boot phase, keeps SystemTable and installs the debug
  mask protocol on ImageHandle. Host: PrintLevelTest calls it again.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_SUCCESS            The protocol is installed.
  @retval EFI_INVALID_PARAMETER  SystemTable is NULL or has no boot services.
  @return                        The install's error otherwise.
**/
EFI_STATUS
EFIAPI
DebugPrintLevelConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  The print level's tear-down step: uninstalls the debug mask protocol.
  Host: the debug bench calls it.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_INVALID_PARAMETER  SystemTable is NULL or has no boot services.
  @return                        The uninstall's status otherwise.
**/
EFI_STATUS
EFIAPI
DebugPrintLevelDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  The print level that filters the UARTs and the USB-serial adapter. Until
  it is settled it is read again at each query that runs at TPL_CALLBACK or
  lower: from the "EFIDebug" variable, and from CMOS when that gives 0.
  Host: PrintLevelTest and the debug bench call it.

  @return The print level.
**/
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  );

//
// BMC memory log
//

/**
  Appends a message to the log window in the BMC's memory, scrambled, and
  moves the window's write index past it. Only the bootstrap processor
  writes, and a write made while another holds the index is dropped; a full
  window keeps what it holds. Host: BmcLogTest writes through it directly.

  @param[in] Buffer  The message; NULL only with Length 0.
  @param[in] Length  Its length in bytes.
**/
VOID
EFIAPI
BmcLogWrite (
  IN CONST CHAR8  *Buffer,
  IN UINTN        Length
  );

//
// USB-serial sink
//

/**
  Finds the USB-serial adapter. Host: UsbSerialTest looks it up without a
  message.

  @return The adapter's Serial I/O instance, or NULL.
**/
EFI_SERIAL_IO_PROTOCOL *
EFIAPI
FindUsbSerialIo (
  VOID
  );

//
// Dead loop
//

/// Before it spins, CpuDeadLoop writes this 32-bit signature ("pooL", lowest
/// byte first) to this port, where a board's logic analyser or the host's
/// loader tells a dead loop from a hang.
#define DEBUG_LIB_DEAD_LOOP_PORT 0xE8
#define DEBUG_LIB_DEAD_LOOP_SIGNATURE 0x4C6F6F70U

/// The final loop of CpuDeadLoop spins while this is 0; a debugger frees it,
/// and so does the host's loader.
extern volatile UINTN mDeadLoopIndex;

#ifdef __cplusplus
}

/**
  The TPL the caller runs at, learnt by raising to TPL_HIGH_LEVEL and
  restoring at once. Without boot services it answers TPL_HIGH_LEVEL, so
  that callers stay away from services they cannot reach.

  @return The caller's TPL.
**/
EFI_TPL
EFIAPI
DebugLibCurrentTpl (
  VOID
  );

/**
  CompareGuid's answer without its call and unaligned reads: the message
  path compares GUIDs at every message, and most differ in the first field.

  @param[in] Guid1  A GUID.
  @param[in] Guid2  Another.

  @retval TRUE   They are the same GUID.
  @retval FALSE  They differ.
**/
inline BOOLEAN
EFIAPI
IsSameGuid (
  IN CONST EFI_GUID  &Guid1,
  IN CONST EFI_GUID  &Guid2
  )
{
  // Field by field, so that the compiler may join neighbours into wider
  // compares.
  return (Guid1.Data1 == Guid2.Data1) && (Guid1.Data2 == Guid2.Data2) &&
         (Guid1.Data3 == Guid2.Data3) && (Guid1.Data4[0] == Guid2.Data4[0]) &&
         (Guid1.Data4[1] == Guid2.Data4[1]) && (Guid1.Data4[2] == Guid2.Data4[2]) &&
         (Guid1.Data4[3] == Guid2.Data4[3]) && (Guid1.Data4[4] == Guid2.Data4[4]) &&
         (Guid1.Data4[5] == Guid2.Data4[5]) && (Guid1.Data4[6] == Guid2.Data4[6]) &&
         (Guid1.Data4[7] == Guid2.Data4[7]);
}

/**
  Copies a message to the USB-serial adapter, if the setting enables it and
  there is one.

  @param[in] Buffer  The message, zero-terminated.
  @param[in] Length  The bytes before its first zero, which is sent too.
**/
VOID
EFIAPI
UsbSerialWrite (
  IN CONST CHAR8  *Buffer,
  IN UINTN        Length
  );

#endif

#endif
