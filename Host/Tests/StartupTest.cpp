// Loading the driver: the module entry, its set-up steps and the event.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Machine/Loader.h"
#include "Tests/Support/Cases.h"

#include <Library/DebugLib.h>

namespace {
namespace TOLVANE_TEST_UNIT {

// Every print level bit is set, so a message missing from the output was not held back by the
// level.
constexpr uint32_t kAllLevels = 0xFFFFFFFF;

// The line DebugAssert prints for an assertion of file `suffix`.
testing::Matcher<std::string> AssertLine (const std::string &file, const std::string &expression)
{
  // The pattern must match the whole line, including its line break. The directory before the file
  // name and the line number are left open. The expression is itself a regular expression, so
  // callers escape its parentheses and asterisks.
  return testing::MatchesRegex ("ASSERT \\[TolvaneDxe\\] .*" + file +
                                "\\([0-9]+\\): " + expression + "\r\n");
}

// Splits after each '\n' and keeps the line ending, so tests can check it too: "a\r\nb" gives
// "a\r\n" and "b". A last piece without a line break still counts as a line, and empty text gives
// none.
std::vector<std::string> Lines (const std::string &text)
{
  std::vector<std::string> out;
  size_t                   start = 0;
  while (start < text.size ()) {
    size_t end = text.find ('\n', start);
    // npos has to be caught before the addition: npos + 1 wraps to 0, which would send start back
    // to the beginning and loop forever.
    end        = end == std::string::npos ? text.size () : end + 1;
    out.push_back (text.substr (start, end - start));
    start = end;
  }
  return out;
}

TEST (Startup, RegistersTheAfterConsoleEventAndReportsSuccess)
{
  host::Machine m;
  m.server.SetCmosPrintLevel (DEBUG_INFO);
  EXPECT_EQ (m.Boot (), EFI_SUCCESS);
  EXPECT_EQ (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).size (), 1u);
  EXPECT_EQ (m.Com1 (), "Bios Done Event Success\r\n");
  EXPECT_EQ (m.Com2 (), m.Com1 ());
  EXPECT_TRUE (m.breakpoints.empty ());
  EXPECT_TRUE (m.firmware.violations.empty ());
}

// The revision holds the major number in its upper 16 bits and the minor number in the lower 16,
// so 0x00020046 is 2.70.
struct RevisionCase : support::Case {
  UINT32 revision;
  bool   accepted;
};

class FirmwareRevision : public testing::TestWithParam<RevisionCase> {};

TEST_P (FirmwareRevision, OnlyUefi2RegistersTheEventButTheDriverAlwaysLoads)
{
  host::Machine m (host::ImageKind::BoardHook);
  m.board.bmcSioKind = 16;
  m.server.SetCmosPrintLevel (kAllLevels);
  m.firmware.SetRevision (GetParam ().revision);

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  const auto lines = Lines (m.Com1 ());
  if (GetParam ().accepted) {
    EXPECT_EQ (lines, std::vector<std::string>{"Bios Done Event Success\r\n"});
    EXPECT_TRUE (m.breakpoints.empty ());
    EXPECT_EQ (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).size (), 1u);
    return;
  }
  ASSERT_EQ (lines.size (), 2u);
  // The refusal has no line break of its own: the assertion line follows it.
  EXPECT_THAT (lines[0], testing::StartsWith ("EFI1.1 not support!ASSERT [TolvaneDxe] "));
  // "EFI1.1 not support!" is 19 characters long, so the rest begins at "ASSERT" and can be matched
  // as an assertion line of its own.
  EXPECT_THAT (lines[0].substr (19),
               AssertLine ("PlatformBootManagerHookLib.cpp", "\\(\\(BOOLEAN\\)\\(0==1\\)\\)"));
  EXPECT_EQ (lines[1], "Bios Done Event Unsupported\r\n");
  EXPECT_EQ (m.breakpoints.size (), 1u);
  EXPECT_EQ (m.firmware.CallCount ("CreateEventEx"), 0u);
  EXPECT_NE (m.server.BmcLogText ().find ("EFI1.1 not support!Bios Done Event Unsupported\r\n"),
             std::string::npos)
      << "the BMC log takes the reports but not the assertion line";

