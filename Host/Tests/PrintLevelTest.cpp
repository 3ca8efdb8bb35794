// The print level: where it comes from, when it settles, and the debug mask
// protocol through which other modules read and change it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DebugRig.h"

#include <functional>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace debugbench;
using model::IoR8;
using model::IoW8;

// The value is 0x80000042: DEBUG_ERROR is 0x80000000, DEBUG_INFO 0x40 and DEBUG_WARN 0x02. Its
// lowest and highest bytes differ, so a level put together in the wrong byte order would not
// compare equal.
constexpr UINT32 kCmosLevel = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO;

TEST (PrintLevel, CmosSuppliesTheLevelLeastSignificantByteFirstAndItSettles)
{
  Rig b ({.cmosLevel = kCmosLevel});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  // Each byte takes an index write to port 0x70 and then a data read from port 0x71. Indexes 0x7A
  // to 0x7D give 0x42, 0x00, 0x00, 0x80, which make 0x80000042 with the lowest byte first.
  const std::vector<model::Access> lowToHigh = {
      IoW8 (0x70, 0x7A), IoR8 (0x71, 0x42), IoW8 (0x70, 0x7B), IoR8 (0x71, 0x00),
      IoW8 (0x70, 0x7C), IoR8 (0x71, 0x00), IoW8 (0x70, 0x7D), IoR8 (0x71, 0x80)};
  const std::vector<model::Access> cmos = b.CmosTrace ();
  // The eight accesses must be adjacent and in this order, but other CMOS accesses may come before
  // or after them.
  EXPECT_NE (std::search (cmos.begin (), cmos.end (), lowToHigh.begin (), lowToHigh.end ()),
             cmos.end ());
  EXPECT_EQ (b.m.LoadedImage ().Global<UINT32> ("mPrintLevel"), kCmosLevel);

  b.Mark ();
  // CMOS now holds a different level, so a query that went back to it would return DEBUG_VERBOSE
  // and leave port accesses in the trace that Mark () restarted.
  b.m.server.SetCmosPrintLevel (DEBUG_VERBOSE);
  EXPECT_EQ (b.Level (), kCmosLevel);
  EXPECT_TRUE (b.CmosTrace ().empty ()) << "a settled level is not looked up again";
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable"), 0u);
}

