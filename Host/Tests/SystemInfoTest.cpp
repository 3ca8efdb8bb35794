// The system-info interface, located at load, and the static pointer table,
// found in its HOB and checked against the HOB's name.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataRig.h"
#include "Tests/Support/DeadLoop.h"

#include <algorithm>
#include <sys/mman.h>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace platformbench;

// Boots the image on a modelled machine, then reads its globals by name to see what the set-up
// steps left in them. StaticPointerTable returns a reference into the loaded image, so a test can
// read the pointer or overwrite it and then run one of the image's own functions again. The serial
// transcript, the dead-loop count and the board's access trace show whether that function passed,
// asserted or stopped. Boot has to succeed before the globals mean anything.
void *&StaticPointerTable (host::Machine &m)
{
  return m.LoadedImage ().Global<void *> ("mStaticPointerTable");
}

TEST (SystemInfo, AnInterfaceInstalledBeforeTheLoadIsKept)
{
  NormalBoard m;

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (m.LoadedImage ().Global<void *> ("mSystemInfo"), m.systemInfo.data.data ());
  EXPECT_EQ (Transcript (m), kBiosDoneEvent);
}

TEST (SystemInfo, AnInterfaceInstalledAfterTheLoadIsNeverPickedUp)
{
  Board b ({.systemInfo = false});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);
  // Counted after the boot, so the comparison at the end sees just the lookups that the install or
  // the console signal would cause.
  const unsigned lookups = b.m.firmware.CallCount ("LocateProtocol");
  b.m.systemInfo.Install (b.m.firmware);
  b.m.SignalAfterConsole ();

  // The missing interface is reported twice, once under each name, and the boot still reaches its
  // done event.
  EXPECT_EQ (Transcript (b.m), EfiCheck ("Not Found", kSystemInfoLib) +
                                   EfiCheck ("Not Found", kStartUp) + kBiosDoneEvent +
                                   "No SIO registers found\r\n");
  EXPECT_EQ (b.m.LoadedImage ().Global<void *> ("mSystemInfo"), nullptr);
  EXPECT_EQ (b.m.firmware.CallCount ("LocateProtocol"), lookups) << "nothing looks again";
  EXPECT_EQ (b.m.firmware.events.size (), 1u) << "nothing waits for the install";
}

class StaticPointerTableHobs : public testing::TestWithParam<unsigned> {};

TEST_P (StaticPointerTableHobs, TheTableIsTheDataOfTheFirstHobOfItsName)
{
  Board b ({.staticPointerTables = GetParam ()});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  // The data starts 24 bytes into the HOB: an 8-byte generic header, then the 16-byte name. With
  // two HOBs the expected address still comes from entry 0, so the first one wins.
  EXPECT_EQ (StaticPointerTable (b.m), b.m.hobs.HobAt (b.staticPointerHobs[0]) + 24);
  EXPECT_EQ (Transcript (b.m), kBiosDoneEvent) << "the check passed";
  EXPECT_EQ (b.m.deadLoops, 0u);
}

INSTANTIATE_TEST_SUITE_P (Counts, StaticPointerTableHobs, testing::Values (1u, 2u), CaseName ());

TEST (StaticPointerTable, WithoutItsHobTheStepAssertsAndReturnsNotFound)
{
  Board b ({.staticPointerTables = 0});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  // The failed assertion prints and execution goes on: the step returns Not Found, its caller
  // reports that, and no dead loop is entered.
  EXPECT_EQ (Transcript (b.m), AssertLine (kHostPointerLib, "HobPtr != ((void *) 0)") +
                                   ReturnCheck ("Not Found", kStartUp) + kBiosDoneEvent);
  EXPECT_EQ (StaticPointerTable (b.m), nullptr);
  EXPECT_EQ (b.m.deadLoops, 0u);
}

TEST (StaticPointerTable, ASecondSetUpKeepsThePointerWithoutSearchingOrChecking)
{
  NormalBoard m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  void *const table = StaticPointerTable (m);
  ASSERT_NE (table, nullptr);
  const std::string bootText = m.Com1 ();
  // Renamed: a search would miss it and a check would stop on it.
  std::memset (static_cast<uint8_t *> (table) - sizeof (EFI_GUID), 0xEE, sizeof (EFI_GUID));

  // Starts as a failure, so a constructor that never ran cannot pass for one that returned
  // success.
  RETURN_STATUS status = RETURN_ABORTED;
  ASSERT_TRUE (
      m.Run ([&] { status = Function<ReturnStep> (m, "SysHostPointerLibConstructor") (); }));

  EXPECT_EQ (status, RETURN_SUCCESS);
  EXPECT_EQ (StaticPointerTable (m), table);
  EXPECT_EQ (m.Com1 (), bootText);
  EXPECT_EQ (m.deadLoops, 0u);
}