  // Clears the accesses made during boot, so that whatever the trace holds afterwards comes from
  // the signal.
  m.board.ClearTrace ();
  m.SignalAfterConsole ();
  EXPECT_TRUE (m.board.TraceOf (model::Space::Io, 0x2E, 0x2F).empty ()) << "no event, no handshake";
}

// The cases sit on both sides of 0x00020000: 0x0001FFFF is the highest value with major number 1
// and is still refused. 0xFFFFFFFF must be accepted, which a signed comparison would get wrong,
// since it would read the value as -1.
INSTANTIATE_TEST_SUITE_P (Revisions, FirmwareRevision,
                          testing::Values (RevisionCase{"Revision2_0", 0x00020000, true},
                                           RevisionCase{"Revision2_70", 0x00020046, true},
                                           RevisionCase{"RevisionFFFFFFFF", 0xFFFFFFFF, true},
                                           RevisionCase{"Revision1_65535", 0x0001FFFF, false},
                                           RevisionCase{"Revision1_10", 0x0001000A, false},
                                           RevisionCase{"Revision0", 0, false}),
                          support::CaseName ());

using CreateAfterConsoleEventFn = EFI_STATUS EFIAPI (EFI_TPL, EFI_EVENT_NOTIFY, VOID *,
                                                     EFI_EVENT *);

// The notify function is a plain function pointer with no object behind it, so its record is
// static. It outlives a single test and has to be cleared before use.
struct Calls {
  static inline std::vector<std::pair<void *, EFI_TPL>> seen;
  static VOID EFIAPI                                    Notify (EFI_EVENT, VOID *Context)
  {
    // The TPL is read while the callback runs, because it is the level during the call that the
    // test compares.
    seen.emplace_back (Context, host::Machine::Current ()->firmware.tpl);
  }
};

// Looks the function up in the loaded image, so the machine must have booted first, and the
// pointer is good only while that machine keeps its image loaded. The EFIAPI in the type makes the
// host call it with the firmware's calling convention.
CreateAfterConsoleEventFn *Create (host::Machine &m)
{
  return m.LoadedImage ().Function<CreateAfterConsoleEventFn> ("CreateAfterConsoleEvent");
}

TEST (CreateAfterConsoleEvent, RunsTheCallersFunctionWithItsContextAtItsTplOnEverySignal)
{
  host::Machine m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  int       context = 0;
  EFI_EVENT event   = nullptr;
  Calls::seen.clear ();

  ASSERT_EQ (Create (m) (TPL_NOTIFY, Calls::Notify, &context, &event), EFI_SUCCESS);
  EXPECT_NE (event, nullptr);
  m.SignalAfterConsole ();
  m.SignalAfterConsole ();

  // Two signals give two entries: the event stays registered after it has fired.
  EXPECT_EQ (Calls::seen, (std::vector<std::pair<void *, EFI_TPL>>{{&context, TPL_NOTIFY},
                                                                   {&context, TPL_NOTIFY}}));
}

TEST (CreateAfterConsoleEvent, RefusesANullEventFirstEvenOnOldFirmware)
{
  for (UINT32 revision : {UINT32{0x00020000}, UINT32{0x0001000A}}) {
    host::Machine m;
    m.server.SetCmosPrintLevel (kAllLevels);
    ASSERT_EQ (m.Boot (), EFI_SUCCESS);
    // Lowered only after the boot, so the driver's own event is registered under both revisions
    // and CreateEventEx stands at one call. With 0x0001000A the revision check would refuse as
    // well, so the missing refusal text shows that the NULL check comes first.
    m.firmware.SetRevision (revision);
    const size_t before = m.Com1 ().size ();

    EXPECT_EQ (Create (m) (TPL_CALLBACK, Calls::Notify, nullptr, nullptr), EFI_INVALID_PARAMETER);

    EXPECT_THAT (m.Com1 ().substr (before),
                 AssertLine ("PlatformBootManagerHookLib.cpp",
                             "AfterConsoleEvent != \\(\\(void \\*\\) 0\\)"))
        << "no \"EFI1.1 not support!\" before the NULL check";
    EXPECT_EQ (m.breakpoints.size (), 1u);
    EXPECT_EQ (m.firmware.CallCount ("CreateEventEx"), 1u) << "only the driver's own event";
  }
}

