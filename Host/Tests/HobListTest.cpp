// A hand-off the earlier boot phase got wrong: the platform data libraries
// must neither hang nor crash on it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Image/Loader.h"

namespace {

constexpr uint32_t kAllLevels = 0xFFFFFFFF;

struct Outcome {
  std::optional<EFI_STATUS> status;
  std::string               com1;
  size_t                    breakpoints;
  bool                      setupSlotsSet;
};

Outcome BootWith (const std::function<void (host::Machine &)> &handOff)
{
  host::Machine m ({.platformData = false});
  m.systemInfo.Install (m.firmware);
  m.server.SetCmosPrintLevel (kAllLevels);
  handOff (m);
  Outcome o{m.Boot (), m.Com1 (), m.breakpoints.size (), true};
  auto   *slots = static_cast<void **> (m.LoadedImage ().Symbol ("mSetupDataPointers"));
  for (size_t i = 0; i < 11; ++i) {
    o.setupSlotsSet = o.setupSlotsSet && slots[i] != nullptr;
  }
  return o;
}

// HOBs the walk cannot step over, each placed before a complete hand-off.
struct Malformed {
  const char *name;
  uint16_t    type;
  uint16_t    length;
};

class MalformedHobList : public testing::TestWithParam<Malformed> {};

TEST_P (MalformedHobList, ReadsAsAListWithoutHobs)
{
  const Outcome empty = BootWith ([] (host::Machine &) {});
  const Outcome bad   = BootWith ([] (host::Machine &m) {
    m.hobs.Raw (GetParam ().type, GetParam ().length, std::vector<uint8_t> (24, 0));
    fw::AddPlatformHobs (m.hobs); // unreachable behind the bad HOB
  });

  ASSERT_EQ (bad.status, EFI_SUCCESS) << "the boot did not finish";
  EXPECT_EQ (bad.com1, empty.com1);
  EXPECT_EQ (bad.breakpoints, empty.breakpoints);
  EXPECT_TRUE (bad.setupSlotsSet);
}

INSTANTIATE_TEST_SUITE_P (
    Hobs, MalformedHobList,
    testing::Values (Malformed{"GuidHobOfLengthZero", EFI_HOB_TYPE_GUID_EXTENSION, 0},
                     Malformed{"HobShorterThanItsHeader", EFI_HOB_TYPE_MEMORY_POOL, 4}),
    [] (const auto &info) { return std::string (info.param.name); });

TEST (MissingHobList, TheBootFinishesWithEveryLookupFailing)
{
  const Outcome o = BootWith ([] (host::Machine &m) {
    m.firmware.SetConfigurationTable ({m.firmware.DefaultConfigurationTable ()[1]});
  });

  ASSERT_EQ (o.status, EFI_SUCCESS);
  EXPECT_TRUE (o.setupSlotsSet);
  EXPECT_NE (o.com1.find ("Bios Done Event Success\r\n"), std::string::npos);
}

} // namespace
