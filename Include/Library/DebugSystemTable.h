/** @file
  The system table handed to the module's debug output and serial port.

  Their set-up steps run before the service-table pointers (gST, gBS) are
  set, so they keep the table they were given here and work from it.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef DEBUG_SYSTEM_TABLE_H_
#define DEBUG_SYSTEM_TABLE_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

///
/// Defined by the debug library, whose print-level step runs first and
/// stores it; the serial console's step stores the same table again.
///
extern EFI_SYSTEM_TABLE *mDebugSystemTable;

#ifdef __cplusplus
}
#endif

#endif
