/** @file
  The print level that filters the UARTs and the USB-serial adapter, and the
  debug mask protocol through which other modules read and change it.

  The level comes from a build-time preset, the earlier boot phase's level
  HOB or a build-time fallback word; failing those, from the "EFIDebug"
  variable at the first query that may read it, with CMOS filling a zero
  level.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DebugLibInternal.h"

extern "C" {
#include <Pi/PiHob.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugSystemTable.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Cmos.h>
#include <HobWalk.h>
}

namespace {

// Least significant byte first.
constexpr UINT8 kCmosLevelIndices[] = {0x7A, 0x7B, 0x7C, 0x7D};

constexpr UINT64 kFallbackValid = BIT63;

constexpr char16_t kLevelVariableName[] = u"EFIDebug";

static_assert (sizeof (char16_t) == sizeof (CHAR16), "UEFI strings are UCS-2");

VOID
SettleFromBootPhase (
  CONST EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (SystemTable->NumberOfTableEntries != 0) {
    // A level HOB too short to hold its level is passed over.
    CONST VOID *LevelHob =
        FindGuidHob (HobListOf (SystemTable), &gEfiGenericVariableGuid, sizeof (UINT32), nullptr);
    if (LevelHob != nullptr) {
      mPrintLevel        = ReadUnaligned32 (static_cast<CONST UINT32 *> (GuidHobData (LevelHob)));
      mPrintLevelSettled = TRUE;
    }

    return;
  }

  if ((mFallbackPrintLevel & kFallbackValid) != 0) {
    mPrintLevel        = static_cast<UINT32> (mFallbackPrintLevel);
    mPrintLevelSettled = TRUE;
  }
}

VOID
ReadLevelVariable (
  VOID
  )
{
  EFI_RUNTIME_SERVICES *RuntimeServices = mDebugSystemTable->RuntimeServices;

  // Without the variable service the variable may still come: ask again later.
  if (RuntimeServices == nullptr) {
    return;
  }

  UINT64     Data = 0;
  UINTN      Size = sizeof (Data);
  EFI_STATUS Status;

  Status = RuntimeServices->GetVariable (
      const_cast<CHAR16 *> (reinterpret_cast<CONST CHAR16 *> (kLevelVariableName)),
      &gEfiGenericVariableGuid, nullptr, &Size, &Data);
  // The variable store is not up yet; a later query reads again.
  if (Status == EFI_NOT_AVAILABLE_YET) {
    return;
  }

  // Any other answer is final, a missing or malformed variable included:
  // CMOS then fills a zero level.
  mPrintLevelSettled = TRUE;
  if (Status == EFI_SUCCESS) {
    mPrintLevel = static_cast<UINT32> (Data);
  }
}

UINT32
ReadCmosLevel (
  VOID
  )
{
  UINT32 Level = 0;

  for (UINTN Byte = 0; Byte < ARRAY_SIZE (kCmosLevelIndices); Byte++) {
    Level |= static_cast<UINT32> (CmosRead8 (kCmosLevelIndices[Byte])) << (8 * Byte);
  }

  return Level;
}

// The unsettled part of GetDebugPrintErrorLevel, kept out of it so that the
// settled answer, asked for every message, costs its two tests and nothing
// more: inlined, this part's register saves would be paid on every call
// wherever the compiler does not shrink-wrap them (clang). EFIAPI like its
// caller, which then reaches it with a jump.
__attribute__ ((noinline)) UINT32 EFIAPI LookUpPrintLevel (VOID);

UINT32
EFIAPI
LookUpPrintLevel (
  VOID
  )
{
  // The variable service may be called only up to TPL_CALLBACK.
  if (DebugLibCurrentTpl () > TPL_CALLBACK) {
    return mPrintLevel;
  }

  ReadLevelVariable ();

  if (mPrintLevel == 0) {
    mPrintLevel = ReadCmosLevel ();
  }

  return mPrintLevel;
}

EFI_STATUS
EFIAPI
GetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN OUT UINTN                *Level
  )
{
  if (Level == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *Level = mPrintLevel;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN UINTN                    Level
  )
{
  mPrintLevel = static_cast<UINT32> (Level);
  return EFI_SUCCESS;
}

} // namespace

extern "C" {

// Owned here: the print level's set-up step is the first to store it.
EFI_SYSTEM_TABLE *mDebugSystemTable = nullptr;

UINT64  mFallbackPrintLevel = 0;
UINT32  mPrintLevel         = 0;
BOOLEAN mPrintLevelSettled  = FALSE;

EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol = {
    EFI_DEBUG_MASK_REVISION,
    GetDebugMask,
    SetDebugMask,
};

} // extern "C"

EFI_TPL
EFIAPI
DebugLibCurrentTpl (
  VOID
  )
{
  if ((mDebugSystemTable == nullptr) || (mDebugSystemTable->BootServices == nullptr)) {
    return TPL_HIGH_LEVEL;
  }

  EFI_BOOT_SERVICES *const BootServices = mDebugSystemTable->BootServices;
  const EFI_TPL            Tpl          = BootServices->RaiseTPL (TPL_HIGH_LEVEL);

  BootServices->RestoreTPL (Tpl);
  return Tpl;
}

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  if (mDebugSystemTable == nullptr) {
    return PcdGet32 (PcdDebugPrintErrorLevel);
  }

  if (mPrintLevelSettled) {
    return mPrintLevel;
  }

  return LookUpPrintLevel ();
}

EFI_STATUS
EFIAPI
DebugPrintLevelConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  ASSERT (SystemTable != nullptr);
  if (SystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The serial port stores the same table and may run first: a query made
  // then must not have settled the level ahead of the sources below.
  mPrintLevel        = PcdGet32 (PcdDebugPrintErrorLevel);
  mPrintLevelSettled = mPrintLevel != 0;
  if (!mPrintLevelSettled) {
    SettleFromBootPhase (SystemTable);
  }

  // Stored before the install so that the level works without the protocol.
  mDebugSystemTable = SystemTable;

  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (SystemTable->BootServices != nullptr) {
    Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces (
        &ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskProtocol, nullptr);
  }

  // Settles the level now if the variable can already be read.
  GetDebugPrintErrorLevel ();

  return Status;
}

EFI_STATUS
EFIAPI
DebugPrintLevelDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if ((SystemTable == nullptr) || (SystemTable->BootServices == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces (
      ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskProtocol, nullptr);
}
