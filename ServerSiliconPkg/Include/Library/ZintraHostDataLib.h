/** @file
  The interconnect host data that the earlier boot phase hands off in three
  HOBs, gathered into one block below 4 GiB and shared by every module
  through gZintraHostDataProtocolGuid.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZINTRA_HOST_DATA_LIB_H_
#define ZINTRA_HOST_DATA_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

///
/// The published block, or NULL until the library's set-up step finds it.
///
extern VOID *mZintraHostData;

#ifdef __cplusplus
}
#endif

#endif
