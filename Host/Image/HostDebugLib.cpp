// DebugLib for host images whose firmware build links no debug output: it
// formats each report with BasePrintLib and hands the text to the board's
// test harness, and stops at a breakpoint on a failed assertion.

#include "HostImage.h"

extern "C" {
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
}

namespace {
constexpr UINTN kBufferSize = 256;
}

extern "C" {

VOID EFIAPI DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST VaListMarker)
{
  CHAR8 Buffer[kBufferSize];
  AsciiVSPrint (Buffer, sizeof Buffer, Format, VaListMarker);
  gHostImageHooks->DebugPrint (gHostImageHooks->Context, ErrorLevel, Buffer);
}

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

VOID EFIAPI DebugBPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN BASE_LIST BaseListMarker)
{
  CHAR8 Buffer[kBufferSize];
  AsciiBSPrint (Buffer, sizeof Buffer, Format, BaseListMarker);
  gHostImageHooks->DebugPrint (gHostImageHooks->Context, ErrorLevel, Buffer);
}

VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber,
                         IN CONST CHAR8 *Description)
{
  gHostImageHooks->DebugAssert (gHostImageHooks->Context, FileName, LineNumber, Description);
  CpuBreakpoint ();
}

VOID *EFIAPI DebugClearMemory (OUT VOID *Buffer, IN UINTN Length)
{
  return Buffer;
}

BOOLEAN EFIAPI DebugAssertEnabled (VOID)
{
  return TRUE;
}

BOOLEAN EFIAPI DebugPrintEnabled (VOID)
{
  return TRUE;
}

BOOLEAN EFIAPI DebugCodeEnabled (VOID)
{
  return TRUE;
}

BOOLEAN EFIAPI DebugClearMemoryEnabled (VOID)
{
  return FALSE;
}

BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel)
{
  return (ErrorLevel & 0xFFFFFFFFu) != 0;
}

} // extern "C"
