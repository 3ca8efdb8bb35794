/** @file
  A GUID HOB lookup that survives a malformed HOB list.

  DxeHobLib walks the list HOB by HOB on each HOB's own length: a HOB whose
  length is 0 (or shorter than its header) keeps it on the same HOB forever,
  and a missing list sends it to address 0. The earlier boot phase should
  never hand off such a list, but a driver must not hang on one: the list is
  checked first, and a malformed one holds no HOB at all.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef HOB_LIST_CHECK_H_
#define HOB_LIST_CHECK_H_

#include <PiDxe.h>
#include <Library/HobLib.h>

///
/// Far more HOBs than any hand-off carries; a longer walk means a corrupt list.
///
#define HOB_LIST_CHECK_MAX_HOBS 0x10000

/**
  @return The first GUID HOB named Guid, as GetFirstGuidHob finds it, or
          NULL when there is none or the list is missing or malformed.
**/
static inline VOID *GetFirstGuidHobChecked (IN CONST EFI_GUID *Guid)
{
  EFI_PEI_HOB_POINTERS Hob;
  UINTN                Count;

  Hob.Raw = (UINT8 *)GetHobList ();
  if (Hob.Raw == NULL) {
    return NULL;
  }

  for (Count = 0; Count < HOB_LIST_CHECK_MAX_HOBS; Count++) {
    if (Hob.Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return GetFirstGuidHob (Guid);
    }

    if (Hob.Header->HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }

    Hob.Raw += Hob.Header->HobLength;
  }

  return NULL;
}

#endif