TEST (PrintLevel, ALevelHobSettlesTheLevelBeforeAnyLookup)
{
  Rig b ({.cmosLevel = kCmosLevel});
  // The first four bytes are 0x80000000, DEBUG_ERROR. The next four hold 0x40, which would read as
  // DEBUG_INFO if the upper half were mixed in, so the exact comparison below shows that the level
  // is the low 32 bits.
  b.m.hobs.Guid (kGenericVariableGuid, {0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (b.Level (), DEBUG_ERROR);
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable"), 0u);
  EXPECT_FALSE (b.ReadCmosLevel ());
}

struct HobCase : support::Case {
  std::function<void (fw::HobBuilder &)> build;
  std::optional<UINT32>                  level; // nullopt: no level from the list, CMOS supplies it
};

class LevelHobWalk : public testing::TestWithParam<HobCase> {};

// Runs the print level's set-up step once more, from the image's load-time
// state, over whatever the firmware now hands over: the level's own walk,
// seen without the platform data libraries' lookups.
EFI_STATUS SetUpAgain (Rig &b)
{
  // The tear-down has to come first, since it puts the level back to unsettled. Mark () follows it
  // so that the counts and traces the callers check cover the constructor's run alone.
  EXPECT_EQ (b.TearDown (), EFI_SUCCESS);
  b.Mark ();
  return b.Function<decltype (DebugPrintLevelConstructor)> ("DebugPrintLevelConstructor") (
      b.m.firmware.ImageHandle (), b.m.firmware.SystemTable ());
}

TEST_P (LevelHobWalk, TakesTheFirstWellFormedLevelHobPassingShortOnesAndStopsAtACorruptOne)
{
  const HobCase c = GetParam ();
  Rig           b ({.cmosLevel = kCmosLevel});
  b.Boot ();
  fw::HobBuilder list;
  c.build (list);
  b.m.firmware.SetHobList (list.Data ());

  EXPECT_EQ (SetUpAgain (b), EFI_SUCCESS);

  // A row without a level expects the whole fallback path: one variable read, which finds nothing,
  // and then CMOS. A row with a level, even 0, expects neither lookup.
  EXPECT_EQ (b.Level (), c.level.value_or (kCmosLevel));
  const bool fromHob = c.level.has_value ();
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable"), fromHob ? 0u : 1u);
  EXPECT_EQ (b.ReadCmosLevel (), !fromHob);
}

// The 16 name bytes let Raw () build HOBs whose stated length or type disagrees with their
// content, which Guid () is not used for here.
const std::vector<uint8_t> kName = GuidBytes (kGenericVariableGuid);

INSTANTIATE_TEST_SUITE_P (
    Lists, LevelHobWalk,
    testing::Values (
        HobCase{"AfterAnotherGuidHob",
                [] (fw::HobBuilder &h) {
                  // The first HOB has a level-sized payload under another name. Taking it would
                  // give DEBUG_VERBOSE, so the walk has to compare names and not just types.
                  h.Guid (kDebugMaskProtocolGuid, Le32 (DEBUG_VERBOSE))
                      .Guid (kGenericVariableGuid,
                             {0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00});
                },
                DEBUG_ERROR},
        HobCase{"FirstOfTwo",
                [] (fw::HobBuilder &h) {
                  // The levels are not merged and the later one does not win: either would give
                  // 0x42 or 0x40 in place of 0x02.
                  h.Guid (kGenericVariableGuid, Le32 (DEBUG_WARN))
                      .Guid (kGenericVariableGuid, Le32 (DEBUG_INFO));
                },
                DEBUG_WARN},
        HobCase{"ZeroLevelSettlesToo",
                [] (fw::HobBuilder &h) { h.Guid (kGenericVariableGuid, Le32 (0)); }, 0},
        HobCase{"NameInANonGuidHobIsNoLevelHob",
                [] (fw::HobBuilder &h) {
                  // The length is right for a level HOB: 8 bytes of header, 16 of name and 8 of
                  // data make 32. The type alone rules it out.
                  h.Raw (EFI_HOB_TYPE_MEMORY_ALLOCATION, 32, kName + Le32 (DEBUG_INFO) + Le32 (0));
                },
                std::nullopt},
        HobCase{"ZeroLengthHobEndsTheWalk",
                [] (fw::HobBuilder &h) {
                  // A length of 0 gives no step to the next HOB, so a walk that did not stop here
                  // would loop forever. The valid level behind it stays unreached and CMOS
                  // answers.
                  h.Raw (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0)
                      .Guid (kGenericVariableGuid, Le32 (DEBUG_INFO));
                },
                std::nullopt},
        HobCase{"HobReachingPastTheListsEnd",
                [] (fw::HobBuilder &h) {
                  // Name and level are both in place, but the header claims 0xFFF8 bytes, 65528,
                  // for 20 bytes of data. The length must be checked against the list's end before
                  // the content is believed.
                  h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF8, kName + Le32 (DEBUG_INFO));
                },
                std::nullopt},
        HobCase{"GuidHobShorterThanItsNameIsPassedOver",
                [] (fw::HobBuilder &h) {
                  // 16 bytes are the 8-byte header and 8 more, less than the 24 that header and
                  // name need. The length is still usable for stepping on, so the walk reaches the
                  // next HOB.
                  h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 16, std::vector<uint8_t> (8, 0))
                      .Guid (kGenericVariableGuid, Le32 (DEBUG_INFO));
                },
                DEBUG_INFO},
        HobCase{"NamedHobShorterThanItsLevelIsPassedOver",
                [] (fw::HobBuilder &h) {
                  // 24 bytes hold header and name and leave no room for the 4-byte level. Reading
                  // one anyway would take the start of the following HOB as the level.
                  h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 24, kName)
                      .Guid (kGenericVariableGuid, Le32 (DEBUG_WARN));
                },
                DEBUG_WARN},
        HobCase{"NamedHobShorterThanItsLevelAlone",
                [] (fw::HobBuilder &h) { h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 24, kName); },
                std::nullopt}),
    support::CaseName ());

