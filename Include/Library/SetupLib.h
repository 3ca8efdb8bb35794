/** @file
  A copy of the platform's setup configuration sets, which the earlier boot
  phase hands off as one GUID HOB a set, kept in the module's own memory.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SETUP_LIB_H_
#define SETUP_LIB_H_

#include <Uefi.h>

///
/// Number of configuration sets; the table has one more, terminating, row.
///
#define SETUP_DATA_SET_COUNT 11

///
/// Bytes of all the sets together.
///
#define SETUP_DATA_AREA_SIZE 30511

///
/// One configuration set.
///
typedef struct {
  ///
  /// Name of the GUID HOB that carries the set; NULL ends the table.
  ///
  CONST EFI_GUID *Guid;
  ///
  /// Name of the set.
  ///
  CONST CHAR16 *Name;
  ///
  /// Size of the set in bytes.
  ///
  UINTN Size;
} SETUP_DATA_TABLE_ENTRY;

#ifdef __cplusplus
extern "C" {
#endif

///
/// The sets, in the order they lie in mSetupDataArea, and a terminating row.
///
extern CONST SETUP_DATA_TABLE_ENTRY mSetupDataTable[SETUP_DATA_SET_COUNT + 1];

///
/// The copy of the sets, each starting where the one before ends. A set
/// whose HOB is missing is all zero.
///
extern UINT8 mSetupDataArea[SETUP_DATA_AREA_SIZE];

///
/// Where each set starts in mSetupDataArea; the last slot stays NULL.
///
extern VOID *mSetupDataPointers[SETUP_DATA_SET_COUNT + 1];

#ifdef __cplusplus
}
#endif

#endif
