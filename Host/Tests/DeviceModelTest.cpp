// The board model as a device model: guest errors, reset apart from
// construction, MSRs on the clock; and the loader's calls into the image,
// which a dead loop leaves without unwinding.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Machine/Loader.h"
#include "Tests/Support/Cases.h"
#include "Tests/Support/DeadLoop.h"

#include <Library/DebugLib.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace TOLVANE_TEST_UNIT {

using model::Access;
using model::Dir;
using model::Space;

// Exercises the simulated board and the machine that loads the driver image. The bus tests make
// accesses directly on the board and compare its trace and its list of guest errors, while the
// reset test compares DeviceState snapshots of a booted machine and an unbooted one. Tests that
// call into the image set the CMOS level first where they print, then Boot, then look functions up
// in the loaded image and call them inside Run, whose result tells a call that came back from one
// that ended in a dead loop.
constexpr UINT32 kLevels = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO;

// A board with COM1 decoding at 0x3F8, as the firmware leaves it, and a
// UART on the memory bus with registers 4 bytes apart, as a PCI UART has.
struct Fixture {
  Fixture ()
  {
    // The two base bytes combine to 0x03F8, the port that the LegacyUartWord case writes. They are
    // set on the device itself, not through the SIO's ports.
    server.sio.Set (model::SuperIo::kUartA, model::SuperIo::kBaseHigh, 0x03);
    server.sio.Set (model::SuperIo::kUartA, model::SuperIo::kBaseLow, 0xF8);
    server.sio.Set (model::SuperIo::kUartA, model::SuperIo::kActivate, 0x01);
    mmioUart.Attach (b.mmio, kMmioUart);
  }

  // With registers 4 bytes apart, register n answers at this address plus 4 * n: offset 20 is
  // register 5, and offset 21 lies between registers 5 and 6.
  static constexpr uint64_t kMmioUart = 0xFE000000;

  // Must stay the first member: members are built in the order declared, and both devices below
  // take a reference to this one or its clock.
  model::Board       b;
  model::ServerBoard server{b};
  model::Uart16550   mmioUart{b.clock, 4};
};

struct AccessCase : support::Case {
  std::function<void (Fixture &)> access;
  const char                     *error; // the record's text, or nullptr: none
};

class GuestErrors : public testing::TestWithParam<AccessCase> {};

// Each case makes its access on a fresh fixture. The trace must hold it even when it is an error,
// so a bad access is recorded as well as passed on, not dropped.
TEST_P (GuestErrors, AreRecordedWithTheAccessWhichStillReachesTheDevice)
{
  Fixture f;
  // Drops whatever the set-up traced, so that a non-empty trace below can come from the case's
  // access alone.
  f.b.ClearTrace ();
  GetParam ().access (f);

  ASSERT_FALSE (f.b.trace.empty ());
  if (GetParam ().error == nullptr) {
    EXPECT_EQ (f.b.GuestErrorReport (), "");
    return;
  }
  // Stops the test here if the count is wrong, since the lines below index the first record.
  ASSERT_EQ (f.b.guestErrors.size (), 1u) << f.b.GuestErrorReport ();
  EXPECT_EQ (f.b.guestErrors[0].what, GetParam ().error);
  // In a case of several steps this pins the error to the last access: selecting a missing logical
  // device is no error, reading its register is.
  EXPECT_EQ (f.b.guestErrors[0].access, f.b.trace.back ());
  // The time needs its own check, because comparing two accesses leaves it out: the dead loop test
  // matches a traced access against a constant.
  EXPECT_EQ (f.b.guestErrors[0].access.timeNs, f.b.trace.back ().timeNs);
}