struct TplCase : support::Case {
  EFI_TPL tpl;
  bool    looksUp;
};

class UnsettledQuery : public testing::TestWithParam<TplCase> {};

// UEFI allows variable services at TPL_CALLBACK and below. A query from a higher level therefore
// has to answer with the unsettled 0 and leave both the variable and CMOS alone.
TEST_P (UnsettledQuery, LooksTheLevelUpOnlyAtCallbackOrBelow)
{
  // The variable store is not up: the level stays unsettled, and with CMOS
  // blank it stays 0 through the boot.
  Rig b ({.cmosLevel = 0});
  b.m.firmware.getVariableStatus = EFI_NOT_AVAILABLE_YET;
  b.Boot ();
  // CMOS gets its level after the boot, so a non-zero answer can come only from a lookup made by
  // the query below.
  b.m.server.SetCmosPrintLevel (kCmosLevel);
  b.m.firmware.tpl = GetParam ().tpl;

  // One query, kept in a local: the store is still not up, so a second call would look the level
  // up again and spoil the count of 1.
  const UINT32 level = b.Level ();

  EXPECT_EQ (b.m.firmware.tpl, GetParam ().tpl);
  EXPECT_TRUE (b.m.firmware.violations.empty ()) << b.m.firmware.violations.front ();
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable"), GetParam ().looksUp ? 1u : 0u);
  EXPECT_EQ (b.ReadCmosLevel (), GetParam ().looksUp);
  EXPECT_EQ (level, GetParam ().looksUp ? kCmosLevel : 0u);
}

INSTANTIATE_TEST_SUITE_P (Tpls, UnsettledQuery,
                          testing::Values (TplCase{"Application", TPL_APPLICATION, true},
                                           TplCase{"Callback", TPL_CALLBACK, true},
                                           TplCase{"Notify", TPL_NOTIFY, false},
                                           TplCase{"HighLevel", TPL_HIGH_LEVEL, false}),
                          support::CaseName ());

struct VariableCase : support::Case {
  // Either the variable's bytes or the status every read answers.
  std::optional<std::vector<uint8_t>> data;
  std::optional<EFI_STATUS>           status;
  UINT32                              level;
  bool                                settles;
};

class LevelVariable : public testing::TestWithParam<VariableCase> {};

// A missing variable, an unusable one and a device error are final answers, and CMOS then settles
// the level. EFI_NOT_AVAILABLE_YET also yields the CMOS level but leaves the question open for the
// next query.
TEST_P (LevelVariable, TheReadsStatusDecidesWhetherTheLevelSettles)
{
  const VariableCase c = GetParam ();
  Rig                b ({.cmosLevel = kCmosLevel});
  if (c.data) {
    b.m.firmware.variables[{kLevelVariable, kGenericVariableGuid}] = {0, *c.data};
  }
  b.m.firmware.getVariableStatus = c.status;
  b.Boot ();

  EXPECT_EQ (b.Level (), c.level);
  // The count covers what follows Boot (), here the query just above, so that query has to stay
  // ahead of this check.
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable"), c.settles ? 0u : 1u)
      << "a later query reads the variable again only while unsettled";
}

// In the first row the low four bytes read 0x80000040, DEBUG_ERROR and DEBUG_INFO, and the upper
// four are dropped. A four-byte value is accepted as it is, while sixteen bytes are refused.
INSTANTIATE_TEST_SUITE_P (
    Outcomes, LevelVariable,
    testing::Values (
        VariableCase{"LowHalfOfTheValue",
                     {{0x40, 0x00, 0x00, 0x80, 0x01, 0x02, 0x03, 0x04}},
                     std::nullopt,
                     DEBUG_ERROR | DEBUG_INFO,
                     true},
        VariableCase{"ShortValue", {{0x02, 0x00, 0x00, 0x00}}, std::nullopt, DEBUG_WARN, true},
        VariableCase{
            "ZeroValueLeftToCmos", {std::vector<uint8_t> (8, 0)}, std::nullopt, kCmosLevel, true},
        VariableCase{
            "ValueTooLarge", {std::vector<uint8_t> (16, 0x40)}, std::nullopt, kCmosLevel, true},
        VariableCase{"NoVariable", std::nullopt, std::nullopt, kCmosLevel, true},
        VariableCase{"DeviceError", std::nullopt, EFI_DEVICE_ERROR, kCmosLevel, true},
        VariableCase{"StoreNotUpYet", std::nullopt, EFI_NOT_AVAILABLE_YET, kCmosLevel, false}),
    support::CaseName ());

