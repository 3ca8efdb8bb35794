/** @file
  Caches, at load, the platform's setup configuration sets, which the
  earlier boot phase hands off as one GUID HOB a set, in the module's own
  memory, with a pointer to where each set starts.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <PiDxe.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <CNull.h>
#include <HobWalk.h>
#include <Library/SetupLib.h>
}

extern "C" {

UINT8 mSetupDataArea[SETUP_DATA_AREA_SIZE];
VOID *mSetupDataPointers[SETUP_DATA_SET_COUNT + 1];

} // extern "C"

namespace {

static_assert (sizeof (char16_t) == sizeof (CHAR16), "UEFI strings are UCS-2");

template <UINTN Length> struct SetupName {
  CHAR16 Text[Length];
};

// CHAR16 is not char16_t, and a reinterpret_cast would keep the table from
// being constant: the names are copied into CHAR16 arrays at compile time.
template <UINTN Length> constexpr SetupName<Length> Utf16 (const char16_t (&Text)[Length])
{
  SetupName<Length> Name{};
  for (UINTN Index = 0; Index < Length; Index++) {
    Name.Text[Index] = Text[Index];
  }

  return Name;
}

constexpr auto kGeneralSettingsName         = Utf16 (u"GeneralSettings");
constexpr auto kProcessorSharedSettingsName = Utf16 (u"ProcessorSharedSettings");
constexpr auto kProcessorLinkSettingsName   = Utf16 (u"ProcessorLinkSettings");
constexpr auto kProcessorIoSettingsName     = Utf16 (u"ProcessorIoSettings");
constexpr auto kMemorySettingsName          = Utf16 (u"MemorySettings");
constexpr auto kPowerSettingsName           = Utf16 (u"PowerSettings");
constexpr auto kProcessorCoreSettingsName   = Utf16 (u"ProcessorCoreSettings");
constexpr auto kChipsetSettingsName         = Utf16 (u"ChipsetSettings");
constexpr auto kPlatformSettingsName        = Utf16 (u"PlatformSettings");
constexpr auto kBmcSettingsName             = Utf16 (u"BmcSettings");
constexpr auto kSecuritySettingsName        = Utf16 (u"SecuritySettings");

// Where the sets' readers find each one in the area.
constexpr UINTN kSetOffsets[SETUP_DATA_SET_COUNT] = {
    0, 22247, 22431, 22802, 24210, 24734, 25092, 25316, 27142, 30224, 30244,
};

} // namespace

constexpr SETUP_DATA_TABLE_ENTRY mSetupDataTable[] = {
    {&gGeneralSettingsHobGuid, kGeneralSettingsName.Text, 22247},
    {&gProcessorSharedSettingsHobGuid, kProcessorSharedSettingsName.Text, 184},
    {&gProcessorLinkSettingsHobGuid, kProcessorLinkSettingsName.Text, 371},
    {&gProcessorIoSettingsHobGuid, kProcessorIoSettingsName.Text, 1408},
    {&gMemorySettingsHobGuid, kMemorySettingsName.Text, 524},
    {&gPowerSettingsHobGuid, kPowerSettingsName.Text, 358},
    {&gProcessorCoreSettingsHobGuid, kProcessorCoreSettingsName.Text, 224},
    {&gChipsetSettingsHobGuid, kChipsetSettingsName.Text, 1826},
    {&gPlatformSettingsHobGuid, kPlatformSettingsName.Text, 3082},
    {&gBmcSettingsHobGuid, kBmcSettingsName.Text, 20},
    {&gSecuritySettingsHobGuid, kSecuritySettingsName.Text, 267},
    {nullptr, nullptr, 0},
};

namespace {

constexpr BOOLEAN
SetsFollowEachOther (
  VOID
  )
{
  UINTN Offset = 0;
  for (UINTN Row = 0; Row < SETUP_DATA_SET_COUNT; Row++) {
    // (The GUID pointers are addresses of link-time objects, which not every
    // build treats as constants; the terminator is told by its zero size.)
    if ((mSetupDataTable[Row].Size == 0) || (kSetOffsets[Row] != Offset)) {
      return FALSE;
    }

    Offset += mSetupDataTable[Row].Size;
  }

  return Offset == SETUP_DATA_AREA_SIZE;
}

static_assert (SetsFollowEachOther (), "sets lie back to back and fill the area");
static_assert (mSetupDataTable[SETUP_DATA_SET_COUNT].Size == 0, "one terminating row");
static_assert (sizeof (mSetupDataTable) / sizeof (mSetupDataTable[0]) ==
                   sizeof (mSetupDataPointers) / sizeof (mSetupDataPointers[0]),
               "a slot for every row, the terminating one included");

} // namespace

/**
  Copies each setup set's HOB into its place in mSetupDataArea and points
  mSetupDataPointers at every set; a missing or short HOB leaves zeros.

  @retval RETURN_SUCCESS  Always: every set keeps its place.
**/
extern "C"
RETURN_STATUS
EFIAPI
DxeSetupLibConstructor (
  VOID
  )
{
  ZeroMem (mSetupDataArea, sizeof (mSetupDataArea));

  UINT8 *Cursor = mSetupDataArea;

  // Without a list every set stays zero; its absence is reported once, not
  // as one missing HOB per set.
  CONST VOID *const HobList = PlatformHobList ();

  for (UINTN Row = 0; mSetupDataTable[Row].Guid != C_NULL; Row++) {
    const SETUP_DATA_TABLE_ENTRY &Set = mSetupDataTable[Row];

    UINTN       DataSize = 0;
    CONST VOID *HobData  = FindGuidHob (HobList, Set.Guid, 0, &DataSize);
    if (HobList != C_NULL) {
      ASSERT (HobData != C_NULL);
    }

    if (HobData != C_NULL) {
      // A HOB shorter than its set gives what it holds; the rest of the set
      // stays zero rather than taking bytes from past its end.
      CopyMem (Cursor, GuidHobData (HobData), MIN (Set.Size, DataSize));
    }

    // Set even for a missing HOB: every set keeps its place, zeros or not.
    mSetupDataPointers[Row] = Cursor;
    Cursor += Set.Size;
  }

  return RETURN_SUCCESS;
}