// Many cases come in pairs that differ in one respect, to show where an error begins. A dword read
// at MMIO offset 20 is accepted, a byte at 21 is not; a config dword at offset 2 is misaligned,
// while a word at offset 2 is aligned and gives no error even though the function is absent.
INSTANTIATE_TEST_SUITE_P (
    Accesses, GuestErrors,
    testing::Values (
        AccessCase{"CmosWord", [] (Fixture &f) { f.b.io.Write (0x70, 2, 0x7A); },
                   "CMOS ports take byte accesses only"},
        AccessCase{"CmosByte", [] (Fixture &f) { f.b.io.Write (0x70, 1, 0x7A); }, nullptr},
        AccessCase{"BmcSioWord", [] (Fixture &f) { f.b.io.Read (0x2E, 2); },
                   "BMC SIO ports take byte accesses only"},
        AccessCase{"SioDword", [] (Fixture &f) { f.b.io.Write (0x4E, 4, 0x07); },
                   "SIO ports take byte accesses only"},
        AccessCase{"SioRegisterOfAMissingDevice",
                   [] (Fixture &f) {
                     // Port 0x4E selects a register and 0x4F carries its data. Register 0x07 picks
                     // the logical device that the later access to register 0x30 refers to.
                     f.b.io.Write (0x4E, 1, 0x07);
                     f.b.io.Write (0x4F, 1, 0x05); // logical device 5: not on this part
                     f.b.io.Write (0x4E, 1, 0x30);
                     f.b.io.Read (0x4F, 1);
                   },
                   "SIO register of a logical device the part does not have"},
        AccessCase{"SioRegisterOfAUart",
                   [] (Fixture &f) {
                     // The same four steps as in the case above, with a device that exists, so the
                     // device number alone makes the difference.
                     f.b.io.Write (0x4E, 1, 0x07);
                     f.b.io.Write (0x4F, 1, model::SuperIo::kUartB);
                     f.b.io.Write (0x4E, 1, 0x30);
                     f.b.io.Read (0x4F, 1);
                   },
                   nullptr},
        AccessCase{"LegacyUartWord", [] (Fixture &f) { f.b.io.Write (0x3F8, 2, 0x41); },
                   "UART access wider than its registers"},
        AccessCase{"MmioUartDword", [] (Fixture &f) { f.b.mmio.Read (Fixture::kMmioUart + 20, 4); },
                   nullptr},
        AccessCase{"MmioUartBetweenRegisters",
                   [] (Fixture &f) { f.b.mmio.Read (Fixture::kMmioUart + 21, 1); },
                   "UART offset between registers"},
        AccessCase{"MmioUartQword", [] (Fixture &f) { f.b.mmio.Read (Fixture::kMmioUart + 8, 8); },
                   "UART access wider than its registers"},
        AccessCase{"ConfigQword", [] (Fixture &f) { f.b.mmio.Read (model::PciExpress::kBase, 8); },
                   "configuration access wider than a dword"},
        AccessCase{"ConfigDwordMisaligned",
                   [] (Fixture &f) { f.b.mmio.Read (model::PciExpress::kBase + 2, 4); },
                   "configuration access not aligned to its width"},
        AccessCase{"ConfigWordOfAnAbsentFunction",
                   [] (Fixture &f) { f.b.mmio.Read (model::PciExpress::kBase + (5 << 20) + 2, 2); },
                   nullptr},
        AccessCase{"UnimplementedMsrRead", [] (Fixture &f) { f.b.ReadMsr (0x10); },
                   "read of an MSR the processor does not implement"},
        AccessCase{"UnimplementedMsrWrite", [] (Fixture &f) { f.b.WriteMsr (0x10, 1); },
                   "write of an MSR the processor does not implement"},
        AccessCase{"ApicBaseRead", [] (Fixture &f) { f.b.ReadMsr (model::Board::kMsrApicBase); },
                   nullptr},
        AccessCase{"NothingDecodes", [] (Fixture &f) { f.b.io.Read (0x84, 4); }, nullptr}),
    support::CaseName ());

using DebugPrintFn = decltype (DebugPrint);

struct ImageCase : support::Case {
  host::ImageKind kind;
};

class SoundBoot : public testing::TestWithParam<ImageCase> {};

// Checks the boot and a later print together, as the error report is read once, at the end.
TEST_P (SoundBoot, MakesNoGuestError)
{
  host::Machine m (GetParam ().kind);
  m.server.SetCmosPrintLevel (kLevels);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.SignalAfterConsole ();
  auto *print = m.LoadedImage ().Function<DebugPrintFn> ("DebugPrint");
  // Run returns false for a call that ended in a dead loop, so this also shows that the print came
  // back.
  ASSERT_TRUE (m.Run ([&] { print (kLevels, "after the boot %d\n", 1); }));

  EXPECT_NE (m.Com1 ().find ("after the boot 1"), std::string::npos);
  // Keeps the last check from passing idly: without any MSR access, a clean report would say
  // nothing about MSRs.
  EXPECT_FALSE (m.board.TraceOf (Space::Msr).empty ()) << "the sinks look at the processor";
  EXPECT_EQ (m.board.GuestErrorReport (), "");
}

