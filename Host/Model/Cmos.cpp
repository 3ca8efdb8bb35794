// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/Cmos.h"

namespace model {

uint64_t Cmos::Read (uint64_t offset, unsigned)
{
  // The index port is write-only.
  return offset == 0 ? 0xFF : bytes[index];
}

void Cmos::Write (uint64_t offset, unsigned, uint64_t value)
{
  const auto byte = static_cast<uint8_t> (value);
  if (offset == 0) {
    index = byte;
  } else {
    bytes[index] = byte;
  }
}

void Cmos::Reset ()
{
  index = 0;
}

const char *Cmos::GuestError (uint64_t, unsigned width, Dir) const
{
  return width == 1 ? nullptr : "CMOS ports take byte accesses only";
}

} // namespace model
