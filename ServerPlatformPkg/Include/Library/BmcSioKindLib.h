/** @file
  Board hook naming the kind of BMC Super I/O on the board.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef BMC_SIO_KIND_LIB_H_
#define BMC_SIO_KIND_LIB_H_

#include <Base.h>

///
/// The board's BMC SIO has the BIOS-done handshake registers.
///
#define BMC_SIO_KIND_HANDSHAKE 16

#ifdef __cplusplus
extern "C" {
#endif

/**
  @return BMC_SIO_KIND_HANDSHAKE when the board's BMC SIO carries the
          handshake registers; any other value when it does not.
**/
UINT32
EFIAPI
GetBmcSioKind (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