INSTANTIATE_TEST_SUITE_P (Images, SoundBoot,
                          testing::Values (ImageCase{"Firmware", host::ImageKind::Firmware},
                                           ImageCase{"BoardHook", host::ImageKind::BoardHook}),
                          support::CaseName ());

// What a reset can change, read as the driver would see it.
struct DeviceState {
  model::UartRegisters         com1, com2;
  // 512 bytes: the 256 registers of kUartA, then those of kUartB.
  std::vector<uint8_t>         sio;
  // Dwords of the host bridge, the upstream and downstream bridges and the BMC device, in that
  // order.
  std::vector<uint64_t>        config;
  std::map<uint8_t, uint8_t>   bmcSioRegisters;
  bool                         bmcSioOpen;
  uint8_t                      cmosIndex;
  std::map<uint32_t, uint64_t> msrs;
  // Where the BMC's BAR 0 decodes, or empty when nothing of it is forwarded.
  std::optional<uint64_t>      bar;

  // Asks the device models directly rather than through the I/O and memory buses, so it also works
  // on a board where COM1 or the BAR decodes nowhere. The initializers are positional and must
  // keep the order of the fields; the two empty ones are filled by the loops.
  static DeviceState Of (model::ServerBoard &s)
  {
    DeviceState d{s.com1,
                  s.com2,
                  {},
                  {},
                  s.bmcSio.registers,
                  s.bmcSio.open,
                  s.cmos.index,
                  s.board.msrs,
                  s.pcie.DecodedAt (*s.bmcDevice, 0)};
    for (uint8_t ldn : {model::SuperIo::kUartA, model::SuperIo::kUartB}) {
      for (unsigned reg = 0; reg < 256; ++reg) {
        d.sio.push_back (s.sio.Get (ldn, static_cast<uint8_t> (reg)));
      }
    }
    // The casts give the list one element type, which a braced list in a range-for needs.
    for (const model::PciFunction *f :
         {&s.pcie.HostBridge (), static_cast<model::PciFunction *> (&s.upstream),
          static_cast<model::PciFunction *> (&s.downstream),
          static_cast<model::PciFunction *> (s.bmcDevice)}) {
      for (uint32_t reg = 0; reg < model::PciFunction::kConfigSize; reg += 4) {
        d.config.push_back (f->ConfigRead (reg, 4));
      }
    }
    return d;
  }

  // Compares seven registers of each UART and leaves out its recorded writes and its fault
  // setting. Those outlive a reset, so counting them would make a reset board differ from a fresh
  // one.
  bool operator== (const DeviceState &o) const
  {
    auto regs = [] (const model::UartRegisters &r) {
      return std::vector<uint8_t>{r.lcr, r.dll, r.dlm, r.ier, r.mcr, r.fcr, r.scr};
    };
    return regs (com1) == regs (o.com1) && regs (com2) == regs (o.com2) && sio == o.sio &&
           config == o.config && bmcSioRegisters == o.bmcSioRegisters &&
           bmcSioOpen == o.bmcSioOpen && cmosIndex == o.cmosIndex && msrs == o.msrs && bar == o.bar;
  }
};

