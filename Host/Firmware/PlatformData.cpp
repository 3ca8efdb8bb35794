// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/PlatformData.h"

#include <algorithm>

namespace fw {

const EFI_GUID kZintraHostDataProtocolGuid = {
    0x76C8DFCE, 0x9908, 0x4FC2, {0x98, 0x2F, 0x6C, 0x03, 0x02, 0xDC, 0x2F, 0x6C}};
const EFI_GUID kSystemInfoProtocolGuid = {
    0x83E72B1E, 0x6842, 0x407C, {0x96, 0xC3, 0x6B, 0xDE, 0xE8, 0x25, 0x50, 0x34}};
const EFI_GUID kStaticPointerTableHobGuid = {
    0xA6A8D25B, 0xFAB2, 0x411A, {0x98, 0x77, 0xFE, 0x9F, 0xE4, 0x07, 0xC7, 0xBA}};

const std::array<HostDataPart, 3> kHostDataParts = {{
    {{0x3C1526FF, 0xD33E, 0x4BA8, {0x97, 0x0D, 0x4B, 0x9F, 0x28, 0x92, 0x50, 0xA5}}, 590, 0},
    {{0x7080648F, 0x430E, 0x430C, {0xBC, 0x7A, 0x66, 0x25, 0xD4, 0x58, 0x3B, 0x74}}, 9179, 590},
    {{0xAC45D3D6, 0xA36E, 0x43A6, {0xAD, 0x17, 0x0A, 0x45, 0xBB, 0x47, 0xBE, 0xD6}}, 703, 9769},
}};

// One set a row: its name, then its HOB GUID, size and offset.
// clang-format off
const std::array<SetupRow, 11> kSetupRows = {{
    {u"GeneralSettings",
     {0xDD84017E, 0x7F52, 0x48F9, {0xB1, 0x6E, 0x50, 0xED, 0x9E, 0x0D, 0xBE, 0x27}}, 22247, 0},
    {u"ProcessorSharedSettings",
     {0x4402CA38, 0x808F, 0x4279, {0xBC, 0xEC, 0x5B, 0xAF, 0x8D, 0x59, 0x09, 0x2F}}, 184, 22247},
    {u"ProcessorLinkSettings",
     {0x2B9B22DE, 0x2AD4, 0x4ABC, {0x95, 0x7D, 0x5F, 0x18, 0xC5, 0x04, 0xA0, 0x5C}}, 371, 22431},
    {u"ProcessorIoSettings",
     {0x98CF19ED, 0x4109, 0x4681, {0xB7, 0x9D, 0x91, 0x96, 0x75, 0x7C, 0x78, 0x24}}, 1408, 22802},
    {u"MemorySettings",
     {0xA1047342, 0xBDBA, 0x4DAE, {0xA6, 0x7A, 0x40, 0x97, 0x9B, 0x65, 0xC7, 0xF8}}, 524, 24210},
    {u"PowerSettings",
     {0x07013588, 0xC789, 0x4E12, {0xA7, 0xC3, 0x88, 0xFA, 0xFA, 0xE7, 0x9F, 0x7C}}, 358, 24734},
    {u"ProcessorCoreSettings",
     {0x514EB965, 0xC629, 0x4762, {0x9A, 0xBD, 0x65, 0xF4, 0x8E, 0x54, 0x51, 0x10}}, 224, 25092},
    {u"ChipsetSettings",
     {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}}, 1826, 25316},
    {u"PlatformSettings",
     {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}}, 3082, 27142},
    {u"BmcSettings",
     {0xACD56900, 0xDEFC, 0x4127, {0xDE, 0x12, 0x32, 0xA0, 0xD2, 0x69, 0x46, 0x2F}}, 20, 30224},
    {u"SecuritySettings",
     {0x2B26358D, 0xF899, 0x41C4, {0x9B, 0xC2, 0x82, 0xA3, 0x38, 0xB9, 0x93, 0xD8}}, 267, 30244},
}};
// clang-format on

std::vector<uint8_t> Pattern (uint8_t seed, size_t size)
{
  std::vector<uint8_t> bytes (size);
  // Byte i is seed ^ (i * 7) ^ (i >> 8), built a run of 256 at a time so
  // that the inner loop vectorises: every boot builds some 70 KiB of these.
  for (size_t run = 0; run < size; run += 256) {
    const auto   high = static_cast<uint8_t> (seed ^ (run >> 8));
    const size_t end  = std::min (size, run + 256);
    for (size_t i = run; i < end; ++i) {
      bytes[i] = static_cast<uint8_t> (high ^ (i * 7));
    }
  }
  return bytes;
}

void AddHostDataHobs (HobBuilder &hobs)
{
  for (size_t i = 0; i < kHostDataParts.size (); ++i) {
    hobs.Guid (kHostDataParts[i].hob, Pattern (HostDataSeed (i), kHostDataParts[i].size));
  }
}

void AddStaticPointerTableHob (HobBuilder &hobs)
{
  hobs.Guid (kStaticPointerTableHobGuid, Pattern (kStaticPointerTableSeed, 256));
}

void AddSetupHobs (HobBuilder &hobs)
{
  for (size_t i = 0; i < kSetupRows.size (); ++i) {
    hobs.Guid (kSetupRows[i].hob, Pattern (SetupSeed (i), kSetupRows[i].size));
  }
}

void AddPlatformHobs (HobBuilder &hobs)
{
  AddHostDataHobs (hobs);
  AddStaticPointerTableHob (hobs);
  AddSetupHobs (hobs);
}

void SystemInfo::Install (Firmware &firmware)
{
  firmware.Install (&handle, kSystemInfoProtocolGuid, data.data ());
}

} // namespace fw