struct PresetCase : support::Case {
  UINT32 preset;
  UINT32 level;
};

class Preset : public testing::TestWithParam<PresetCase> {};

TEST_P (Preset, AnswersBeforeSetUpAndANonZeroOneSettlesTheLevel)
{
  Rig                   b ({.cmosLevel = kCmosLevel});
  std::optional<UINT32> early;
  // The hook runs before the image's entry point. The empty call list and port trace show that an
  // early query answers from the preset without touching firmware or hardware.
  b.m.beforeEntry = [&] (host::Image &image) {
    image.Global<volatile UINT32> ("_gPcd_BinaryPatch_PcdDebugPrintErrorLevel") =
        GetParam ().preset;
    early = image.Function<decltype (GetDebugPrintErrorLevel)> ("GetDebugPrintErrorLevel") ();
    EXPECT_TRUE (b.m.firmware.calls.empty ());
    EXPECT_TRUE (b.m.board.trace.empty ());
  };

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  // `early` starts as nullopt, so this fails if the hook did not run, even in the row whose preset
  // is 0.
  EXPECT_EQ (early, GetParam ().preset);
  EXPECT_EQ (b.Level (), GetParam ().level);
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable") == 0, GetParam ().preset != 0);
}

INSTANTIATE_TEST_SUITE_P (Presets, Preset,
                          testing::Values (PresetCase{"Zero", 0, kCmosLevel},
                                           PresetCase{"ErrorVerbose", DEBUG_ERROR | DEBUG_VERBOSE,
                                                      DEBUG_ERROR | DEBUG_VERBOSE}),
                          support::CaseName ());

struct FallbackCase : support::Case {
  bool   tableEmpty;
  UINT64 word;
  UINT32 level;
};

class FallbackWord : public testing::TestWithParam<FallbackCase> {};

