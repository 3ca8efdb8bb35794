// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/PlatformData.h"

#include <algorithm>

namespace fw {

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
  hobs.Guid (kStaticPointerTableHobGuid,
             Pattern (kStaticPointerTableSeed, kStaticPointerTableSize));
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
