// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/HobBuilder.h"

#include <cstring>

namespace fw {

void HobBuilder::Append (const void *data, size_t size)
{
  const auto *p = static_cast<const uint8_t *> (data);
  bytes_.insert (bytes_.end (), p, p + size);
}

HobBuilder &HobBuilder::Guid (const EFI_GUID &name, const std::vector<uint8_t> &data)
{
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
  Append (body.data (), body.size ());
  return *this;
}

HobBuilder &HobBuilder::End ()
{
  Raw (EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER));
  ended_ = true;
  return *this;
}

const void *HobBuilder::Data ()
{
  if (!ended_) {
    End ();
  }
  // 8-byte aligned copy: HOBs are read through typed pointers.
  storage_.assign ((bytes_.size () + 7) / 8, 0);
  std::memcpy (storage_.data (), bytes_.data (), bytes_.size ());
  return storage_.data ();
}

const uint8_t *HobBuilder::HobAt (size_t index)
{
  return reinterpret_cast<const uint8_t *> (storage_.data ()) + offsets_.at (index);
}

} // namespace fw
