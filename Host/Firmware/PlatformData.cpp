// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/PlatformData.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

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

namespace {

// The platform's HOB data, made once per process: every machine (one per
// boot, thousands a second in the fuzz targets) hands over the same bytes.
const std::vector<uint8_t> &SharedPattern (uint8_t seed, size_t size)
{
  static std::mutex                                                 lock;
  static std::map<std::pair<uint8_t, size_t>, std::vector<uint8_t>> made;
  const std::lock_guard<std::mutex>                                 held (lock);
  auto [at, fresh] = made.try_emplace ({seed, size});
  if (fresh) {
    at->second = Pattern (seed, size);
  }
  return at->second;
}

} // namespace

void AddHostDataHobs (HobBuilder &hobs)
{
  for (size_t i = 0; i < kHostDataParts.size (); ++i) {
    hobs.Guid (kHostDataParts[i].hob, SharedPattern (HostDataSeed (i), kHostDataParts[i].size));
  }
}

void AddStaticPointerTableHob (HobBuilder &hobs)
{
  hobs.Guid (kStaticPointerTableHobGuid,
             SharedPattern (kStaticPointerTableSeed, kStaticPointerTableSize));
}

void AddSetupHobs (HobBuilder &hobs)
{
  for (size_t i = 0; i < kSetupRows.size (); ++i) {
    hobs.Guid (kSetupRows[i].hob, SharedPattern (SetupSeed (i), kSetupRows[i].size));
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
