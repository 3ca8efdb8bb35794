// The order of the module entry's set-up steps, as a debugger sees it: a
// one-shot breakpoint on each step's routine and on the entry point tells
// the order in which the module entry calls them, and what each step left
// behind is sampled at every such stop.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Machine/Loader.h"
#include "StartupOrder.h"
#include "Tests/Support/Cases.h"

#include <Library/DebugLib.h>

#include <csignal>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <Guid/DebugMask.h>
}

namespace {
namespace TOLVANE_TEST_UNIT {

// The required order, as the image check holds it, then the entry point.
// Steps 2 and 6 do nothing (6 still has a routine).
const std::vector<std::string> kSteps = {TOLVANE_STARTUP_ROUTINES, "TolvaneDxeEntryPoint"};

// What a step leaves behind; nothing for step 6. The serial step stores
// mDebugSystemTable again; the SIO it sets up shows that it ran.
const std::map<std::string, std::vector<std::string>> kEffects = {
    {"DebugPrintLevelConstructor", {"debug mask protocol", "mDebugSystemTable"}},
    {"SerialConsoleConstructor", {"SIO set up"}},
    {"UefiRuntimeServicesTableLibConstructor", {"gRT"}},
    {"UefiBootServicesTableLibConstructor", {"gBS"}},
    {"HobLibConstructor", {"mHobList"}},
    {"ZintraHostDataLibConstructor", {"mZintraHostData"}},
    {"SystemInfoLibConstructor", {"mSystemInfo"}},
    {"SysHostPointerLibConstructor", {"mStaticPointerTable"}},
    {"DxeServicesTableLibConstructor", {"gDS"}},
    {"DxeSetupLibConstructor", {"mSetupDataPointers"}},
    {"TolvaneDxeEntryPoint", {"after-console event"}},
};

// Stops once at the first instruction of each routine: int3 there, and at
// the stop the original byte goes back and the routine runs from its start.
// Other breakpoints (CpuBreakpoint's) go to the loader's handler as before.
class EntryBreakpoints {
public:
  EntryBreakpoints (host::Machine &m, host::Image &image) : m_ (m)
  {
    // Looked up here, where a missing one can fail the test: the stops
    // read them from the trap handler.
    for (const char *g : {"mDebugSystemTable", "gRT", "gBS", "mHobList", "mZintraHostData",
                          "mSystemInfo", "mStaticPointerTable", "gDS", "mSetupDataPointers"}) {
      globals_.emplace_back (g, &image.Global<void *> (g));
    }
    for (const std::string &name : kSteps) {
      auto *at = static_cast<uint8_t *> (image.Symbol (name.c_str ()));
      if (at == nullptr || !Writable (at)) {
        missing.push_back (name);
        continue;
      }
      armed_.push_back ({at, *at, name});
      *at = 0xCC;
    }
    gActive = this;
    struct sigaction action {};
    action.sa_sigaction = OnTrap;
    action.sa_flags     = SA_SIGINFO;
    sigaction (SIGTRAP, &action, &gPrevious);
  }

  ~EntryBreakpoints ()
  {
    sigaction (SIGTRAP, &gPrevious, nullptr);
    gActive = nullptr;
  }

  EntryBreakpoints (const EntryBreakpoints &)            = delete;
  EntryBreakpoints &operator= (const EntryBreakpoints &) = delete;

  struct Stop {
    std::string           routine;
    std::set<std::string> effects; // in place when it was entered
  };
  std::vector<Stop>        stops;
  std::vector<std::string> missing; // routines no breakpoint could be set on

  // What the steps have left behind so far.
  std::set<std::string> Effects () const
  {
    std::set<std::string> in;
    for (const auto &[name, pointer] : globals_) {
      if (*pointer != nullptr) {
        in.insert (name);
      }
    }
    const EFI_GUID mask = EFI_DEBUG_MASK_PROTOCOL_GUID;
    if (m_.firmware.Find (m_.firmware.ImageHandle (), mask) != nullptr) {
      in.insert ("debug mask protocol");
    }
    for (const model::Access &a : m_.board.trace) {
      if (a.space == model::Space::Io && a.address == 0x4E) {
        in.insert ("SIO set up");
        break;
      }
    }
    if (!m_.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid).empty ()) {
      in.insert ("after-console event");
    }
    return in;
  }

private:
  struct Armed {
    uint8_t    *at;
    uint8_t     original;
    std::string name;
  };