// A HOB header ending where readable memory ends, so any read through the
// table pointer itself faults.
class HobAtTheEdge {
public:
  // Maps two pages and makes the second unreadable. The 24-byte header fills the last bytes of the
  // first page, so the name can be read while the table's first byte cannot.
  explicit HobAtTheEdge (const EFI_GUID &name)
      : pages_ (static_cast<uint8_t *> (mmap (nullptr, 2 * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
  {
    mprotect (pages_ + EFI_PAGE_SIZE, EFI_PAGE_SIZE, PROT_NONE);
    auto *hob = reinterpret_cast<EFI_HOB_GUID_TYPE *> (Table () - sizeof (EFI_HOB_GUID_TYPE));
    hob->Header.HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
    // The length claims a whole table behind the header, as a real HOB would, although none of it
    // can be read here.
    hob->Header.HobLength = sizeof (EFI_HOB_GUID_TYPE) + fw::kStaticPointerTableSize;
    hob->Name             = name;
  }
  ~HobAtTheEdge ()
  {
    munmap (pages_, 2 * EFI_PAGE_SIZE);
  }
  HobAtTheEdge (const HobAtTheEdge &)            = delete;
  HobAtTheEdge &operator= (const HobAtTheEdge &) = delete;

  // Fine to store, compare or subtract from; reading even one byte at this address faults.
  uint8_t *Table () const
  {
    return pages_ + EFI_PAGE_SIZE;
  }

private:
  // Owned: the destructor unmaps both pages, which is why copying is deleted.
  uint8_t *pages_;
};

// The table's name but for its last byte.
constexpr EFI_GUID kOtherName = [] {
  EFI_GUID name = fw::kStaticPointerTableHobGuid;
  // One flipped bit in the sixteenth byte: a comparison that stopped after fifteen bytes would
  // take this name for the right one.
  name.Data4[7] ^= 0x01;
  return name;
}();

TEST (StaticPointerTable, TheCheckReadsOnlyTheNameInFrontOfTheTable)
{
  NormalBoard m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  const std::string bootText = m.Com1 ();
  HobAtTheEdge      edge (fw::kStaticPointerTableHobGuid);
  // Replaces the pointer found at boot. The check may step back 24 bytes to the HOB and read its
  // name, but a read at the pointer itself would end the test.
  StaticPointerTable (m) = edge.Table ();

  ASSERT_TRUE (m.Run ([&] { Function<Check> (m, "CheckStaticPointerTable") (); }));

  EXPECT_EQ (m.Com1 (), bootText);
  EXPECT_EQ (m.deadLoops, 0u);
}

// The pointer comes from a function because the edge pages exist only once the test runs;
// expression is the text the failed assertion must print.
struct CheckCase : Case {
  std::function<void *(const HobAtTheEdge &)> table;
  const char                                 *expression;
};

// The numbers follow from the 24-byte header in front of the table: 24 - 24 puts the HOB at
// exactly 0, while 23 - 24 would be -1.
const CheckCase kCheckCases[] = {
    {{"NullPointer"},
     [] (const HobAtTheEdge &) -> void * { return nullptr; },
     "mStaticPointerTable != ((void *) 0)"},
    {{"HobAtAddressZero"},
     [] (const HobAtTheEdge &) { return reinterpret_cast<void *> (24); },
     "StaticPointerTableHob != ((void *) 0)"},
    // Closer to 0 than a HOB header: the HOB's start would wrap to the top
    // of the address space.
    {{"TableAtAddress1"},
     [] (const HobAtTheEdge &) { return reinterpret_cast<void *> (1); },
     "StaticPointerTableHob != ((void *) 0)"},
    {{"TableAtAddress23"},
     [] (const HobAtTheEdge &) { return reinterpret_cast<void *> (23); },
     "StaticPointerTableHob != ((void *) 0)"},
    {{"OtherName"},
     [] (const HobAtTheEdge &edge) -> void * { return edge.Table (); },
     "DoesGuidMatch"},
};

// Each case once with a watchdog ending the dead loop, once with a debugger
// releasing it.
struct Release : Case {
  bool released;
};

class CheckStaticPointerTable : public testing::TestWithParam<std::tuple<CheckCase, Release>> {};

TEST_P (CheckStaticPointerTable, AssertsThenStopsAndOnceReleasedReadsNothingThroughThePointer)
{
  const auto [c, release] = GetParam ();
  NormalBoard m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  const std::string bootText = Transcript (m);
  // Carries the wrong name, and its table is unreadable, so in the OtherName case a released check
  // that went on to use the pointer would fault.
  HobAtTheEdge      edge (kOtherName);
  StaticPointerTable (m) = c.table (edge);
  m.releaseDeadLoops     = release.released;
  // Drops the boot's accesses, so the signal found below can only come from this check.
  m.board.ClearTrace ();

  const bool returned = m.Run ([&] { Function<Check> (m, "CheckStaticPointerTable") (); });

  // Run returns true only if the check came back, which here needs the dead loop to be released.
  EXPECT_EQ (returned, release.released);
  EXPECT_EQ (Transcript (m), bootText + AssertLine (kHostPointerLib, c.expression));
  EXPECT_EQ (m.deadLoops, 1u);
  const auto &trace  = m.board.trace;
  const auto  signal = std::find (trace.begin (), trace.end (), support::kDeadLoopSignal);
  ASSERT_NE (signal, trace.end ());
  ASSERT_EQ (m.breakpoints.size (), 1u);
  // A breakpoint is compared as a position in the trace, so it has to lie below the index of the
  // dead loop's port write.
  EXPECT_LT (m.breakpoints[0], static_cast<size_t> (signal - trace.begin ()))
      << "the assertion comes before the dead loop";
}

// Five pointers times two endings give ten tests, with joined names such as NullPointerHeld.
INSTANTIATE_TEST_SUITE_P (Pointers, CheckStaticPointerTable,
                          testing::Combine (testing::ValuesIn (kCheckCases),
                                            testing::Values (Release{"Held", false},
                                                             Release{"Released", true})),
                          CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
