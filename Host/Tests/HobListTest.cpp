// A hand-off the earlier boot phase got wrong: the platform data libraries
// must neither hang, crash nor read past the list on it, and a well-formed
// part of the list keeps its data whatever follows it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataRig.h"

#include <HobWalk.h>

#include <sys/mman.h>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace platformbench;

constexpr uint32_t kAllLevels = 0xFFFFFFFF;
using fw::kStaticPointerTableSize;

// What a boot left of the platform data, in terms that do not depend on
// where the list or the block lie.
struct Outcome {
  std::optional<EFI_STATUS> status;
  std::string               transcript;
  size_t                    breakpoints = 0;
  std::vector<uint8_t>      hostData; // the three slices; empty when unpublished
  // The table's bytes: every static pointer table HOB here carries its own.
  std::optional<std::vector<uint8_t>> staticPointerTable;
  std::vector<uint8_t>                setupArea;
  std::vector<ptrdiff_t>              setupSlots; // from the area's start; -1 for NULL
};

Outcome BootWith (const std::function<void (host::Machine &)> &handOff)
{
  host::Machine m ({.platformData = false});
  m.systemInfo.Install (m.firmware);
  m.server.SetCmosPrintLevel (kAllLevels);
  handOff (m);
  Outcome o;
  o.status      = m.Boot ();
  o.transcript  = Transcript (m);
  o.breakpoints = m.breakpoints.size ();
  if (void *block = HostData (m)) {
    o.hostData = Bytes (block, 0, kHostDataUsed);
  }
  if (void *table = m.LoadedImage ().Global<void *> ("mStaticPointerTable")) {
    o.staticPointerTable = Bytes (table, 0, kStaticPointerTableSize);
  }
  uint8_t *const area = SetupArea (m);
  o.setupArea         = Bytes (area, 0, fw::kSetupAreaSize);
  for (size_t i = 0; i <= fw::kSetupRows.size (); ++i) {
    void *slot = SetupSlots (m)[i];
    o.setupSlots.push_back (slot ? static_cast<uint8_t *> (slot) - area : -1);
  }
  return o;
}

void ExpectSameData (const Outcome &actual, const Outcome &expected)
{
  ASSERT_EQ (actual.status, expected.status) << "the boot did not finish alike";
  EXPECT_EQ (actual.transcript, expected.transcript);
  EXPECT_EQ (actual.breakpoints, expected.breakpoints);
  EXPECT_TRUE (actual.hostData == expected.hostData) << "published host data";
  EXPECT_TRUE (actual.staticPointerTable == expected.staticPointerTable) << "static pointer table";
  EXPECT_TRUE (actual.setupArea == expected.setupArea) << "setup cache";
  EXPECT_EQ (actual.setupSlots, expected.setupSlots);
}

std::vector<uint8_t> NameOf (const EFI_GUID &guid)
{
  const auto *p = reinterpret_cast<const uint8_t *> (&guid);
  return {p, p + sizeof guid};
}

// The fifteen platform HOBs, or all but setup row 9, whose lookup then walks
// the whole list.
void WellFormed (fw::HobBuilder &hobs, bool withoutRow9)
{
  fw::AddHostDataHobs (hobs);
  fw::AddStaticPointerTableHob (hobs);
  for (size_t row = 0; row < fw::kSetupRows.size (); ++row) {
    if (!(withoutRow9 && row == 9)) {
      hobs.Guid (fw::kSetupRows[row].hob,
                 fw::Pattern (fw::SetupSeed (row), fw::kSetupRows[row].size));
    }
  }
}

struct Tail : Case {
  std::function<void (fw::HobBuilder &)> add;
};

// Whether the well-formed list before the tail lacks setup row 9's HOB.
struct Row9 : Case {
  bool missing;
};

class MalformedTail : public testing::TestWithParam<std::tuple<Tail, Row9>> {};

// Whatever follows a well-formed list, its HOBs give the same host data,
// static pointer table and setup cache as without it, and no lookup reads
// past the list (AddressSanitizer watches the sanitized suite).
TEST_P (MalformedTail, LeavesTheDataOfTheWellFormedListBeforeIt)
{
  const auto   &tail   = std::get<0> (GetParam ());
  const auto   &row9   = std::get<1> (GetParam ());
  const Outcome clean  = BootWith ([&] (host::Machine &m) { WellFormed (m.hobs, row9.missing); });
  const Outcome tailed = BootWith ([&] (host::Machine &m) {
    WellFormed (m.hobs, row9.missing);
    tail.add (m.hobs);
  });

  ExpectSameData (tailed, clean);
  EXPECT_FALSE (clean.hostData.empty ());
}

const std::vector<uint8_t> kRow9Name = NameOf (fw::kSetupRows[9].hob);

