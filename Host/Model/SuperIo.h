// The Super I/O that holds the two legacy UARTs, on ports 0x4E (index) and
// 0x4F (data). Registers below 0x30 are global, 0x07 selecting the logical
// device; 0x30 and up belong to the selected device (0x30 activate, 0x60 and
// 0x61 the I/O base, 0x70 the IRQ). Logical device 3 is the UART meant for
// 0x3F8, logical device 2 the one for 0x2F8.
//
// This part comes out of reset with its configuration registers open, so
// index/data pairs reach them directly. Parts strapped to want an entry key
// are modelled by setting entryKey: configuration cycles then count only
// after that sequence on the index port, until exitKey closes them again.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace model {

class SuperIo : public Device {
public:
  static constexpr uint16_t kIndexPort  = 0x4E;
  static constexpr uint16_t kDataPort   = 0x4F;
  static constexpr uint8_t  kLdnSelect  = 0x07;
  static constexpr uint8_t  kActivate   = 0x30;
  static constexpr uint8_t  kBaseHigh   = 0x60;
  static constexpr uint8_t  kBaseLow    = 0x61;
  static constexpr uint8_t  kIrq        = 0x70;
  static constexpr uint8_t  kUartA      = 3; // 0x3F8
  static constexpr uint8_t  kUartB      = 2; // 0x2F8
  static constexpr uint8_t  kFirstLocal = 0x30;

  SuperIo ();

  void Attach (Bus &io)
  {
    io.Attach (*this, kIndexPort, 2);
  }

  // Register contents, for presetting what an earlier phase left and for
  // checking the result. Global registers ignore ldn.
  uint8_t Get (uint8_t ldn, uint8_t reg) const;
  void    Set (uint8_t ldn, uint8_t reg, uint8_t value);

  uint8_t SelectedDevice () const
  {
    return global_[kLdnSelect];
  }
  bool     Active (uint8_t ldn) const;
  uint16_t IoBase (uint8_t ldn) const;
  uint8_t  Irq (uint8_t ldn) const;

  // Strapped: a reset keeps them.
  std::vector<uint8_t> entryKey; // empty: always open
  uint8_t              exitKey = 0xAA;
  bool                 Open () const
  {
    return entryKey.empty () || unlocked_;
  }

  struct RegisterWrite {
    uint8_t ldn; // selected device at the time; meaningless for globals
    uint8_t reg;
    uint8_t value;
  };
  // Record: data-port writes made while open, in order (to a missing device too).
  std::vector<RegisterWrite> writes;

  // While logical device ldn is active with a non-zero base, device answers
  // [base, base + size) on bus. The SIO owns that device's windows on the
  // bus from now on.
  void Decode (uint8_t ldn, Bus &bus, Device &device, uint64_t size = 8);

  uint64_t Read (uint64_t offset, unsigned width) override;
  void     Write (uint64_t offset, unsigned width, uint64_t value) override;
  // Every register of every logical device at 0, configuration closed:
  // the UARTs decode nowhere until the firmware gives them a base.
  void        Reset () override;
  const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override;

private:
  struct Decoding {
    uint8_t                 ldn;
    Bus                    *bus;
    Device                 *device;
    uint64_t                size;
    std::optional<uint64_t> base;
  };

  uint8_t *Slot (uint8_t ldn, uint8_t reg);
  void     Refresh ();

  std::array<uint8_t, kFirstLocal>            global_{};
  std::map<uint8_t, std::array<uint8_t, 256>> devices_;
  std::vector<Decoding>                       decodings_;
  uint8_t                                     index_    = 0;
  size_t                                      keyMatch_ = 0;
  bool                                        unlocked_ = false;
};

} // namespace model
