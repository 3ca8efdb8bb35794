// The debug library's front end: which sinks a message reaches, the length
// limit, assertions and the dead loop.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DebugRig.h"
#include "Tests/Support/DeadLoop.h"

#include <algorithm>
#include <functional>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace debugbench;
using model::Access;
using model::Dir;
using model::Space;

struct RouteCase : support::Case {
  UINT32 printLevel;
  UINTN  messageLevel;
  bool   toBmc;
  bool   toConsoles; // both UARTs and the USB-serial adapter
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P (Routing, TheLevelPicksTheSinks)
{
  const RouteCase c = GetParam ();
  Rig             b ({.cmosLevel = c.printLevel});
  b.Boot ();

  b.Print (c.messageLevel, "Memory test %d of %a\n", 3, "DIMM_A1");

  const std::string text = "Memory test 3 of DIMM_A1\r\n";
  const Received    got  = b.Since ();
  EXPECT_EQ (got.bmc, c.toBmc ? text : "");
  EXPECT_EQ (got.com1, c.toConsoles ? text : "");
  EXPECT_EQ (got.com2, got.com1);
  EXPECT_EQ (got.UsbText (), c.toConsoles ? text : "");
}

INSTANTIATE_TEST_SUITE_P (
    Levels, Routing,
    testing::Values (
        RouteCase{"ErrorAtLevelZeroOnlyLogged", 0, DEBUG_ERROR, true, false},
        RouteCase{"InfoFilteredStillLogged", DEBUG_ERROR, DEBUG_INFO, true, false},
        RouteCase{"WarnEverywhere", DEBUG_WARN, DEBUG_WARN, true, true},
        RouteCase{"VerboseNeverLogged", DEBUG_VERBOSE, DEBUG_VERBOSE, false, true},
        RouteCase{"VerboseFiltered", DEBUG_ERROR, DEBUG_VERBOSE, false, false},
        RouteCase{"ErrorInfoAtErrorLevel", DEBUG_ERROR, DEBUG_ERROR | DEBUG_INFO, true, true},
        RouteCase{"UpperHalfBitPassesNothing", 0xFFFFFFFF, UINTN{1} << 32, false, false},
        RouteCase{"LevelZeroReachesNothing", 0xFFFFFFFF, 0, false, false}),
    support::CaseName ());

// Found by fuzzing: EDK II's print library takes a %a argument's bytes as
// signed characters; every byte, above 0x7F too, still arrives as sent.
TEST (FrontEnd, EveryByteOfAnArgumentArrivesAsSent)
{
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  std::string bytes;
  for (int c = 1; c < 256; ++c) {
    bytes.push_back (c == '\n' ? ' ' : static_cast<char> (c));
  }

  b.Print (DEBUG_ERROR, "%a", bytes.substr (0, 128).c_str ());
  b.Print (DEBUG_ERROR, "%a", bytes.substr (128).c_str ());

  const Received got = b.Since ();
  EXPECT_EQ (got.com1, bytes);
  EXPECT_EQ (got.bmc, bytes);
}

TEST (FrontEnd, FormatsOnceForTheLogAndTheConsoles)
{
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  // The argument changes as soon as the log has taken the text: a second
  // formatting for the consoles would show the new value.
  char board[16] = "BRD-0001";
  bool changed   = false;
  b.m.onAccess   = [&] (const Access &a) {
    if (!changed && a.space == Space::Mmio && a.dir == Dir::Write && a.width == 1 &&
        a.address >= model::ServerBoard::kLogWindow + BMC_LOG_DATA_OFFSET) {
      changed = true;
      std::strcpy (board, "CHANGED");
    }
  };

  b.Print (DEBUG_ERROR | DEBUG_INFO, "Board %a\n", board);

  ASSERT_TRUE (changed);
  const Received got = b.Since ();
  EXPECT_EQ (got.bmc, "Board BRD-0001\r\n");
  EXPECT_EQ (got.com1, "Board BRD-0001\r\n");
  EXPECT_EQ (got.UsbText (), "Board BRD-0001\r\n");
}

TEST (FrontEnd, ALongMessageIsCutTo255CharactersForEverySink)
{
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  const uint32_t    indexBefore = b.m.server.bmcMemory.WriteIndex ();
  const std::string line (300, 'x');

  b.Print (DEBUG_ERROR, "%a", line.c_str ());

  const std::string cut (255, 'x');
  const Received    got = b.Since ();
  EXPECT_EQ (got.bmc, cut);
  EXPECT_EQ (b.m.server.bmcMemory.WriteIndex (), indexBefore + 255);
  EXPECT_EQ (got.com1, cut);
  EXPECT_EQ (got.com2, cut);
  std::vector<uint8_t> sent (cut.begin (), cut.end ());
  sent.push_back (0);
  EXPECT_EQ (got.usb, std::vector<std::vector<uint8_t>>{sent});
}

struct ZeroCase : support::Case {
  const char *format;
  UINTN       character;
  std::string logged;   // the formatter's whole output
  std::string consoles; // the text before its first zero
};

class EmbeddedZero : public testing::TestWithParam<ZeroCase> {};

// A "%c" of 0x100 (the formatter keeps the low byte) puts a zero inside the
// formatted text: the BMC log keeps the formatter's count, the UARTs take
// the text up to the zero, the adapter that and the zero. A "%c" of 0 is
// printed as a space: EDK II's formatter pads the empty character.
TEST_P (EmbeddedZero, TheLogKeepsTheCountTheConsolesStopAtTheZero)
{
  const ZeroCase c = GetParam ();
  Rig            b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  const uint32_t indexBefore = b.m.server.bmcMemory.WriteIndex ();

  b.Print (DEBUG_ERROR, c.format, c.character);

  const Received got = b.Since ();
  EXPECT_EQ (got.bmc, c.logged);
  EXPECT_EQ (b.m.server.bmcMemory.WriteIndex (), indexBefore + c.logged.size ());
  EXPECT_EQ (got.com1, c.consoles);
  EXPECT_EQ (got.com2, c.consoles);
  std::vector<uint8_t> sent (c.consoles.begin (), c.consoles.end ());
  sent.push_back (0);
  EXPECT_EQ (got.usb, std::vector<std::vector<uint8_t>>{sent});
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P (
    Characters, EmbeddedZero,
    testing::Values (ZeroCase{"Zero", "A%cB\n", 0, "A B\r\n", "A B\r\n"},
                     ZeroCase{"Hex100", "A%cB\n", 0x100, "A\0B\r\n"s, "A"},
                     // Nothing before the zero: the UARTs are handed no byte.
                     ZeroCase{"ZeroFirst", "%cAB\n", 0x100, "\0AB\r\n"s, ""},
                     ZeroCase{"ZeroLast", "AB%c", 0x100, "AB\0"s, "AB"},
                     // The scan tests eight bytes at a time: a zero at either edge of a
                     // word, and one after bytes whose top or bottom bit alone is set.
                     ZeroCase{"ZeroEndsAWord", "ABCDEFG%cIJ\n", 0x100, "ABCDEFG\0IJ\r\n"s,
                              "ABCDEFG"},
                     ZeroCase{"ZeroStartsAWord", "ABCDEFGH%cJKLMNO\n", 0x100,
                              "ABCDEFGH\0JKLMNO\r\n"s, "ABCDEFGH"},
                     ZeroCase{"ZeroAfterEdgeBytes", "ABCDEFGH\x80\x01%cZZZZZ\n", 0x100,
                              "ABCDEFGH\x80\x01\0ZZZZZ\r\n"s, "ABCDEFGH\x80\x01"}),
    support::CaseName ());

// Where in the trace the last access of one kind was made.
size_t LastIndexOf (const std::vector<Access>                  &trace,
                    const std::function<bool (const Access &)> &is)
{
  for (size_t i = trace.size (); i-- > 0;) {
    if (is (trace[i])) {
      return i;
    }
  }
  return SIZE_MAX;
}

bool IsUartWrite (const Access &a)
{
  return a.space == Space::Io && a.dir == Dir::Write &&
         ((a.address >= 0x3F8 && a.address <= 0x3FF) || (a.address >= 0x2F8 && a.address <= 0x2FF));
}

bool IsLogWindowAccess (const Access &a)
{
  return a.space == Space::Mmio && a.address >= model::ServerBoard::kLogWindow &&
         a.address < model::ServerBoard::kLogWindow + model::BmcMemory::kLogWindowSize;
}

TEST (FrontEnd, TheBmcLogTakesAMessageBeforeTheUartsAndTheAdapterComesLast)
{
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  size_t adapterAt    = SIZE_MAX; // trace length when the adapter was looked up
  b.m.firmware.onCall = [&] (const std::string &name) {
    if (name == "LocateHandleBuffer" && adapterAt == SIZE_MAX) {
      adapterAt = b.m.board.trace.size ();
    }
  };

  b.Print (DEBUG_ERROR, "POST %d\n", 42);

  const std::vector<Access> &trace = b.m.board.trace;
  const auto firstUart = std::find_if (trace.begin (), trace.end (), IsUartWrite) - trace.begin ();
  const size_t lastLog = LastIndexOf (trace, IsLogWindowAccess);
  ASSERT_NE (lastLog, SIZE_MAX);
  ASSERT_LT (static_cast<size_t> (firstUart), trace.size ());
  EXPECT_LT (lastLog, static_cast<size_t> (firstUart)) << "the whole log write comes first";
  EXPECT_LT (LastIndexOf (trace, IsUartWrite), adapterAt) << "then both UARTs, then the adapter";
  EXPECT_EQ (b.Since ().UsbText (), "POST 42\r\n");
}

TEST (FrontEnd, DebugBPrintFormatsFromItsBaseListAndReachesTheSinksAsDebugPrintDoes)
{
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  // Each argument in a UINTN-sized slot, as BASE_ARG reads it.
  const char  *dimm   = "DIMM_A1";
  const UINT64 args[] = {reinterpret_cast<UINT64> (dimm), 3, EFI_DEVICE_ERROR};
  auto        *print  = b.Function<VOID EFIAPI (UINTN, const CHAR8 *, BASE_LIST)> ("DebugBPrint");

  print (DEBUG_ERROR | DEBUG_INFO, "Memory %a test %d: %r\n",
         reinterpret_cast<BASE_LIST> (const_cast<UINT64 *> (args)));
  print (DEBUG_INFO, "filtered %a\n", reinterpret_cast<BASE_LIST> (const_cast<UINT64 *> (args)));
  print (DEBUG_VERBOSE, "nowhere %a\n", reinterpret_cast<BASE_LIST> (const_cast<UINT64 *> (args)));

  const Received got = b.Since ();
  EXPECT_EQ (got.bmc, "Memory DIMM_A1 test 3: Device Error\r\nfiltered DIMM_A1\r\n");
  EXPECT_EQ (got.com1, "Memory DIMM_A1 test 3: Device Error\r\n");
  EXPECT_EQ (got.com2, got.com1);
  EXPECT_EQ (got.UsbText (), got.com1);
}

struct AssertCase : support::Case {
  // What fails: an assertion of the caller, or a print without a format.
  std::function<void (host::Machine &)> fail;
  testing::Matcher<std::string>         line;
};

class FailedAssertion : public testing::TestWithParam<AssertCase> {};

TEST_P (FailedAssertion, PrintsOnTheUartsSignalsAndStopsAtABreakpointThenGoesOn)
{
  // Print level 0: neither it nor the property mask filters the line.
  Rig b ({.cmosLevel = 0});
  b.Boot ();

  const bool returned = b.m.Run ([&] { GetParam ().fail (b.m); });

  EXPECT_TRUE (returned);
  EXPECT_EQ (b.m.deadLoops, 0u);
  const Received got = b.Since ();
  EXPECT_THAT (got.com1, GetParam ().line);
  EXPECT_EQ (got.com2, got.com1);
  EXPECT_EQ (got.bmc, "");
  EXPECT_TRUE (got.usb.empty ());

  const std::vector<Access> &trace = b.m.board.trace;
  const size_t               signal =
      LastIndexOf (trace, [] (const Access &a) { return a == model::IoW8 (0xCB0, 0xD2); });
  ASSERT_NE (signal, SIZE_MAX) << "no 0xD2 on port 0xCB0";
  EXPECT_LT (LastIndexOf (trace, IsUartWrite), signal) << "the signal comes after the line";
  EXPECT_EQ (b.m.breakpoints, std::vector<size_t>{signal + 1})
      << "the breakpoint follows the signal";
  EXPECT_EQ (trace.size (), signal + 1) << "nothing more once resumed";
}

INSTANTIATE_TEST_SUITE_P (
    Failures, FailedAssertion,
    testing::Values (
        AssertCase{"CallerAssertion",
                   [] (host::Machine &m) {
                     m.LoadedImage ().Function<DebugAssertFn> ("DebugAssert") (
                         "Board/Memory.c", 812, "DimmCount > 0");
                   },
                   testing::Eq ("ASSERT [TolvaneDxe] Board/Memory.c(812): DimmCount > 0\r\n")},
        AssertCase{"PrintWithoutFormat",
                   [] (host::Machine &m) {
                     m.LoadedImage ().Function<DebugPrintFn> ("DebugPrint") (DEBUG_ERROR, nullptr);
                   },
                   testing::MatchesRegex ("ASSERT \\[TolvaneDxe\\] .*DebugLib\\.cpp\\([0-9]+\\): "
                                          "Format != \\(\\(void \\*\\) 0\\)\r\n")}),
    support::CaseName ());

TEST (FrontEnd, DeadLoopWaitsOnPort84ThenSignalsAndReturnsOnceReleased)
{
  Rig b;
  b.Boot ();
  b.m.releaseDeadLoops = true;

  auto      *deadLoop = b.Function<VOID EFIAPI ()> ("CpuDeadLoop");
  const bool returned = b.m.Run ([&] { deadLoop (); });

  EXPECT_TRUE (returned);
  EXPECT_EQ (b.m.deadLoops, 1u);
  const std::vector<Access> io = b.m.board.TraceOf (Space::Io);
  ASSERT_EQ (io.size (), 200002u);
  const size_t delayReads = std::count_if (io.begin (), io.end () - 2, [] (const Access &a) {
    return a.dir == Dir::Read && a.address == 0x84 && a.width == 1;
  });
  EXPECT_EQ (delayReads, 200000u);
  EXPECT_EQ (io[200000], model::IoW8 (0xCB0, 0xD2));
  EXPECT_EQ (io[200001], support::kDeadLoopSignal);
}

TEST (FrontEnd, PrintLevelEnabledLooksAtTheLow32BitsOnly)
{
  Rig b;
  b.Boot ();
  auto *enabled = b.Function<BOOLEAN EFIAPI (UINTN)> ("DebugPrintLevelEnabled");

  for (UINTN level :
       {UINTN{1}, UINTN{DEBUG_VERBOSE}, UINTN{DEBUG_ERROR}, UINTN{0xFFFFFFFF00000001}}) {
    EXPECT_TRUE (enabled (level)) << std::hex << level;
  }
  for (UINTN level : {UINTN{0}, UINTN{1} << 32, UINTN{0xFFFFFFFF00000000}}) {
    EXPECT_FALSE (enabled (level)) << std::hex << level;
  }
}

// DEBUG_CODE and DEBUG_CLEAR_MEMORY in other modules' code ask these; the
// platform's PcdDebugPropertyMask 0x1F enables all four.
TEST (FrontEnd, PropertyQueriesAndClearMemoryFollowThePlatformSettings)
{
  Rig b;
  b.Boot ();
  for (const char *query :
       {"DebugAssertEnabled", "DebugPrintEnabled", "DebugCodeEnabled", "DebugClearMemoryEnabled"}) {
    EXPECT_TRUE (b.Function<BOOLEAN EFIAPI ()> (query) ()) << query;
  }

  auto                *clear = b.Function<VOID * EFIAPI (VOID *, UINTN)> ("DebugClearMemory");
  std::vector<uint8_t> buffer (6, 0x11);
  EXPECT_EQ (clear (buffer.data () + 1, 4), buffer.data () + 1);
  // PcdDebugClearMemoryValue, MdePkg's 0xAF; the bytes around stay.
  EXPECT_EQ (buffer, (std::vector<uint8_t>{0x11, 0xAF, 0xAF, 0xAF, 0xAF, 0x11}));
  EXPECT_EQ (clear (nullptr, 4), nullptr);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
