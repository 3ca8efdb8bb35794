/** @file
  Keeps the static pointer table, the data of the HOB that the earlier boot
  phase names gStaticPointerTableHobGuid, in a module global, and stops the
  platform when the HOB around that address is not the table's.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <PiDxe.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <CNull.h>
#include <HobWalk.h>
#include <Library/SysHostPointerLib.h>
}

extern "C" {

VOID *mStaticPointerTable = nullptr;

} // extern "C"

namespace {

constexpr UINTN kGuidHobDataOffset = sizeof (EFI_HOB_GUID_TYPE);

static_assert (kGuidHobDataOffset == 24, "GUID HOB data follows header and name");

} // namespace

// Each check stops the platform. A debugger that releases a dead loop lands
// on a return, never on a read through the pointer that failed.
VOID
EFIAPI
CheckStaticPointerTable (
  VOID
  )
{
  if (mStaticPointerTable == C_NULL) {
    ASSERT (mStaticPointerTable != C_NULL);
    CpuDeadLoop ();
    return;
  }

  // Integer arithmetic: a table closer to 0 than a HOB header has no HOB in
  // front of it, and a pointer must not wrap to find one.
  const UINTN TableAddress = reinterpret_cast<UINTN> (mStaticPointerTable);
  CONST VOID *StaticPointerTableHob =
      (TableAddress < kGuidHobDataOffset)
          ? C_NULL
          : reinterpret_cast<CONST VOID *> (TableAddress - kGuidHobDataOffset);

  if (StaticPointerTableHob == C_NULL) {
    ASSERT (StaticPointerTableHob != C_NULL);
    CpuDeadLoop ();
    return;
  }

  // Byte arithmetic: a HOB need not be aligned.
  const BOOLEAN DoesGuidMatch = CompareGuid (
      reinterpret_cast<CONST EFI_GUID *> (reinterpret_cast<CONST UINT8 *> (StaticPointerTableHob) +
                                          OFFSET_OF (EFI_HOB_GUID_TYPE, Name)),
      &gStaticPointerTableHobGuid);
  if (!DoesGuidMatch) {
    ASSERT (DoesGuidMatch);
    CpuDeadLoop ();
  }
}

/**
  Finds the static pointer table's HOB and keeps its data in
  mStaticPointerTable, unless an earlier call already did.

  @retval RETURN_SUCCESS    The table is kept (and checked).
  @retval RETURN_NOT_FOUND  There is no HOB list, or no HOB of the table.
**/
extern "C"
RETURN_STATUS
EFIAPI
SysHostPointerLibConstructor (
  VOID
  )
{
  if (mStaticPointerTable != C_NULL) {
    return RETURN_SUCCESS;
  }

  // Without a list there is nothing to look up; its absence is reported once.
  CONST VOID *const HobList = PlatformHobList ();
  if (HobList == C_NULL) {
    return RETURN_NOT_FOUND;
  }
  CONST VOID *HobPtr =
      FindGuidHob (HobList, &gStaticPointerTableHobGuid, 0, static_cast<UINTN *> (C_NULL));
  ASSERT (HobPtr != C_NULL);
  if (HobPtr == C_NULL) {
    return RETURN_NOT_FOUND;
  }

  mStaticPointerTable = const_cast<VOID *> (GuidHobData (HobPtr));
  CheckStaticPointerTable ();
  return RETURN_SUCCESS;
}
