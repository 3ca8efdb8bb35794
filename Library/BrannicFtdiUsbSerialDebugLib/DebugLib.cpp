/** @file
  Front end of the module's debug library: formats each message once and
  routes it to the BMC memory log, both UARTs and the USB-serial adapter.
  Assertion lines go to the UARTs only.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DebugLibInternal.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <CNull.h>
#include <Library/DebugSystemTable.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>
}

namespace {

constexpr UINTN kMessageBufferSize = 256;

// The BMC log keeps errors, warnings and information even when the print
// level hides them from the consoles.
constexpr UINTN kBmcLogLevels = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO;

enum class DiagnosticPort : UINTN {
  Delay      = 0x84,
  Checkpoint = 0xCB0,
  DeadLoop   = DEBUG_LIB_DEAD_LOOP_PORT,
};

constexpr UINT8  kAssertCheckpoint   = 0xD2;
constexpr UINTN  kDeadLoopDelayReads = 200000;
constexpr UINT32 kDeadLoopSignature  = SIGNATURE_32 ('p', 'o', 'o', 'L');

static_assert (kDeadLoopSignature == DEBUG_LIB_DEAD_LOOP_SIGNATURE, "\"pooL\", low byte first");

BOOLEAN
EFIAPI
PropertyEnabled (
  UINT8  Bit
  )
{
  return (PcdGet8 (PcdDebugPropertyMask) & Bit) != 0;
}

// Each byte of a word, and its top bit.
constexpr UINT64 kWordLowBits  = 0x0101010101010101ULL;
constexpr UINT64 kWordHighBits = 0x8080808080808080ULL;

static_assert (kMessageBufferSize % sizeof (UINT64) == 0, "the buffer is whole words");

// The bytes before the first zero among the first Count of the message in
// Words. Eight bytes are tested at once: a word holds a zero byte exactly
// when (Word - kWordLowBits) & ~Word & kWordHighBits is not 0.
UINTN
EFIAPI
TextLength (
  CONST UINT64  *Words,
  UINTN         Count
  )
{
  CONST CHAR8 *const Bytes  = reinterpret_cast<CONST CHAR8 *> (Words);
  UINTN              Length = 0;

  for (; Length + sizeof (UINT64) <= Count; Length += sizeof (UINT64)) {
    const UINT64 Word = Words[Length / sizeof (UINT64)];
    if (((Word - kWordLowBits) & ~Word & kWordHighBits) != 0) {
      break;
    }
  }

  while ((Length < Count) && (Bytes[Length] != '\0')) {
    Length++;
  }

  return Length;
}

UINTN
EFIAPI
FormatMessage (
  CHAR8        *Buffer,
  CONST CHAR8  *Format,
  VA_LIST      VaListMarker,
  BASE_LIST    BaseListMarker
  )
{
  if (BaseListMarker != nullptr) {
    return AsciiBSPrint (Buffer, kMessageBufferSize, Format, BaseListMarker);
  }

  return AsciiVSPrint (Buffer, kMessageBufferSize, Format, VaListMarker);
}

VOID
EFIAPI
DebugPrintMarker (
  UINTN        ErrorLevel,
  CONST CHAR8  *Format,
  VA_LIST      VaListMarker,
  BASE_LIST    BaseListMarker
  )
{
  if (Format == C_NULL) {
    ASSERT (Format != C_NULL);
    // A resumed debugger must not send the formatter through NULL.
    return;
  }

  // Whole words, which the zero scan reads eight bytes at a time.
  UINT64       Words[kMessageBufferSize / sizeof (UINT64)];
  CHAR8 *const Buffer    = reinterpret_cast<CHAR8 *> (Words);
  BOOLEAN      Formatted = FALSE;
  // What the formatter wrote, the terminating zero excluded: the BMC log
  // takes all of it.
  UINTN Length = 0;

  if ((ErrorLevel & kBmcLogLevels) != 0) {
    Length = FormatMessage (Buffer, Format, VaListMarker, BaseListMarker);
    BmcLogWrite (Buffer, Length);
    Formatted = TRUE;
  }

  if ((ErrorLevel & static_cast<UINTN> (GetDebugPrintErrorLevel ())) == 0) {
    return;
  }

  if (!Formatted) {
    Length = FormatMessage (Buffer, Format, VaListMarker, BaseListMarker);
  }

  // A "%c" of 0 (or of 0x100) puts a zero inside the text: the consoles
  // take the text up to it. One scan within the count finds it, where
  // AsciiStrLen would walk it again with its own checks.
  const UINTN Text = TextLength (Words, Length);

  SerialPortWrite (reinterpret_cast<UINT8 *> (Buffer), Text);

  // The adapter's driver cannot be running before a console exists.
  if ((mDebugSystemTable == C_NULL) || (mDebugSystemTable->ConsoleOutHandle == C_NULL)) {
    return;
  }

  UsbSerialWrite (Buffer, Text);
}

} // namespace

extern "C" {

volatile UINTN mDeadLoopIndex = 0;

} // extern "C"

/**
  Formats a message once and sends it to the debug sinks its level selects.

  @param[in] ErrorLevel  The message's level (DEBUG_ERROR, DEBUG_INFO, ...).
  @param[in] Format      The format, with EDK II print directives.
  @param[in] ...         The values the format names.
**/
VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST Marker;

  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

