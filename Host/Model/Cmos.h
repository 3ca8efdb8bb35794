// CMOS RAM behind index port 0x70 and data port 0x71, all 256 bytes
// reachable through the one pair. The RAM is battery-backed: a reset leaves
// it as it was, only the index starts again at 0.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include <array>
#include <cstdint>

namespace model {

class Cmos : public Device {
public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort  = 0x71;

  Cmos ()
  {
    Reset ();
  }

  void Attach (Bus &io)
  {
    io.Attach (*this, kIndexPort, 2);
  }

  std::array<uint8_t, 256> bytes{};
  uint8_t                  index = 0;

  uint64_t    Read (uint64_t offset, unsigned width) override;
  void        Write (uint64_t offset, unsigned width, uint64_t value) override;
  void        Reset () override;
  const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override;
};

} // namespace model
