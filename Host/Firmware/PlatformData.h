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

extern const EFI_GUID kZintraHostDataProtocolGuid;
extern const EFI_GUID kSystemInfoProtocolGuid;
extern const EFI_GUID kStaticPointerTableHobGuid;

struct HostDataPart {
  EFI_GUID hob;
  size_t   size;   // bytes the block takes from the HOB
  size_t   offset; // where they land in the block
};
extern const std::array<HostDataPart, 3> kHostDataParts;

struct SetupRow {
  const char16_t *name; // of the configuration set
  EFI_GUID        hob;
  size_t          size;
  size_t          offset; // in the setup data cache
};
extern const std::array<SetupRow, 11> kSetupRows;
constexpr size_t                      kSetupAreaSize = 30511;

// Recognisable bytes: every HOB gets its own seed.
std::vector<uint8_t> Pattern (uint8_t seed, size_t size);
constexpr uint8_t    HostDataSeed (size_t part)
{
  return static_cast<uint8_t> (0x10 + part);
}
constexpr uint8_t SetupSeed (size_t row)
{
  return static_cast<uint8_t> (0x40 + row);
}
constexpr uint8_t kStaticPointerTableSeed = 0x77;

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
