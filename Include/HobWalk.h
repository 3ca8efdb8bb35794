/** @file
  One walk of the HOB list for every lookup of the module.

  The list comes from the earlier boot phase and is taken as found, so the
  walk trusts no length it has not checked:
  - a HOB that cannot be stepped over (shorter than its header, or reaching
    past the end of the list that the hand-off HOB states) ends the walk, and
    only the HOBs before it count;
  - a GUID HOB too short for its name, or for the data its reader needs, is
    skipped and the walk goes on;
  - nothing is read past a HOB's length or the list's end; of the
    end-of-list HOB only its type is read;
  - every HOB moves the walk on by at least its header, so a walk within a
    bounded span of bytes ends; however many HOBs the list holds, none is
    lost to a count.
  The end the hand-off HOB states is often not the list's: EDK II's DXE core
  moves the list into pool and leaves EfiEndOfHobList pointing into the old
  copy. Such an end lies before the list (and is ignored) or beyond it (a
  looser bound); the two copies never overlap, so it never cuts the list.
  EDK II's HOB library does none of this (a zero length keeps it on one HOB
  forever, a short GUID HOB has its name compared past its end).

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef HOB_WALK_H_
#define HOB_WALK_H_

#include <PiDxe.h>
#include <Guid/HobList.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

///
/// How far a list that states no end is walked. A hand-off list lives in the
/// earlier phase's memory and holds a few megabytes on the largest boards;
/// a walk this long is a corrupt list.
///
#define HOB_WALK_MAX_BYTES 0x10000000

/**
  Finds the HOB list among the configuration table's entries.

  @param[in]  SystemTable  The system table the module was handed.

  @return The HOB list, or NULL when the table has no entry for it.
**/
inline CONST VOID *
HobListOf (
  IN CONST EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if ((SystemTable == NULL) || (SystemTable->ConfigurationTable == NULL)) {
    return NULL;
  }

  for (UINTN Entry = 0; Entry < SystemTable->NumberOfTableEntries; Entry++) {
    CONST EFI_CONFIGURATION_TABLE *Table = &SystemTable->ConfigurationTable[Entry];
    if (CompareGuid (&Table->VendorGuid, &gEfiHobListGuid)) {
      return Table->VendorTable;
    }
  }

  return NULL;
}

/**
  The first byte past the list, as the hand-off HOB that opens it states:
  its end-of-list HOB's address plus that HOB's header. A list that does
  not open with a sound hand-off HOB, or states an end before its own
  next HOB, is bounded by HOB_WALK_MAX_BYTES instead.

  @param[in] HobList  The list.

  @return The first byte past the list, or the walk's bound.
**/
inline UINTN
HobListLimit (
  IN CONST UINT8  *HobList
  )
{
  CONST UINTN Start = (UINTN)HobList;
  CONST UINTN Unstated =
      (Start > MAX_ADDRESS - HOB_WALK_MAX_BYTES) ? MAX_ADDRESS : Start + HOB_WALK_MAX_BYTES;

  if (ReadUnaligned16 ((CONST UINT16 *)HobList) != EFI_HOB_TYPE_HANDOFF) {
    return Unstated;
  }

  CONST UINT16 Length =
      ReadUnaligned16 ((CONST UINT16 *)(HobList + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength)));
  if (Length < sizeof (EFI_HOB_HANDOFF_INFO_TABLE)) {
    return Unstated;
  }

  CONST UINT64 End = ReadUnaligned64 (
      (CONST UINT64 *)(HobList + OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)));
  if ((End < Start + Length) || (End > MAX_ADDRESS - sizeof (EFI_HOB_GENERIC_HEADER))) {
    return Unstated;
  }

  return (UINTN)End + sizeof (EFI_HOB_GENERIC_HEADER);
}

/**
  Finds a GUID HOB by name.

  @param[in]  HobList      The list to walk; NULL holds no HOB.
  @param[in]  Guid         The HOB's name.
  @param[in]  MinDataSize  The data the caller reads: a HOB of that name with
                           less is skipped.
  @param[out] DataSize     Optional: the bytes of data the HOB found holds.

  @return The start of the first GUID HOB named Guid with at least
          MinDataSize bytes of data that lies before any HOB the walk cannot
          step over, or NULL. HOBs need not be aligned: read it with
          GuidHobData and unaligned reads.
**/
inline CONST VOID *
FindGuidHob (
  IN CONST VOID      *HobList,
  IN CONST EFI_GUID  *Guid,
  IN UINTN           MinDataSize,
  OUT UINTN          *DataSize OPTIONAL
  )
{
  if (HobList == NULL) {
    return NULL;
  }

  // Integer positions: a length must not carry a pointer past the list.
  UINTN       Position = (UINTN)HobList;
  CONST UINTN Limit    = HobListLimit ((CONST UINT8 *)HobList);

  // Each step moves Position on by at least a header and never past Limit.
  for (;;) {
    if ((Position > Limit) || (Limit - Position < sizeof (EFI_HOB_GENERIC_HEADER))) {
      return NULL;
    }

    CONST UINT8 *Hob = (CONST UINT8 *)Position;
    CONST UINT16 Type =
        ReadUnaligned16 ((CONST UINT16 *)(Hob + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobType)));
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return NULL;
    }

    CONST UINT16 Length =
        ReadUnaligned16 ((CONST UINT16 *)(Hob + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength)));
    // Length 0 keeps the walk on this HOB; a length short of the header
    // moves it into the middle of this one; past the end it leaves the list.
    if ((Length < sizeof (EFI_HOB_GENERIC_HEADER)) || (Length > Limit - Position)) {
      return NULL;
    }

    if ((Type == EFI_HOB_TYPE_GUID_EXTENSION) && (Length >= sizeof (EFI_HOB_GUID_TYPE))) {
      CONST UINTN Size = Length - sizeof (EFI_HOB_GUID_TYPE);

      if ((Size >= MinDataSize) &&
          CompareGuid ((CONST EFI_GUID *)(Hob + OFFSET_OF (EFI_HOB_GUID_TYPE, Name)), Guid)) {
        if (DataSize != NULL) {
          *DataSize = Size;
        }

        return Hob;
      }
    }

    Position += Length;
  }
}

/**
  @param[in] GuidHob  A GUID HOB that FindGuidHob found.

  @return The data of GuidHob.
**/
inline CONST VOID *
GuidHobData (
  IN CONST VOID  *GuidHob
  )
{
  return (CONST UINT8 *)GuidHob + sizeof (EFI_HOB_GUID_TYPE);
}

/**
  The HOB list the platform data libraries read, from gST. Its absence is
  reported once for the whole module, not once per lookup.

  @return The HOB list, or NULL when the firmware handed over none.
**/
inline CONST VOID *
PlatformHobList (
  VOID
  )
{
  static BOOLEAN Reported = FALSE;
  CONST VOID    *HobList  = HobListOf (gST);

  if ((HobList == NULL) && !Reported) {
    Reported = TRUE;
    DEBUG ((DEBUG_ERROR, "No HOB list: platform data left out\n"));
  }

  return HobList;
}

#endif