INSTANTIATE_TEST_SUITE_P (
    Hobs, MalformedTail,
    testing::Combine (
        testing::Values (
            Tail{{"ZeroLengthHob"},
                 [] (fw::HobBuilder &h) { h.Raw (EFI_HOB_TYPE_MEMORY_POOL, 0, kRow9Name); }},
            Tail{{"HobShorterThanItsHeader"},
                 [] (fw::HobBuilder &h) { h.Raw (EFI_HOB_TYPE_MEMORY_POOL, 4, kRow9Name); }},
            // The end-of-list HOB follows at once: a name compared here runs
            // over it and past the list.
            Tail{{"GuidHobOfLength8"},
                 [] (fw::HobBuilder &h) { h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 8); }},
            Tail{{"GuidHobOfLength16"},
                 [] (fw::HobBuilder &h) {
                   h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 16, std::vector<uint8_t> (8, 0));
                 }},
            // Named as the missing set, with a length that reaches past the
            // end the hand-off HOB states: its data would come from past the list.
            Tail{{"GuidHobReachingPastTheListsEnd"},
                 [] (fw::HobBuilder &h) {
                   h.Raw (EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF8, kRow9Name);
                 }}),
        testing::Values (Row9{"WithSetRow9", false}, Row9{"WithoutSetRow9", true})),
    CaseName ());

// HOBs the walk cannot step over, each placed before a complete hand-off:
// only the HOBs before them count, so the list holds none.
struct Malformed : Case {
  uint16_t type;
  uint16_t length;
};

class MalformedHobList : public testing::TestWithParam<Malformed> {};

TEST_P (MalformedHobList, ReadsAsAListWithoutHobs)
{
  const Outcome empty = BootWith ([] (host::Machine &) {});
  const Outcome bad   = BootWith ([] (host::Machine &m) {
    m.hobs.Raw (GetParam ().type, GetParam ().length, std::vector<uint8_t> (24, 0));
    fw::AddPlatformHobs (m.hobs); // unreachable behind the bad HOB
  });

  ExpectSameData (bad, empty);
}

INSTANTIATE_TEST_SUITE_P (
    Hobs, MalformedHobList,
    testing::Values (Malformed{"GuidHobOfLengthZero", EFI_HOB_TYPE_GUID_EXTENSION, 0},
                     Malformed{"HobShorterThanItsHeader", EFI_HOB_TYPE_MEMORY_POOL, 4},
                     Malformed{"HobReachingPastTheListsEnd", EFI_HOB_TYPE_MEMORY_POOL, 0xFFF8}),
    CaseName ());

// GUID HOBs that can be stepped over but are too short to be looked at,
// one carrying a set's name in its first bytes: each is passed over.
class ShortGuidHob : public testing::TestWithParam<uint16_t> {};

TEST_P (ShortGuidHob, BeforeTheHandOffIsPassedOver)
{
  const uint16_t length = GetParam ();
  const Outcome  clean  = BootWith ([] (host::Machine &m) { fw::AddPlatformHobs (m.hobs); });
  const Outcome  shorty = BootWith ([&] (host::Machine &m) {
    std::vector<uint8_t> body = NameOf (fw::kSetupRows[0].hob);
    body.resize (length - 8u, 0);
    m.hobs.Raw (EFI_HOB_TYPE_GUID_EXTENSION, length, body);
    fw::AddPlatformHobs (m.hobs);
  });

  ExpectSameData (shorty, clean);
}

// Lengths in whole 8-byte units, as the boot phase builds them: the HOBs
// behind stay aligned.
INSTANTIATE_TEST_SUITE_P (Lengths, ShortGuidHob, testing::Values (8, 16), CaseName ());

TEST (HandOffWithoutItsEnd, IsWalkedToItsEndOfListHob)
{
  const Outcome clean = BootWith ([] (host::Machine &m) { fw::AddPlatformHobs (m.hobs); });
  const Outcome bare  = BootWith ([] (host::Machine &m) {
    m.hobs.WithoutHandoff ();
    fw::AddPlatformHobs (m.hobs);
  });

  ExpectSameData (bare, clean);
}

struct Handoff : Case {
  bool stated; // the hand-off HOB states the list's end
};

class LongList : public testing::TestWithParam<Handoff> {};

