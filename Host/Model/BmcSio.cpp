// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/BmcSio.h"

namespace model {

uint64_t BmcSio::Read (uint64_t offset, unsigned)
{
  if (offset == 0 || !open) {
    return 0xFF;
  }
  // The identity wins over whatever was written to 0x20; that value is kept only in registers and
  // writes.
  if (index_ == 0x20) {
    return identity;
  }
  auto it = registers.find (index_);
  return it == registers.end () ? 0xFF : it->second;
}

void BmcSio::Write (uint64_t offset, unsigned, uint64_t value)
{
  const auto byte = static_cast<uint8_t> (value);
  if (offset == 0) {
    if (!open) {
      // The two 0xA5 must be consecutive: A5 00 A5 leaves the count at 1 and the space closed.
      enterBytes_ = byte == 0xA5 ? enterBytes_ + 1 : 0;
      open        = enterBytes_ >= 2;
      return;
    }
    if (byte == 0xAA) {
      open        = false;
      enterBytes_ = 0;
      return;
    }
    // Once open, a further 0xA5 is an ordinary index.
    index_ = byte;
    return;
  }
  if (open) {
    writes.emplace_back (index_, byte);
    registers[index_] = byte;
  }
}

// identity and the writes record stay as they are.
void BmcSio::Reset ()
{
  registers.clear ();
  open        = false;
  enterBytes_ = 0;
  index_      = 0;
}

const char *BmcSio::GuestError (uint64_t, unsigned width, Dir) const
{
  return width == 1 ? nullptr : "BMC SIO ports take byte accesses only";
}

} // namespace model