// Hardware routes every access on its own: a BAR that the bridges' windows
// cover only in part answers in that part, at its own offsets, and nothing
// answers in the rest.
TEST (PciExpress, ABarForwardedInPartAnswersThereAtItsOwnOffsets)
{
  Fixture             f;
  model::ServerBoard &s = f.server;
  s.ConfigureBmcPath ();
  // A value the read through the bus can recognise further down.
  s.bmcMemory.SetWriteIndex (0x1234);
  const uint64_t index = model::ServerBoard::kLogWindow + BMC_LOG_INDEX_OFFSET;
  // The upstream bridge forwards the BAR's first MiB and its last 4 MiB,
  // through its two windows; the downstream one all 16 MiB.
  s.upstream.SetMemoryWindow (0x94C, 0x94F);
  // Windows count in MiB and include their limit: 0x940 to 0x940 is 0x94000000 to 0x940FFFFF, one
  // MiB, and 0x94C to 0x94F above is four.
  s.upstream.SetPrefetchableWindow (0x940, 0x940);
  s.pcie.Refresh ();

  // A BAR forwarded in part still reports its own start; the closed windows below give no address
  // at all.
  EXPECT_EQ (s.pcie.DecodedAt (*s.bmcDevice, 0), model::ServerBoard::kBmcBar);
  EXPECT_TRUE (s.pcie.Decodes (*s.bmcDevice, 0, index, 4));
  EXPECT_TRUE (s.pcie.Decodes (*s.bmcDevice, 0, model::ServerBoard::kBmcBar, 0x100000));
  // One byte more than the forwarded MiB reaches into the gap between the windows, so the range as
  // a whole does not decode.
  EXPECT_FALSE (s.pcie.Decodes (*s.bmcDevice, 0, model::ServerBoard::kBmcBar, 0x100001));
  EXPECT_FALSE (s.pcie.Decodes (*s.bmcDevice, 0, model::ServerBoard::kLogWindow - 4, 4));
  EXPECT_EQ (f.b.mmio.Read (index, 4), 0x1234u);
  // No error so far, so the single record expected next must come from the write into the gap.
  EXPECT_EQ (f.b.GuestErrorReport (), "");

  f.b.mmio.Write (model::ServerBoard::kLogWindow - 4, 4, 0);
  ASSERT_EQ (f.b.guestErrors.size (), 1u);
  EXPECT_EQ (f.b.guestErrors[0].what, "memory write where no device decodes");

  // Both windows closed: the BAR still lies there, but nothing of it decodes.
  s.upstream.SetMemoryWindow (0xFFF, 0);
  // A base above its limit closes a bridge window.
  s.upstream.SetPrefetchableWindow (0xFFF, 0);
  s.pcie.Refresh ();
  EXPECT_EQ (s.pcie.DecodedAt (*s.bmcDevice, 0), std::nullopt);
  EXPECT_FALSE (s.pcie.Decodes (*s.bmcDevice, 0, index, 4));
  EXPECT_EQ (f.b.mmio.Read (index, 4), 0xFFFFFFFFu);
}

TEST (Reset, PutsABootedBoardsDevicesBackAsBuiltAndKeepsWhatOutlivesIt)
{
  // Is not booted, and serves as the picture of the devices as built.
  host::Machine fresh;
  host::Machine m ({.image = host::ImageKind::BoardHook});
  m.server.SetCmosPrintLevel (kLevels);
  m.server.ConfigureBmcPath ();
  m.server.RunOnApplicationProcessor ();
  // Set so that the end of the test can tell whether the reset left the fault in place.
  m.server.com2.fault = model::Uart16550::Fault::AllOnes;
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.SignalAfterConsole ();
  const std::string log      = m.server.BmcLogText ();
  const std::string com1     = m.Com1 ();
  const size_t      recorded = m.server.com1.writes.size ();
  // If the boot had left the devices as built, the comparison after the reset would pass without
  // proving anything.
  ASSERT_FALSE (DeviceState::Of (m.server) == DeviceState::Of (fresh.server))
      << "the boot changed nothing to reset";

  m.server.Reset ();

  EXPECT_TRUE (DeviceState::Of (m.server) == DeviceState::Of (fresh.server));
  // The SIO's base address for COM1 went back with the reset, so the read finds no device and
  // returns all ones.
  EXPECT_EQ (m.board.io.Read (0x3F8 + 3, 1), 0xFFu) << "COM1 decodes nowhere after a reset";
  EXPECT_EQ (m.server.BmcLogText (), log) << "the BMC's memory is not the host's to reset";
  // The print level is stored low byte first from 0x7A: error 0x80000000, warn 0x02 and info 0x40
  // make 0x80000042, whose low byte is 0x42.
  EXPECT_EQ (m.server.cmos.bytes[0x7A], 0x42u) << "CMOS RAM is battery-backed";
  EXPECT_EQ (m.Com1 (), com1) << "what left the line stays on it";
  EXPECT_EQ (m.server.com1.writes.size (), recorded);
  EXPECT_EQ (m.server.com2.fault, model::Uart16550::Fault::AllOnes);
}