/**
  DebugPrint with the values in a VA_LIST.

  @param[in] ErrorLevel    The message's level.
  @param[in] Format        The format, with EDK II print directives.
  @param[in] VaListMarker  The values the format names.
**/
VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  DebugPrintMarker (ErrorLevel, Format, VaListMarker, nullptr);
}

/**
  DebugPrint with the values in a BASE_LIST.

  @param[in] ErrorLevel      The message's level.
  @param[in] Format          The format, with EDK II print directives.
  @param[in] BaseListMarker  The values the format names.
**/
VOID
EFIAPI
DebugBPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN BASE_LIST    BaseListMarker
  )
{
  VA_LIST Unused;

  // Never read: a non-NULL BASE_LIST selects the other formatter.
  ZeroMem (&Unused, sizeof (Unused));
  DebugPrintMarker (ErrorLevel, Format, Unused, BaseListMarker);
}

/**
  Reports a failed assertion on the UARTs, marks the diagnostic port and
  stops at a breakpoint or in the dead loop, as the debug properties say.

  @param[in] FileName     The source file of the assertion.
  @param[in] LineNumber   Its line.
  @param[in] Description  The expression that failed.
**/
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  CHAR8 Buffer[kMessageBufferSize];

  const UINTN Length = AsciiSPrint (Buffer, sizeof (Buffer), "ASSERT [%a] %a(%d): %a\n",
                                    gEfiCallerBaseName, FileName, LineNumber, Description);
  // Only the UARTs: the other sinks may be what failed.
  SerialPortWrite (reinterpret_cast<UINT8 *> (Buffer), Length);

  IoWrite8 (static_cast<UINTN> (DiagnosticPort::Checkpoint), kAssertCheckpoint);

  if (PropertyEnabled (DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED)) {
    CpuBreakpoint ();
  } else if (PropertyEnabled (DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED)) {
    CpuDeadLoop ();
  }
}

/**
  Gives a slow log reader time to drain, marks the diagnostic ports and
  spins until a debugger sets mDeadLoopIndex.

  Lives with DebugPrint so that every image using this library pulls this
  definition in before BaseLib's would be needed.
**/
VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  // Gives a slow log reader time to drain before the platform looks hung.
  for (UINTN Read = 0; Read < kDeadLoopDelayReads; Read++) {
    IoRead8 (static_cast<UINTN> (DiagnosticPort::Delay));
  }

  IoWrite8 (static_cast<UINTN> (DiagnosticPort::Checkpoint), kAssertCheckpoint);
  IoWrite32 (static_cast<UINTN> (DiagnosticPort::DeadLoop), kDeadLoopSignature);

  mDeadLoopIndex = 0;
  while (mDeadLoopIndex == 0) {
  }
}

/**
  Fills a buffer with the debug clear-memory value.

  @param[out] Buffer  The buffer to fill.
  @param[in]  Length  Its size in bytes.

  @return Buffer, or NULL when Buffer is NULL.
**/
VOID *
EFIAPI
DebugClearMemory (
  OUT VOID  *Buffer,
  IN UINTN  Length
  )
{
  if (Buffer == nullptr) {
    return nullptr;
  }

  return SetMem (Buffer, Length, PcdGet8 (PcdDebugClearMemoryValue));
}

/**
  @retval TRUE   DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED is set in PcdDebugPropertyMask.
  @retval FALSE  It is not.
**/
BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return PropertyEnabled (DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED);
}

/**
  @retval TRUE   DEBUG_PROPERTY_DEBUG_PRINT_ENABLED is set in PcdDebugPropertyMask.
  @retval FALSE  It is not.
**/
BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return PropertyEnabled (DEBUG_PROPERTY_DEBUG_PRINT_ENABLED);
}

/**
  @retval TRUE   DEBUG_PROPERTY_DEBUG_CODE_ENABLED is set in PcdDebugPropertyMask.
  @retval FALSE  It is not.
**/
BOOLEAN
EFIAPI
DebugCodeEnabled (
  VOID
  )
{
  return PropertyEnabled (DEBUG_PROPERTY_DEBUG_CODE_ENABLED);
}

/**
  @retval TRUE   DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED is set in PcdDebugPropertyMask.
  @retval FALSE  It is not.
**/
BOOLEAN
EFIAPI
DebugClearMemoryEnabled (
  VOID
  )
{
  return PropertyEnabled (DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED);
}

/**
  @param[in] ErrorLevel  A message level.

  @retval TRUE   The build-time level PcdFixedDebugPrintErrorLevel has a bit
                 of ErrorLevel.
  @retval FALSE  It has none.
**/
BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  )
{
  return (ErrorLevel & static_cast<UINTN> (PcdGet32 (PcdFixedDebugPrintErrorLevel))) != 0;
}
