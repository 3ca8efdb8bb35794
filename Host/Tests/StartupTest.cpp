// Loading the driver: the module entry, its set-up steps and the event.
#include <gtest/gtest.h>

#include "Image/Loader.h"

namespace {

constexpr uint64_t kDebugError = 0x80000000;
constexpr uint64_t kDebugInfo  = 0x00000040;

TEST (Startup, RegistersTheAfterConsoleEventAndReportsSuccess)
{
  host::Machine m;
  EXPECT_EQ (m.Boot (), EFI_SUCCESS);
  EXPECT_EQ (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).size (), 1u);
  ASSERT_EQ (m.reports.size (), 1u);
  EXPECT_EQ (m.reports[0].level, kDebugInfo);
  EXPECT_EQ (m.reports[0].text, "Bios Done Event Success\n");
  EXPECT_TRUE (m.assertions.empty ());
  EXPECT_TRUE (m.firmware.violations.empty ());
}

struct RevisionCase {
  UINT32 revision;
  bool   accepted;
};

class FirmwareRevision : public testing::TestWithParam<RevisionCase> {};

TEST_P (FirmwareRevision, OnlyUefi2RegistersTheEventButTheDriverAlwaysLoads)
{
  host::Machine m (host::ImageKind::BoardHook);
  m.board.bmcSioKind = 16;
  m.firmware.SetRevision (GetParam ().revision);

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  if (GetParam ().accepted) {
    EXPECT_EQ (m.ReportTexts (), std::vector<std::string>{"Bios Done Event Success\n"});
    EXPECT_EQ (m.breakpoints, 0u);
    EXPECT_EQ (m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).size (), 1u);
    return;
  }
  EXPECT_EQ (m.log, (std::vector<std::string>{
                        "EFI1.1 not support!",
                        "ASSERT " + m.assertions.at (0).file + "(" +
                            std::to_string (m.assertions.at (0).line) + "): ((BOOLEAN)(0==1))",
                        "breakpoint",
                        "Bios Done Event Unsupported\n",
                    }));
  EXPECT_EQ (m.reports.at (0).level, kDebugError);
  EXPECT_NE (m.assertions.at (0).file.find ("PlatformBootManagerHookLib.cpp"), std::string::npos);
  EXPECT_EQ (m.firmware.CallCount ("CreateEventEx"), 0u);
  m.board.ClearTrace ();
  m.SignalAfterConsole ();
  EXPECT_TRUE (m.board.trace.empty ()) << "no event, so no handshake";
}

INSTANTIATE_TEST_SUITE_P (Revisions, FirmwareRevision,
                          testing::Values (RevisionCase{0x00020000, true},
                                           RevisionCase{0x00020046, true},
                                           RevisionCase{0xFFFFFFFF, true},
                                           RevisionCase{0x0001FFFF, false},
                                           RevisionCase{0x0001000A, false},
                                           RevisionCase{0, false}));

using CreateAfterConsoleEventFn = EFI_STATUS EFIAPI (EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *);

struct Calls {
  static inline std::vector<std::pair<void *, EFI_TPL>> seen;
  static VOID EFIAPI Notify (EFI_EVENT, VOID *Context)
  {
    seen.emplace_back (Context, host::Machine::Current ()->firmware.tpl);
  }
};

TEST (CreateAfterConsoleEvent, RunsTheCallersFunctionWithItsContextAtItsTplOnEverySignal)
{
  host::Machine m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  auto *create = reinterpret_cast<CreateAfterConsoleEventFn *> (
      m.LoadedImage ().Symbol ("CreateAfterConsoleEvent"));
  ASSERT_NE (create, nullptr);
  int       context = 0;
  EFI_EVENT event   = nullptr;
  Calls::seen.clear ();

  ASSERT_EQ (create (TPL_NOTIFY, Calls::Notify, &context, &event), EFI_SUCCESS);
  EXPECT_NE (event, nullptr);
  m.SignalAfterConsole ();
  m.SignalAfterConsole ();

  EXPECT_EQ (Calls::seen, (std::vector<std::pair<void *, EFI_TPL>>{{&context, TPL_NOTIFY},
                                                                     {&context, TPL_NOTIFY}}));
}

TEST (CreateAfterConsoleEvent, RefusesANullEventFirstEvenOnOldFirmware)
{
  for (UINT32 revision : {UINT32{0x00020000}, UINT32{0x0001000A}}) {
    host::Machine m;
    ASSERT_EQ (m.Boot (), EFI_SUCCESS);
    auto *create = reinterpret_cast<CreateAfterConsoleEventFn *> (
        m.LoadedImage ().Symbol ("CreateAfterConsoleEvent"));
    m.firmware.SetRevision (revision);
    m.log.clear ();
    m.reports.clear ();
    m.assertions.clear ();

    EXPECT_EQ (create (TPL_CALLBACK, Calls::Notify, nullptr, nullptr), EFI_INVALID_PARAMETER);

    ASSERT_EQ (m.assertions.size (), 1u);
    EXPECT_EQ (m.assertions[0].description, "AfterConsoleEvent != ((void *) 0)");
    EXPECT_TRUE (m.reports.empty ()) << "no \"EFI1.1 not support!\" before the NULL check";
    EXPECT_EQ (m.breakpoints, 1u);
    EXPECT_EQ (m.firmware.CallCount ("CreateEventEx"), 1u) << "only the driver's own event";
  }
}

TEST (CreateAfterConsoleEvent, ARefusalLeavesTheCallersEventUntouched)
{
  host::Machine m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  auto *create = reinterpret_cast<CreateAfterConsoleEventFn *> (
      m.LoadedImage ().Symbol ("CreateAfterConsoleEvent"));
  m.firmware.SetRevision (0x0001FFFF);
  EFI_EVENT event = reinterpret_cast<EFI_EVENT> (0x5A5A);

  EXPECT_EQ (create (TPL_CALLBACK, Calls::Notify, nullptr, &event), EFI_UNSUPPORTED);
  EXPECT_EQ (event, reinterpret_cast<EFI_EVENT> (0x5A5A));
}

TEST (Startup, AFailingSetUpStepIsReportedAssertedAndTheSequenceGoesOn)
{
  host::Machine m;
  // Without the DXE services table the gDS step fails.
  m.firmware.SetConfigurationTable ({m.firmware.DefaultConfigurationTable ()[0]});

  EXPECT_EQ (m.Boot (), EFI_SUCCESS);

  // DxeServicesTableLib asserts on its own, then the module entry reports
  // and asserts the step's status from its generated start-up code.
  const auto texts = m.ReportTexts ();
  ASSERT_GE (texts.size (), 3u);
  EXPECT_EQ (texts[texts.size () - 2], "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  EXPECT_EQ (texts.back (), "Bios Done Event Success\n") << "the entry point still ran";
  const host::Assertion &a = m.assertions.back ();
  EXPECT_EQ (a.description, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
  EXPECT_NE (a.file.find ("AutoGen.c"), std::string::npos) << a.file;
  EXPECT_EQ (m.breakpoints, m.assertions.size ());
}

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

} // namespace
