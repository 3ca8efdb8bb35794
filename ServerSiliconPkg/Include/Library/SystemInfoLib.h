/** @file
  The system-info interface that another DXE module publishes under
  gSystemInfoProtocolGuid.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SYSTEM_INFO_LIB_H_
#define SYSTEM_INFO_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

///
/// The interface, or NULL when it was not there at load.
///
extern VOID *mSystemInfo;

#ifdef __cplusplus
}
#endif

#endif
