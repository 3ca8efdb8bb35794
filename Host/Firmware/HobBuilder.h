// Builds a HOB list as the earlier boot phase hands it off: the hand-off
// HOB, whose EfiEndOfHobList gives the end-of-list HOB's address, then a
// sequence of 8-byte aligned HOBs ending in an end-of-list HOB. Malformed
// lists (zero length, truncated GUID HOBs, lengths past the end) can be
// built on purpose.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <PiDxe.h>
}

namespace fw {

class HobBuilder {
public:
  HobBuilder ();

  // A GUID extension HOB with the given data (padded to 8 bytes).
  HobBuilder &Guid (const EFI_GUID &name, const std::vector<uint8_t> &data);
  // A HOB of any type whose 16-bit length field says `length`, followed by
  // `body` (which may be shorter or longer than the length claims).
  HobBuilder &Raw (uint16_t type, uint16_t length, const std::vector<uint8_t> &body = {});
  // Appends the end-of-list HOB; further HOBs may still follow it.
  HobBuilder &End ();

  // The list's bytes; stable until the builder changes. Ends the list first
  // if End() was never called.
  const void *Data ();
  size_t      Size () const
  {
    return bytes_.size ();
  }

  // Drops the hand-off HOB: a list that states no end.
  HobBuilder &WithoutHandoff ();

  // The list as EDK II's DXE core hands it on: copied, with the hand-off
  // HOB's EfiEndOfHobList left pointing into the first copy, which stays in
  // memory below (Up) or above (Down) the copy handed over.
  enum class Moved { No, Up, Down };
  HobBuilder &MovedAsTheDxeCoreDoes (Moved moved);

  // Address of the n-th HOB after the hand-off HOB (0-based), for tests that
  // check pointers.
  const uint8_t *HobAt (size_t index);

private:
  void Append (const void *data, size_t size);

  std::vector<uint8_t>  bytes_;
  std::vector<size_t>   offsets_;
  bool                  ended_     = false;
  bool                  handoff_   = true;
  size_t                endOffset_ = 0; // of the first end-of-list HOB
  Moved                 moved_     = Moved::No;
  std::vector<uint64_t> storage_;
  uint8_t              *handed_ = nullptr; // the copy Data() hands over
};

} // namespace fw
