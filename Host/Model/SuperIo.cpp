// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/SuperIo.h"

namespace model {

// Keeps the SIO's register file and makes the UARTs appear on the bus wherever those registers
// say. Port writes pass through the key check, then set the index or store through Slot; stores,
// Set and Reset all end in Refresh, which moves the attached devices to match. The two UART
// entries made here define which logical devices the guest can reach, and Reset zeroes them
// without removing them.
SuperIo::SuperIo ()
{
  devices_[kUartA] = {};
  devices_[kUartB] = {};
  Reset ();
}

void SuperIo::Reset ()
{
  global_ = {};
  for (auto &[ldn, registers] : devices_) {
    registers = {};
  }
  index_    = 0;
  keyMatch_ = 0;
  unlocked_ = false;
  Refresh ();
}

const char *SuperIo::GuestError (uint64_t offset, unsigned width, Dir) const
{
  if (width != 1) {
    return "SIO ports take byte accesses only";
  }
  if (offset == 1 && Open () && index_ >= kFirstLocal && !devices_.contains (SelectedDevice ())) {
    return "SIO register of a logical device the part does not have";
  }
  return nullptr;
}

// Null for a local register of an absent device. It uses find because operator[] would create the
// device on a guest's stray write.
uint8_t *SuperIo::Slot (uint8_t ldn, uint8_t reg)
{
  if (reg < kFirstLocal) {
    return &global_[reg];
  }
  auto it = devices_.find (ldn);
  return it == devices_.end () ? nullptr : &it->second[reg];
}

uint8_t SuperIo::Get (uint8_t ldn, uint8_t reg) const
{
  if (reg < kFirstLocal) {
    return global_[reg];
  }
  auto it = devices_.find (ldn);
  return it == devices_.end () ? 0xFF : it->second[reg];
}

void SuperIo::Set (uint8_t ldn, uint8_t reg, uint8_t value)
{
  if (reg >= kFirstLocal) {
    devices_[ldn][reg] = value;
  } else {
    global_[reg] = value;
  }
  Refresh ();
}

bool SuperIo::Active (uint8_t ldn) const
{
  return (Get (ldn, kActivate) & 0x01) != 0;
}

uint16_t SuperIo::IoBase (uint8_t ldn) const
{
  // 0x03 in the high register and 0xF8 in the low one give 0x3F8.
  return static_cast<uint16_t> (Get (ldn, kBaseHigh) << 8 | Get (ldn, kBaseLow));
}

uint8_t SuperIo::Irq (uint8_t ldn) const
{
  return Get (ldn, kIrq);
}

void SuperIo::Decode (uint8_t ldn, Bus &bus, Device &device, uint64_t size)
{
  // Drops any window the device already had; Refresh then attaches it at once if the registers are
  // already programmed.
  bus.Detach (device);
  decodings_.push_back ({ldn, &bus, &device, size, std::nullopt});
  Refresh ();
}

void SuperIo::Refresh ()
{
  for (Decoding &d : decodings_) {
    std::optional<uint64_t> want;
    if (Active (d.ldn) && IoBase (d.ldn) != 0) {
      want = IoBase (d.ldn);
    }
    // Also true when both are empty, so a device that stays inactive is left alone.
    if (want == d.base) {
      continue;
    }
    d.bus->Detach (*d.device);
    if (want) {
      d.bus->Attach (*d.device, *want, d.size);
    }
    d.base = want;
  }
}

uint64_t SuperIo::Read (uint64_t offset, unsigned)
{
  if (!Open ()) {
    return 0xFF;
  }
  if (offset == 0) {
    return index_;
  }
  return Get (SelectedDevice (), index_);
}

void SuperIo::Write (uint64_t offset, unsigned, uint64_t value)
{
  const auto byte = static_cast<uint8_t> (value);
  if (offset == 0) {
    if (!Open ()) {
      // A wrong byte may itself begin a new attempt: with key 0x87, 0x01 the bytes 0x87, 0x87,
      // 0x01 still unlock.
      keyMatch_ = byte == entryKey[keyMatch_] ? keyMatch_ + 1 : (byte == entryKey[0] ? 1 : 0);
      if (keyMatch_ == entryKey.size ()) {
        unlocked_ = true;
        keyMatch_ = 0;
      }
      return;
    }
    // With no entry key, the exit value is an ordinary register index.
    if (!entryKey.empty () && byte == exitKey) {
      unlocked_ = false;
      return;
    }
    index_ = byte;
    return;
  }
  if (!Open ()) {
    return;
  }
  // Read before the store, because a write to register 0x07 changes the selection.
  const uint8_t ldn = SelectedDevice ();
  writes.push_back ({ldn, index_, byte});
  if (uint8_t *slot = Slot (ldn, index_)) {
    *slot = byte;
    Refresh ();
  }
}

} // namespace model
