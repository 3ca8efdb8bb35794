// What the earlier boot phase hands the driver's platform data libraries:
// the three host-data HOBs, the static pointer table HOB and the eleven
// setup HOBs, with contents a test can recognise; and the system-info
// interface another DXE module publishes.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Firmware/Firmware.h"
#include "Firmware/HobBuilder.h"

#include <array>
#include <cstdint>
#include <vector>

namespace fw {

// A GUID HOB the earlier boot phase hands off: how many bytes its reader
// takes, where they land in what the reader builds, and the seed of its
// recognisable contents.
struct HandOffHob {
  EFI_GUID hob;
  size_t   size;
  size_t   offset;
  uint8_t  seed;
};
using HostDataPart = HandOffHob;

struct SetupRow : HandOffHob {
  const char16_t *name; // of the configuration set
};

} // namespace fw

// The values, from Host/Firmware/PlatformData.json (which the virtual
// server's tools read too), never from the firmware's own tables.
#include "PlatformDataTables.h"

namespace fw {

constexpr size_t kHostDataBlockSize = kHostDataBlockPages * EFI_PAGE_SIZE;
// Where the last slice ends: the rest of the block is not the slices'.
constexpr size_t kHostDataSize = kHostDataParts.back ().offset + kHostDataParts.back ().size;

inline constexpr const EFI_GUID &kStaticPointerTableHobGuid = kStaticPointerTable.hob;
constexpr size_t                 kStaticPointerTableSize    = kStaticPointerTable.size;
constexpr uint8_t                kStaticPointerTableSeed    = kStaticPointerTable.seed;

// Recognisable bytes: every HOB gets its own seed.
std::vector<uint8_t> Pattern (uint8_t seed, size_t size);
constexpr uint8_t    HostDataSeed (size_t part)
{
  return kHostDataParts[part].seed;
}
constexpr uint8_t SetupSeed (size_t row)
{
  return kSetupRows[row].seed;
}

void AddHostDataHobs (HobBuilder &hobs);
void AddStaticPointerTableHob (HobBuilder &hobs);
void AddSetupHobs (HobBuilder &hobs);
// All of the above, in that order.
void AddPlatformHobs (HobBuilder &hobs);

// The system-info interface: an opaque block the driver only locates.
class SystemInfo {
public:
  void Install (Firmware &firmware);

  std::array<uint8_t, 64> data{};
  EFI_HANDLE              handle = nullptr;
};

} // namespace fw