  // The page that holds the routine's first byte, the only one written.
  static bool Writable (uint8_t *at)
  {
    const uintptr_t page = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    auto *base = reinterpret_cast<void *> (reinterpret_cast<uintptr_t> (at) & ~(page - 1));
    return mprotect (base, page, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
  }

  bool Hit (uint8_t *at)
  {
    for (Armed &a : armed_) {
      if (a.at == at && *at == 0xCC) {
        *at = a.original;
        stops.push_back ({a.name, Effects ()});
        return true;
      }
    }
    return false;
  }

  static void OnTrap (int signal, siginfo_t *info, void *context)
  {
    auto   *uc  = static_cast<ucontext_t *> (context);
    greg_t &rip = uc->uc_mcontext.gregs[REG_RIP];
    if (gActive != nullptr && gActive->Hit (reinterpret_cast<uint8_t *> (rip) - 1)) {
      rip -= 1; // run the restored instruction
      return;
    }
    if ((gPrevious.sa_flags & SA_SIGINFO) != 0) {
      gPrevious.sa_sigaction (signal, info, context);
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
      gPrevious.sa_handler (signal);
    }
  }

  static inline EntryBreakpoints *gActive   = nullptr;
  static inline struct sigaction  gPrevious = {};

  host::Machine                                      &m_;
  std::vector<std::pair<const char *, void *const *>> globals_;
  std::vector<Armed>                                  armed_;
};

TEST (StartupOrder, TheModuleEntryRunsEveryStepInOrderEachActingBeforeTheNextStarts)
{
  host::Machine                     m;
  std::unique_ptr<EntryBreakpoints> watch;
  m.beforeEntry = [&] (host::Image &image) {
    watch = std::make_unique<EntryBreakpoints> (m, image);
  };

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  ASSERT_TRUE (watch);
  EXPECT_EQ (watch->missing, std::vector<std::string>{});
  std::vector<std::string> entered;
  for (const auto &stop : watch->stops) {
    entered.push_back (stop.routine);
  }
  ASSERT_EQ (entered, kSteps);

  // Each step's effect appears between its own start and the next step's.
  std::set<std::string> before;
  for (size_t i = 0; i < kSteps.size (); ++i) {
    const auto &stop = watch->stops[i];
    EXPECT_EQ (stop.effects, before) << "entering " << stop.routine;
    const auto effect = kEffects.find (stop.routine);
    if (effect != kEffects.end ()) {
      before.insert (effect->second.begin (), effect->second.end ());
    }
  }
  EXPECT_EQ (watch->Effects (), before) << "after the entry point";
  EXPECT_TRUE (m.breakpoints.empty ()) << "no assertion stopped the boot";
}

std::set<std::string> AllEffects ()
{
  std::set<std::string> all;
  for (const auto &[step, effects] : kEffects) {
    all.insert (effects.begin (), effects.end ());
  }
  return all;
}

struct FailingStepCase : support::Case {
  host::MachineOptions                  options;
  std::function<void (host::Machine &)> prepare;
  std::set<std::string>                 lost; // what the failing step does not leave
};

class FailingStep : public testing::TestWithParam<FailingStepCase> {};

TEST_P (FailingStep, IsReportedAndAssertedAndEveryLaterStepStillRuns)
{
  const FailingStepCase            &c = GetParam ();
  host::Machine                     m (c.options);
  std::unique_ptr<EntryBreakpoints> watch;
  m.beforeEntry = [&] (host::Image &image) {
    watch = std::make_unique<EntryBreakpoints> (m, image);
  };
  m.server.SetCmosPrintLevel (DEBUG_ERROR);
  c.prepare (m);

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  ASSERT_TRUE (watch);
  std::vector<std::string> entered;
  for (const auto &stop : watch->stops) {
    entered.push_back (stop.routine);
  }
  EXPECT_EQ (entered, kSteps);
  std::set<std::string> left = AllEffects ();
  for (const std::string &effect : c.lost) {
    left.erase (effect);
  }
  EXPECT_EQ (watch->Effects (), left);
  // The BMC log takes the report even before the UARTs have addresses.
  EXPECT_THAT (m.server.BmcLogText (),
               testing::ContainsRegex ("ASSERT_(EFI|RETURN)_ERROR \\(Status = [A-Za-z ]+\\)"));
  EXPECT_FALSE (m.breakpoints.empty ());
}

enum class Piece { SystemInfo, StaticPointerTable };

// The normal hand-off, for a machine built without it, but for one piece.
std::function<void (host::Machine &)> HandOffWithout (Piece missing)
{
  return [missing] (host::Machine &m) {
    fw::AddHostDataHobs (m.hobs);
    if (missing != Piece::StaticPointerTable) {
      fw::AddStaticPointerTableHob (m.hobs);
    }
    fw::AddSetupHobs (m.hobs);
    if (missing != Piece::SystemInfo) {
      m.systemInfo.Install (m.firmware);
    }
  };
}

INSTANTIATE_TEST_SUITE_P (
    Steps, FailingStep,
    testing::Values (FailingStepCase{"PrintLevelInstallFails",
                                     {},
                                     [] (host::Machine &m) {
                                       m.firmware.failNextInstall = EFI_OUT_OF_RESOURCES;
                                     },
                                     {"debug mask protocol"}},
                     FailingStepCase{"HostDataAllocationFails",
                                     {},
                                     [] (host::Machine &m) {
                                       m.firmware.failNextAllocatePages = EFI_OUT_OF_RESOURCES;
                                     },
                                     {"mZintraHostData"}},
                     FailingStepCase{"NoSystemInfo",
                                     {.platformData = false},
                                     HandOffWithout (Piece::SystemInfo),
                                     {"mSystemInfo"}},
                     FailingStepCase{"NoStaticPointerTable",
                                     {.platformData = false},
                                     HandOffWithout (Piece::StaticPointerTable),
                                     {"mStaticPointerTable"}},
                     FailingStepCase{"NoDxeServices",
                                     {},
                                     [] (host::Machine &m) {
                                       m.firmware.SetConfigurationTable (
                                           {m.firmware.DefaultConfigurationTable ()[0]});
                                     },
                                     {"gDS"}}),
    support::CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