// In 0x8000000000400040 bit 63 marks the word valid and the low half, 0x00400040, is DEBUG_VERBOSE
// and DEBUG_INFO. Without that bit, or with entries in the table, the usual lookup runs.
TEST_P (FallbackWord, CountsOnlyWithAnEmptyConfigurationTableAndItsValidBit)
{
  const FallbackCase c = GetParam ();
  Rig                b ({.cmosLevel = kCmosLevel});
  b.Boot ();
  if (c.tableEmpty) {
    b.m.firmware.SetConfigurationTable ({});
  }
  b.m.LoadedImage ().Global<UINT64> ("mFallbackPrintLevel") = c.word;

  EXPECT_EQ (SetUpAgain (b), EFI_SUCCESS);

  EXPECT_EQ (b.Level (), c.level);
  // The word's level differs from kCmosLevel, so an expected kCmosLevel also means that the word
  // was ignored and the variable was read.
  EXPECT_EQ (b.m.firmware.CallCount ("GetVariable"), c.level == kCmosLevel ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P (
    Words, FallbackWord,
    testing::Values (FallbackCase{"Valid", true, 0x8000000000400040, DEBUG_VERBOSE | DEBUG_INFO},
                     FallbackCase{"NotMarkedValid", true, 0x0000000000400040, kCmosLevel},
                     FallbackCase{"TableNotEmpty", false, 0x8000000000400040, kCmosLevel}),
    support::CaseName ());

TEST (DebugMask, IsInstalledOnTheImageHandleAndReadsTheLevelWidenedWithZeros)
{
  Rig b ({.cmosLevel = kCmosLevel});
  b.Boot ();

  EFI_DEBUG_MASK_PROTOCOL *mask = b.DebugMask ();
  ASSERT_NE (mask, nullptr);
  EXPECT_EQ (mask->Revision, 0x00010000);
  // Starting from all ones exposes an upper half left unwritten. Bit 31 of the level is set, so
  // sign extension would show too, as 0xFFFFFFFF80000042.
  UINTN level = ~UINTN{0};
  EXPECT_EQ (mask->GetDebugMask (mask, &level), EFI_SUCCESS);
  EXPECT_EQ (level, UINTN{kCmosLevel});

  EXPECT_EQ (mask->GetDebugMask (mask, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (b.Level (), kCmosLevel);
}

TEST (DebugMask, SetTakesTheLow32BitsAndTheNewLevelFiltersTheConsoles)
{
  Rig b ({.cmosLevel = kCmosLevel});
  b.Boot ();
  EFI_DEBUG_MASK_PROTOCOL *mask = b.DebugMask ();
  ASSERT_NE (mask, nullptr);

  // Bit 32 is cut off and 0x40 remains, DEBUG_INFO. DEBUG_ERROR is no longer in the mask, so the
  // error line printed below must not reach COM1.
  EXPECT_EQ (mask->SetDebugMask (mask, 0x0000000100000040), EFI_SUCCESS);
  UINTN level = 0;
  mask->GetDebugMask (mask, &level);
  EXPECT_EQ (level, UINTN{DEBUG_INFO});

  b.Print (DEBUG_ERROR, "DIMM_A1 failed training\n");
  b.Print (DEBUG_INFO, "DIMM_B1 trained\n");
  EXPECT_EQ (b.Since ().com1, "DIMM_B1 trained\r\n");
}

TEST (DebugMask, ZeroSilencesTheConsolesButTheBmcLogKeepsLoggedLevels)
{
  Rig b ({.cmosLevel = 0xFFFFFFFF});
  b.Boot ();
  EFI_DEBUG_MASK_PROTOCOL *mask = b.DebugMask ();
  ASSERT_NE (mask, nullptr);

  mask->SetDebugMask (mask, 0);
  b.Print (DEBUG_ERROR, "E\n");
  b.Print (DEBUG_WARN, "W\n");
  b.Print (DEBUG_INFO, "I\n");
  b.Print (DEBUG_VERBOSE, "V\n");

  const Received got = b.Since ();
  // The BMC log does not follow the print level: errors, warnings and information arrive with the
  // mask at 0. Verbose output is missing although the level at boot had every bit set.
  EXPECT_EQ (got.bmc, "E\r\nW\r\nI\r\n");
  EXPECT_EQ (got.com1, "");
  EXPECT_EQ (got.com2, "");
  EXPECT_TRUE (got.usb.empty ());
  // 0 is also what an unsettled level reads as, so a level set to 0 must be remembered as settled,
  // or the prints above would have fetched it from CMOS again.
  EXPECT_FALSE (b.ReadCmosLevel ()) << "the level stays settled at 0";
}

TEST (DebugMask, TheTearDownStepUninstallsIt)
{
  Rig b;
  b.Boot ();

  EXPECT_EQ (b.TearDown (), EFI_SUCCESS);

  EXPECT_EQ (b.DebugMask (), nullptr);
  EXPECT_EQ (b.m.firmware.CallCount ("UninstallMultipleProtocolInterfaces"), 1u);
}

TEST (DebugMask, AFailedInstallIsReportedAndTheLevelStillWorks)
{
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.m.firmware.failNextInstall = EFI_OUT_OF_RESOURCES;

  EXPECT_EQ (b.m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (b.DebugMask (), nullptr);
  EXPECT_EQ (b.Level (), DEBUG_ERROR);
  // Reported before the UARTs are set up: only the BMC log has it.
  EXPECT_THAT (b.m.server.BmcLogText (),
               testing::StartsWith ("\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"));
  // The failed status check reached its breakpoint, yet Boot () above still returned success:
  // losing the protocol does not stop the module from loading.
  EXPECT_FALSE (b.m.breakpoints.empty ());
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
