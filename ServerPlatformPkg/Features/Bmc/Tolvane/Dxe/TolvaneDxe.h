/** @file
  Tells the BMC that the core BIOS is done once the consoles are connected.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef TOLVANE_DXE_H_
#define TOLVANE_DXE_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Registers the BIOS-done handshake in the after-console event group.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
TolvaneDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#ifdef __cplusplus
}
#endif

#endif
