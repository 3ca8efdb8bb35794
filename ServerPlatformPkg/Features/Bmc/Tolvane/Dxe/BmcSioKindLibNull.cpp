/** @file
  BmcSioKindLib for boards whose BMC SIO has no handshake registers.
**/

#include <Library/BmcSioKindLib.h>

UINT32
EFIAPI
GetBmcSioKind (VOID)
{
  return 0;
}
