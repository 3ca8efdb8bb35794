/** @file
  BmcSioKindLib for boards whose BMC SIO has no handshake registers.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/BmcSioKindLib.h>

/**
  @return 0: the board's BMC SIO has no handshake registers.
**/
UINT32
EFIAPI
GetBmcSioKind (
  VOID
  )
{
  return 0;
}