TEST (Board, MsrAccessesTakeVirtualTimeAndReachTheObserver)
{
  model::Board        b;
  std::vector<Access> seen;
  b.observer = [&] (const Access &a) { seen.push_back (a); };

  // An ordinary port read first, so that the MSR accesses are seen to share one sequence and one
  // clock with it.
  b.io.Read (0x80, 1);
  EXPECT_EQ (b.ReadMsr (model::Board::kMsrApicBase), model::Board::kDefaultApicBase);
  b.WriteMsr (model::Board::kMsrApicBase, 0xFEE00800);

  ASSERT_EQ (seen.size (), 3u);
  EXPECT_EQ (seen, b.trace);
  EXPECT_EQ (seen[1], (Access{Space::Msr, Dir::Read, 0x1B, 8, model::Board::kDefaultApicBase, 0}));
  EXPECT_EQ (seen[2], (Access{Space::Msr, Dir::Write, 0x1B, 8, 0xFEE00800, 0}));
  for (size_t i = 0; i < seen.size (); ++i) {
    // An access is stamped after its cost is added: the first at one cost, the third at three,
    // which is also where the clock stands at the end.
    EXPECT_EQ (seen[i].timeNs, (i + 1) * model::Clock::kAccessCostNs) << i;
  }
  EXPECT_EQ (b.clock.Now (), 3 * model::Clock::kAccessCostNs);
}

// A step a guard would take on its way out, such as closing a
// configuration space the code opened.
struct ClosesOnExit {
  model::Board &b;
  // Serves as a probe: had the dead loop unwound the stack, this write would be the last access in
  // the trace in place of the dead loop's signal.
  ~ClosesOnExit ()
  {
    b.io.Write (0x2E, 1, 0xAA);
  }
};

using support::kDeadLoopSignal;

TEST (DeadLoop, EndsItsCallWhereItStandsAndTheNextCallsRunAsUsual)
{
  host::Machine m;
  m.server.SetCmosPrintLevel (kLevels);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  auto *deadLoop = m.LoadedImage ().Function<VOID EFIAPI ()> ("CpuDeadLoop");
  auto *print    = m.LoadedImage ().Function<DebugPrintFn> ("DebugPrint");

  // Again and again on the same stacks, once from inside another call.
  bool after = false;
  for (int i = 0; i < 3; ++i) {
    // Each round must find its own signal at the end of the trace, not the one from the round
    // before.
    m.board.ClearTrace ();
    EXPECT_FALSE (m.Run ([&] {
      // Stands before the dead loop, so that it is alive when the call is abandoned.
      ClosesOnExit guard{m.board};
      deadLoop ();
      after = true;
    }));
    EXPECT_FALSE (after) << "nothing after the dead loop runs";
    ASSERT_FALSE (m.board.trace.empty ());
    EXPECT_EQ (m.board.trace.back (), kDeadLoopSignal) << "the guard was unwound";
  }
  bool outerGoesOn = false;
  EXPECT_TRUE (m.Run ([&] {
    // The dead loop ends the innermost Run alone; the outer call carries on and returns true.
    EXPECT_FALSE (m.Run ([&] { deadLoop (); }));
    outerGoesOn = true;
  }));
  EXPECT_TRUE (outerGoesOn);
  // Three from the loop and one from the nested call.
  EXPECT_EQ (m.deadLoops, 4u);

  // The stacks the dead loops left serve the next calls.
  m.SignalAfterConsole ();
  EXPECT_TRUE (m.Run ([&] { print (kLevels, "still %a\n", "here"); }));
  EXPECT_NE (m.Com1 ().find ("still here"), std::string::npos);
  // Unlike a dead loop, a C++ exception does travel out of Run.
  EXPECT_THROW (m.Run ([&] { m.LoadedImage ().Global<int> ("NoSuchSymbol"); }), host::MissingSymbol)
      << "an exception inside a call reaches its caller";
}

TEST (Loader, AFreshLoadBesideAReusedCopyStartsFromTheLoadTimeGlobals)
{
  {
    // This machine goes at the end of the block but its image stays in memory, with gBS set by the
    // boot.
    host::Machine reused ({.reuseImage = true});
    reused.server.SetCmosPrintLevel (kLevels);
    ASSERT_EQ (reused.Boot (), EFI_SUCCESS);
    reused.SignalAfterConsole ();
    ASSERT_NE (reused.LoadedImage ().Global<void *> ("gBS"), nullptr);
  } // the reused copy stays loaded

  host::Machine m;
  // Starts as a non-null address, so that a null below proves the hook ran and read the global.
  void         *bootServices = &m;
  // Has to be in place before Boot, as it looks at the image before its entry point has run.
  m.beforeEntry = [&] (host::Image &image) { bootServices = image.Global<void *> ("gBS"); };
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  EXPECT_EQ (bootServices, nullptr) << "the reused copy's globals came along";
  // Shows that the boot does set this global, so the null seen earlier was its load-time value.
  EXPECT_NE (m.LoadedImage ().Global<void *> ("gBS"), nullptr);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
