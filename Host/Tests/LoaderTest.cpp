// The loader: boots that share one loaded copy of the image start from the
// globals' load-time values as a fresh load does, and the dead-loop watchdog
// leaves the alarm signal to whoever runs the machine.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataBench.h"

#include <csignal>

using namespace platformbench;

namespace {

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
  BootOnce (true,
            DEBUG_ERROR | DEBUG_INFO); // settles the level, stores the table, publishes the data
  const Seen again = BootOnce (true, DEBUG_ERROR);

  EXPECT_FALSE (again.settledBeforeEntry);
  EXPECT_EQ (again.systemTableBeforeEntry, nullptr);
  EXPECT_EQ (again.level, DEBUG_ERROR);
  EXPECT_EQ (again.com1, fresh.com1);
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

} // namespace
