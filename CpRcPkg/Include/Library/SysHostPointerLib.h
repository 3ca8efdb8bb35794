/** @file
  The static pointer table that the earlier boot phase hands off in the HOB
  named gStaticPointerTableHobGuid.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SYS_HOST_POINTER_LIB_H_
#define SYS_HOST_POINTER_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

///
/// The table: the data of its HOB. NULL until the library's set-up step
/// finds the HOB.
///
extern VOID *mStaticPointerTable;

/**
  Stops the platform unless mStaticPointerTable is the data of a HOB named
  gStaticPointerTableHobGuid.

  Each failed check asserts and enters CpuDeadLoop; when a debugger releases
  the loop, the function returns without reading any further.
**/
VOID
EFIAPI
CheckStaticPointerTable (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
