/** @file
  Reads the CMOS bytes that the print level and the serial port take their
  settings from: the index goes to port 0x70, the byte comes from 0x71.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef CMOS_H_
#define CMOS_H_

#include <Library/IoLib.h>

enum class CmosPort : UINTN {
  Index = 0x70,
  Data  = 0x71,
};

/**
  Reads one CMOS byte.

  @param[in] Index  The byte's index.

  @return The byte.
**/
inline UINT8
CmosRead8 (
  IN UINT8  Index
  )
{
  IoWrite8 (static_cast<UINTN> (CmosPort::Index), Index);
  return IoRead8 (static_cast<UINTN> (CmosPort::Data));
}

#endif
