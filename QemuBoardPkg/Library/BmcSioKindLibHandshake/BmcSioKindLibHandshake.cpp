/** @file
  BmcSioKindLib for the virtual server, whose BMC SIO on 0x2E/0x2F carries the
  handshake registers.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/BmcSioKindLib.h>

/**
  @return BMC_SIO_KIND_HANDSHAKE: this board's BMC SIO has the handshake
          registers.
**/
UINT32
EFIAPI
GetBmcSioKind (
  VOID
  )
{
  return BMC_SIO_KIND_HANDSHAKE;
}
