// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/HobBuilder.h"

#include <cstring>

namespace fw {

// Collects the HOBs as one growing run of bytes and lays them out in aligned memory only when
// Data() is called. The hand-off HOB goes in first with its end address still zero, since that
// address is unknown until the final buffer exists. Guid, Raw and End each append and note where
// their HOB starts; HobAt adds that offset to the copy last handed over, so Data() has to run
// before it.
HobBuilder::HobBuilder ()
{
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType   = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof phit;
  phit.Version          = EFI_HOB_HANDOFF_TABLE_VERSION;
  Append (&phit, sizeof phit);
}

HobBuilder &HobBuilder::WithoutHandoff ()
{
  // The flag keeps a second call from erasing the HOBs that follow. Recorded offsets shift down
  // with the bytes.
  if (handoff_) {
    handoff_ = false;
    bytes_.erase (bytes_.begin (), bytes_.begin () + sizeof (EFI_HOB_HANDOFF_INFO_TABLE));
    for (size_t &offset : offsets_) {
      offset -= sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
    }
    // Before End() the offset is still 0, and subtracting would wrap.
    endOffset_ -= ended_ ? sizeof (EFI_HOB_HANDOFF_INFO_TABLE) : 0;
  }
  return *this;
}

HobBuilder &HobBuilder::MovedAsTheDxeCoreDoes (Moved moved)
{
  moved_ = moved;
  return *this;
}

void HobBuilder::Append (const void *data, size_t size)
{
  const auto *p = static_cast<const uint8_t *> (data);
  bytes_.insert (bytes_.end (), p, p + size);
}

HobBuilder &HobBuilder::Guid (const EFI_GUID &name, const std::vector<uint8_t> &data)
{
  // Rounds up to a multiple of 8: 13 data bytes become 16, giving a HobLength of 24 + 16 = 40.
  const size_t      padded = (data.size () + 7) & ~size_t{7};
  EFI_HOB_GUID_TYPE hob{};
  hob.Header.HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
  hob.Header.HobLength = static_cast<UINT16> (sizeof hob + padded);
  hob.Name             = name;
  offsets_.push_back (bytes_.size ());
  Append (&hob, sizeof hob);
  Append (data.data (), data.size ());
  bytes_.resize (bytes_.size () + padded - data.size (), 0);
  return *this;
}

HobBuilder &HobBuilder::Raw (uint16_t type, uint16_t length, const std::vector<uint8_t> &body)
{
  EFI_HOB_GENERIC_HEADER header{};
  header.HobType   = type;
  header.HobLength = length;
  offsets_.push_back (bytes_.size ());
  Append (&header, sizeof header);
  // Not padded, so an odd-sized body leaves the HOBs after it misaligned.
  Append (body.data (), body.size ());
  return *this;
}

HobBuilder &HobBuilder::End ()
{
  if (!ended_) {
    endOffset_ = bytes_.size ();
  }
  Raw (EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER));
  ended_ = true;
  return *this;
}

const void *HobBuilder::Data ()
{
  if (!ended_) {
    End ();
  }
  // 8-byte aligned copies: HOBs are read through typed pointers.
  const size_t words = (bytes_.size () + 7) / 8;
  // A move needs room for both copies: a 64-byte list takes 8 words, or 16 with the second copy at
  // byte 64.
  storage_.assign (moved_ == Moved::No ? words : 2 * words, 0);
  auto *const base  = reinterpret_cast<uint8_t *> (storage_.data ());
  uint8_t    *first = base;
  handed_           = base;
  if (moved_ == Moved::Up) {
    handed_ = base + 8 * words;
  } else if (moved_ == Moved::Down) {
    first = base + 8 * words;
  }
  std::memcpy (first, bytes_.data (), bytes_.size ());
  if (handoff_) {
    // Taken from the first copy, so after a move the handed-over list still names an end outside
    // itself.
    const EFI_PHYSICAL_ADDRESS end = reinterpret_cast<uintptr_t> (first + endOffset_);
    std::memcpy (first + offsetof (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof end);
  }
  std::memcpy (handed_, first, bytes_.size ());
  return handed_;
}

const uint8_t *HobBuilder::HobAt (size_t index)
{
  return handed_ + offsets_.at (index);
}

} // namespace fw
