// The loader: boots that share one loaded copy of the image start from the
// globals' load-time values as a fresh load does, and the dead-loop watchdog
// leaves the alarm signal to whoever runs the machine.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataRig.h"

#include <csignal>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace platformbench;

struct Seen {
  BOOLEAN     settledBeforeEntry;
  void       *systemTableBeforeEntry;
  std::string com1;
  UINT32      level;
};

Seen BootOnce (bool reuse, UINT32 cmosLevel)
{
  host::Machine m ({.reuseImage = reuse});
  m.server.SetCmosPrintLevel (cmosLevel);
  Seen seen{};
  m.beforeEntry = [&] (host::Image &image) {
    seen.settledBeforeEntry     = image.Global<BOOLEAN> ("mPrintLevelSettled");
    seen.systemTableBeforeEntry = image.Global<void *> ("mDebugSystemTable");
  };
  EXPECT_EQ (m.Boot (), EFI_SUCCESS);
  m.SignalAfterConsole ();
  seen.com1  = m.Com1 ();
  seen.level = m.LoadedImage ().Global<UINT32> ("mPrintLevel");
  return seen;
}

TEST (ReusedImage, EachBootStartsAsAFreshLoad)
{
  const Seen fresh = BootOnce (false, DEBUG_ERROR);
  // Settles the level, stores the table, publishes the data.
  BootOnce (true, DEBUG_ERROR | DEBUG_INFO);
  const Seen again = BootOnce (true, DEBUG_ERROR);

  EXPECT_FALSE (again.settledBeforeEntry);
  EXPECT_EQ (again.systemTableBeforeEntry, nullptr);
  EXPECT_EQ (again.level, DEBUG_ERROR);
  EXPECT_EQ (again.com1, fresh.com1);
}

// A name the image does not export (a symbol renamed in the firmware) is
// an error that names it, never a null function or global to use.
TEST (ImageSymbols, ANameTheImageLacksFailsNamingIt)
{
  NormalBoard m;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  const host::Image &image = m.LoadedImage ();
  EXPECT_EQ (reinterpret_cast<void *> (image.Function<decltype (DebugPrint)> ("DebugPrint")),
             image.Symbol ("DebugPrint"));
  EXPECT_EQ (&image.Global<UINT32> ("mPrintLevel"), image.Symbol ("mPrintLevel"));

  const auto names = [] (const char *name) {
    return testing::ThrowsMessage<host::MissingSymbol> (
        testing::StrEq (std::string ("the image has no symbol ") + name));
  };
  EXPECT_THAT ([&] { image.Function<decltype (DebugPrint)> ("DebugPrintRenamed"); },
               names ("DebugPrintRenamed"));
  EXPECT_THAT ([&] { image.Global<UINT32> ("mPrintLevelRenamed"); }, names ("mPrintLevelRenamed"));
}

int gAlarms = 0;

TEST (DeadLoopWatchdog, LeavesTheAlarmToItsOwner)
{
  // As libFuzzer times its runs: its own handler, its own timer.
  struct sigaction own {};
  struct sigaction old {};
  own.sa_handler = [] (int) { ++gAlarms; };
  sigaction (SIGALRM, &own, &old);
  {
    NormalBoard m;
    ASSERT_EQ (m.Boot (), EFI_SUCCESS);

    EXPECT_TRUE (m.Run ([] { raise (SIGALRM); }))
        << "an alarm the watchdog did not set ends nothing";
    EXPECT_EQ (gAlarms, 1);
  }
  sigaction (SIGALRM, &old, nullptr);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
