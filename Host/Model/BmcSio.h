// The BMC's Super I/O on ports 0x2E (index) and 0x2F (data). Its
// configuration space opens after 0xA5 is written twice to the index port
// and closes on 0xAA. Register 0x20 reads the identity byte; the handshake
// registers 0x20 and 0x21 keep what is written to them.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include <map>
#include <utility>
#include <vector>

namespace model {

class BmcSio : public Device {
public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kDataPort  = 0x2F;

  explicit BmcSio (uint8_t identity) : identity (identity)
  {
    Reset ();
  }

  void Attach (Bus &io)
  {
    io.Attach (*this, kIndexPort, 2);
  }

  // Strapped: what register 0x20 reads, whatever a reset does.
  uint8_t identity;

  // Register state.
  std::map<uint8_t, uint8_t> registers;
  bool                       open = false;

  // Record: register writes made while the configuration space was open.
  std::vector<std::pair<uint8_t, uint8_t>> writes;

  uint64_t    Read (uint64_t offset, unsigned width) override;
  void        Write (uint64_t offset, unsigned width, uint64_t value) override;
  void        Reset () override;
  const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override;

private:
  unsigned enterBytes_ = 0;
  uint8_t  index_      = 0;
};

} // namespace model