TEST (CreateAfterConsoleEvent, ARefusalLeavesTheCallersEventUntouched)
{
  host::Machine m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.firmware.SetRevision (0x0001FFFF);
  // A marker value, not a real event. It is only compared afterwards, to show that the refusal
  // wrote nothing through the pointer.
  EFI_EVENT event = reinterpret_cast<EFI_EVENT> (0x5A5A);

  EXPECT_EQ (Create (m) (TPL_CALLBACK, Calls::Notify, nullptr, &event), EFI_UNSUPPORTED);
  EXPECT_EQ (event, reinterpret_cast<EFI_EVENT> (0x5A5A));
}

struct EventFailureCase : support::Case {
  EFI_STATUS  status;
  const char *text; // as %r prints it
};

class EventCreationFails : public testing::TestWithParam<EventFailureCase> {};

// Makes event creation fail twice: first for the driver's own event during boot, where the status
// shows up in the printed line, then for a direct call, where it must come back as the return
// value.
TEST_P (EventCreationFails, ShowsOnlyInTheBiosDoneLineComesBackUnchangedAndTheDriverStillLoads)
{
  const EventFailureCase &c = GetParam ();
  host::Machine           m (host::ImageKind::BoardHook);
  m.board.bmcSioKind = 16;
  m.server.SetCmosPrintLevel (kAllLevels);
  m.firmware.failNextCreateEventEx = c.status;

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (Lines (m.Com1 ()),
             std::vector<std::string>{std::string ("Bios Done Event ") + c.text + "\r\n"});
  EXPECT_TRUE (m.breakpoints.empty ()) << "passed back, not asserted";
  EXPECT_EQ (m.firmware.CallCount ("CreateEventEx"), 1u) << "never retried";
  EXPECT_TRUE (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).empty ());
  m.board.ClearTrace ();
  m.SignalAfterConsole ();
  EXPECT_TRUE (m.board.TraceOf (model::Space::Io, 0x2E, 0x2F).empty ()) << "no event, no handshake";

  m.firmware.failNextCreateEventEx = c.status;
  EFI_EVENT event                  = reinterpret_cast<EFI_EVENT> (0x5A5A);
  EXPECT_EQ (Create (m) (TPL_CALLBACK, Calls::Notify, nullptr, &event), c.status);
  EXPECT_EQ (event, reinterpret_cast<EFI_EVENT> (0x5A5A));
}

INSTANTIATE_TEST_SUITE_P (
    Statuses, EventCreationFails,
    testing::Values (EventFailureCase{"OutOfResources", EFI_OUT_OF_RESOURCES, "Out of Resources"},
                     EventFailureCase{"InvalidParameter", EFI_INVALID_PARAMETER,
                                      "Invalid Parameter"},
                     // An error the refusal never gives: passed on as it came.
                     EventFailureCase{"DeviceError", EFI_DEVICE_ERROR, "Device Error"}),
    support::CaseName ());