// More HOBs ahead of the platform data than a count of 0x10000 allows: a
// sound list, whose data the walk still finds.
TEST_P (LongList, SeventyThousandHobsBeforeThePlatformDataHideNoneOfIt)
{
  const auto handOff = [&] (fw::HobBuilder &hobs) {
    if (!GetParam ().stated) {
      hobs.WithoutHandoff ();
    }
  };
  const Outcome clean  = BootWith ([&] (host::Machine &m) {
    handOff (m.hobs);
    fw::AddPlatformHobs (m.hobs);
  });
  const Outcome behind = BootWith ([&] (host::Machine &m) {
    handOff (m.hobs);
    for (int i = 0; i < 70000; ++i) {
      m.hobs.Raw (EFI_HOB_TYPE_UNUSED, sizeof (EFI_HOB_GENERIC_HEADER));
    }
    fw::AddPlatformHobs (m.hobs);
  });

  ExpectSameData (behind, clean);
  EXPECT_FALSE (behind.hostData.empty ());
  EXPECT_NE (behind.staticPointerTable, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P (Hobs, LongList,
                          testing::Values (Handoff{"EndStated", true}, Handoff{"NoHandOff", false}),
                          CaseName ());

struct Move : Case {
  fw::HobBuilder::Moved moved;
};

class StaleEnd : public testing::TestWithParam<Move> {};

// EDK II's DXE core copies the list into pool and leaves the hand-off HOB
// stating the end of the first copy: before the list handed over, or far
// past it. Neither cuts it short.
TEST_P (StaleEnd, AListMovedAsTheDxeCoreMovesItKeepsItsData)
{
  const Outcome clean = BootWith ([] (host::Machine &m) { WellFormed (m.hobs, true); });
  const Outcome moved = BootWith ([] (host::Machine &m) {
    WellFormed (m.hobs, true);
    m.hobs.MovedAsTheDxeCoreDoes (GetParam ().moved);
  });

  ExpectSameData (moved, clean);
  EXPECT_FALSE (moved.hostData.empty ());
}

INSTANTIATE_TEST_SUITE_P (Hobs, StaleEnd,
                          testing::Values (Move{"FirstCopyBelow", fw::HobBuilder::Moved::Up},
                                           Move{"FirstCopyAbove", fw::HobBuilder::Moved::Down}),
                          CaseName ());

// A list that states no end and never ends: HOBs as long as a length can
// say, up to unreadable memory past the walk's bound, as wide as one step
// of the walk can go. Every lookup that finds nothing stops at the bound.
TEST (EndlessList, IsWalkedNoFurtherThanTheBound)
{
  constexpr size_t kBound = HOB_WALK_MAX_BYTES;
  constexpr size_t kGuard = 0x10000;
  auto *const      region = static_cast<uint8_t *> (
      mmap (nullptr, kBound + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE (region, MAP_FAILED);
  ASSERT_EQ (mprotect (region + kBound, kGuard, PROT_NONE), 0);

  // The platform data but setup row 9, whose lookup walks on to the bound.
  fw::HobBuilder front;
  front.WithoutHandoff ();
  WellFormed (front, true);
  const auto  *data = static_cast<const uint8_t *> (front.Data ());
  const size_t used = front.Size () - sizeof (EFI_HOB_GENERIC_HEADER); // no end-of-list HOB
  std::memcpy (region, data, used);
  for (size_t at = used; at + sizeof (EFI_HOB_GENERIC_HEADER) <= kBound; at += 0xFFF8) {
    EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_UNUSED, 0xFFF8, 0};
    std::memcpy (region + at, &header, sizeof header);
  }

  const Outcome clean   = BootWith ([] (host::Machine &m) {
    m.hobs.WithoutHandoff ();
    WellFormed (m.hobs, true);
  });
  const Outcome endless = BootWith ([&] (host::Machine &m) {
    m.beforeEntry = [&] (host::Image &) { m.firmware.SetHobList (region); };
  });
  munmap (region, kBound + kGuard);

  ExpectSameData (endless, clean);
  EXPECT_FALSE (endless.hostData.empty ());
}

TEST (MissingHobList, IsReportedOnceAndTheBootFinishes)
{
  const Outcome o = BootWith ([] (host::Machine &m) {
    m.firmware.SetConfigurationTable ({m.firmware.DefaultConfigurationTable ()[1]});
  });

  ASSERT_EQ (o.status, EFI_SUCCESS);
  const std::string report = "No HOB list: platform data left out\r\n";
  const size_t      first  = o.transcript.find (report);
  ASSERT_NE (first, std::string::npos) << o.transcript;
  EXPECT_EQ (o.transcript.find (report, first + 1), std::string::npos) << "reported once";
  EXPECT_EQ (o.transcript.find ("HobData"), std::string::npos) << "no missing set asserted";
  EXPECT_EQ (o.transcript.find ("GuidHob !="), std::string::npos) << "no missing part asserted";
  // EDK II's HOB library asserts twice in its own step; the host-data and
  // the static-pointer-table steps fail: nothing else stops.
  EXPECT_EQ (o.breakpoints, 4u) << o.transcript;
  EXPECT_TRUE (o.hostData.empty ());
  EXPECT_EQ (o.staticPointerTable, std::nullopt);
  EXPECT_TRUE (o.setupArea == std::vector<uint8_t> (fw::kSetupAreaSize, 0));
  for (size_t row = 0; row < fw::kSetupRows.size (); ++row) {
    EXPECT_EQ (o.setupSlots[row], static_cast<ptrdiff_t> (fw::kSetupRows[row].offset));
  }
  EXPECT_NE (o.transcript.find (kBiosDoneEvent), std::string::npos);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
