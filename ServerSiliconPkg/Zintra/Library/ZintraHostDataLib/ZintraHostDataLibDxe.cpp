/** @file
  Gathers the interconnect host data, which the earlier boot phase hands off
  in three GUID HOBs, into one block and publishes it as a protocol
  interface. The first module to run this builds the block; every later one
  finds it and shares it.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <PiDxe.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <CNull.h>
#include <HobWalk.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/ZintraHostDataLib.h>
}

extern "C" {

VOID *mZintraHostData = nullptr;

} // extern "C"

namespace {

struct HostDataSlice {
  CONST EFI_GUID *HobGuid;
  UINTN           Offset;
  UINTN           Size;
};

// The slice sizes are the layout the block's readers expect; the HOBs' own
// lengths do not change them.
constexpr HostDataSlice kSlices[] = {
    {&gHostDataPart1HobGuid, 0, 590},
    {&gHostDataPart2HobGuid, 590, 9179},
    {&gHostDataPart3HobGuid, 9769, 703},
};

constexpr UINTN kSliceCount = sizeof (kSlices) / sizeof (kSlices[0]);

constexpr UINTN kBlockPages = 3;

// A runtime type keeps the block reserved past ExitBootServices; its readers
// look for it as code, not data.
constexpr EFI_MEMORY_TYPE kBlockMemoryType = EfiRuntimeServicesCode;

// The readers address the block with 32 bits.
constexpr EFI_PHYSICAL_ADDRESS kBlockAddressLimit = 0xFFFFFFFF;

constexpr BOOLEAN
SlicesFollowEachOther (
  VOID
  )
{
  UINTN Offset = 0;
  for (const HostDataSlice &Slice : kSlices) {
    if (Slice.Offset != Offset) {
      return FALSE;
    }

    Offset += Slice.Size;
  }

  return Offset == 10472 && Offset <= EFI_PAGES_TO_SIZE (kBlockPages);
}

static_assert (SlicesFollowEachOther (), "slices lie back to back in the first 10472 bytes");

} // namespace

/**
  Shares the host-data block another module published or builds it from
  its three HOBs and publishes it.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_SUCCESS    The block is published; mZintraHostData points at it.
  @retval EFI_NOT_FOUND  There is no HOB list or a HOB is missing.
  @return                The error of allocating or installing the block.
**/
extern "C"
EFI_STATUS
EFIAPI
ZintraHostDataLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS Status;

  Status = gBS->LocateProtocol (&gZintraHostDataProtocolGuid, C_NULL, &mZintraHostData);
  if (!EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  // Without a list there is nothing to look up; its absence is reported once.
  CONST VOID *const HobList = PlatformHobList ();
  if (HobList == C_NULL) {
    return EFI_NOT_FOUND;
  }

  CONST VOID *Data[kSliceCount];
  UINTN       DataSize[kSliceCount];
  BOOLEAN     AllFound = TRUE;

  for (UINTN Index = 0; Index < kSliceCount; Index++) {
    CONST VOID *GuidHob = FindGuidHob (HobList, kSlices[Index].HobGuid, 0, &DataSize[Index]);
    ASSERT (GuidHob != C_NULL);
    Data[Index] = (GuidHob != C_NULL) ? GuidHobData (GuidHob) : C_NULL;
    AllFound    = AllFound && (GuidHob != C_NULL);
  }

  // Past a released assertion: a block without all its parts is not
  // published, so nothing is allocated and no missing HOB is read.
  if (!AllFound) {
    return EFI_NOT_FOUND;
  }

  EFI_PHYSICAL_ADDRESS Address = kBlockAddressLimit;

  Status = gBS->AllocatePages (AllocateMaxAddress, kBlockMemoryType, kBlockPages, &Address);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    return Status;
  }

  UINT8 *const Block = reinterpret_cast<UINT8 *> (static_cast<UINTN> (Address));

  for (UINTN Index = 0; Index < kSliceCount; Index++) {
    // A HOB shorter than its slice gives what it holds; the rest of the
    // slice stays as allocated rather than taking bytes from past its end.
    CopyMem (Block + kSlices[Index].Offset, Data[Index],
             MIN (kSlices[Index].Size, DataSize[Index]));
  }

  EFI_HANDLE Handle = C_NULL;

  Status = gBS->InstallProtocolInterface (&Handle, &gZintraHostDataProtocolGuid,
                                          EFI_NATIVE_INTERFACE, Block);
  if (!EFI_ERROR (Status)) {
    gBS->LocateProtocol (&gZintraHostDataProtocolGuid, C_NULL, &mZintraHostData);
    return EFI_SUCCESS;
  }

  // The install's error is what the caller hears: a release that succeeds
  // must not make an unpublished block look published.
  const EFI_STATUS InstallStatus = Status;

  Status = gBS->FreePages (Address, kBlockPages);
  ASSERT_EFI_ERROR (Status);
  return InstallStatus;
}