TEST (Startup, AFailingSetUpStepIsReportedAssertedAndTheSequenceGoesOn)
{
  host::Machine m;
  // DEBUG_ERROR lets the failed step's report through and DEBUG_INFO the Bios Done line; the test
  // needs both.
  m.server.SetCmosPrintLevel (DEBUG_ERROR | DEBUG_INFO);
  // Without the DXE services table the gDS step fails.
  m.firmware.SetConfigurationTable ({m.firmware.DefaultConfigurationTable ()[0]});

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  // DxeServicesTableLib asserts on its own; then the module entry reports
  // and asserts the step's status from its generated start-up code, and
  // the entry point still runs.
  const auto lines = Lines (m.Com1 ());
  // Must stop the test here: with fewer than five lines, n - 5 would wrap around and index far
  // outside the vector. Counting from the end leaves room for other output before these lines.
  ASSERT_GE (lines.size (), 5u);
  const size_t n = lines.size ();
  EXPECT_THAT (lines[n - 5], AssertLine ("DxeServicesTableLib.c", "gDS != \\(\\(void \\*\\) 0\\)"));
  // The status report begins with a line break of its own, which shows up as an empty line after
  // the library's assertion.
  EXPECT_EQ (lines[n - 4], "\r\n");
  EXPECT_EQ (lines[n - 3], "ASSERT_EFI_ERROR (Status = Not Found)\r\n");
  EXPECT_THAT (
      lines[n - 2],
      AssertLine ("AutoGen.c", "!\\(\\(\\(INTN\\)\\(RETURN_STATUS\\)\\(Status\\)\\) < 0\\)"));
  EXPECT_EQ (lines[n - 1], "Bios Done Event Success\r\n");
  EXPECT_EQ (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).size (), 1u);
}

// The image built with the assertion bit of PcdDebugPropertyMask cleared.
TEST (AssertionsOff, OldFirmwareGetsTheRefusalAloneAndEfiUnsupported)
{
  host::Machine m (host::ImageKind::AssertionsOff);
  m.server.SetCmosPrintLevel (kAllLevels);
  m.firmware.SetRevision (0x0001000A);

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  // Assertions are off but printing is on, so a missing assertion line further down is due to the
  // build setting and not to silenced output.
  EXPECT_FALSE (m.LoadedImage ().Function<decltype (DebugAssertEnabled)> ("DebugAssertEnabled") ());
  EXPECT_TRUE (m.LoadedImage ().Function<decltype (DebugPrintEnabled)> ("DebugPrintEnabled") ());
  // With no assertion line between them, the refusal and the Bios Done report run together on one
  // line.
  EXPECT_EQ (m.Com1 (), "EFI1.1 not support!Bios Done Event Unsupported\r\n");
  EXPECT_TRUE (m.breakpoints.empty ());
  EXPECT_EQ (m.firmware.CallCount ("CreateEventEx"), 0u);

  int               context = 0;
  EFI_EVENT         event   = &context; // must stay as it was
  const std::string before  = m.Com1 ();
  EXPECT_EQ (Create (m) (TPL_CALLBACK, Calls::Notify, &context, &event), EFI_UNSUPPORTED);
  EXPECT_EQ (event, &context);
  EXPECT_EQ (m.Com1 ().substr (before.size ()), "EFI1.1 not support!");
  EXPECT_TRUE (m.breakpoints.empty ());
}

TEST (AssertionsOff, AFailingSetUpStepPassesWithoutAWord)
{
  host::Machine m (host::ImageKind::AssertionsOff);
  m.server.SetCmosPrintLevel (kAllLevels);
  // Without the DXE services table the gDS step fails.
  m.firmware.SetConfigurationTable ({m.firmware.DefaultConfigurationTable ()[0]});

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (m.LoadedImage ().Global<void *> ("gDS"), nullptr) << "the step did fail";
  // Even the status report is gone at full print level, because ASSERT_EFI_ERROR prints it only
  // when assertions are enabled. The null gDS above is therefore the only sign of the failure.
  EXPECT_EQ (m.Com1 (), "Bios Done Event Success\r\n");
  EXPECT_TRUE (m.breakpoints.empty ());
  EXPECT_EQ (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).size (), 1u);
}

// The first machine boots and fills gBS, and the end of its scope unloads the image. The second
// image is loaded without a boot, so nothing has set gBS again and a value left over from the
// first load would show.
TEST (Startup, EveryBootStartsFromTheImagesLoadTimeGlobals)
{
  {
    host::Machine m;
    ASSERT_EQ (m.Boot (), EFI_SUCCESS);
    EXPECT_NE (m.LoadedImage ().Global<void *> ("gBS"), nullptr);
  } // unloads the image

  host::Image fresh (TOLVANE_IMAGE_PATH);
  EXPECT_EQ (fresh.Global<void *> ("gBS"), nullptr) << "a global survived the unload";
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
