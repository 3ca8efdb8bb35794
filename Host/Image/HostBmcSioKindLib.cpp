// A board's own BmcSioKindLib, linked in place of the driver's instance:
// it answers whatever the board model says its BMC SIO is.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "HostImage.h"

#include <Library/BmcSioKindLib.h>

UINT32 EFIAPI GetBmcSioKind (VOID)
{
  return gHostImageHooks->BmcSioKind (gHostImageHooks->Context);
}
