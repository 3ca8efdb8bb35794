// The console under other build settings, each given to one boot of the
// variant image: flow control and cable detection, FIFO and line settings.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Tests/SerialRig.h"

namespace {
namespace TOLVANE_TEST_UNIT {

using serial::BothThr;
using serial::Hex;
using serial::Join;
using serial::Message;
using serial::Only;
using serial::Rig;

// Boots an image whose serial settings can be changed per test and checks how the console acts on
// them: flow control, cable detection, FIFO mode, line settings and register layout. A test sets
// configure, which writes the settings when the image is entered, so it has to be in place before
// Boot. The modem inputs of the UART models play the peer. Results are checked by the returned
// count, by the log of the latest call and by what arrives on the wire.
constexpr uint8_t kCts = model::Uart16550::Msr::Cts;
constexpr uint8_t kDsr = model::Uart16550::Msr::Dsr;

// A peer that never lets data through may cost a message one wait that
// gives up, which polls both ports' modem status, and what the message
// itself takes.
constexpr size_t kStuckPeerBudget = 2 * serial::kGiveUpPolls + 10'000;

struct Settings {
  bool flowControl = false;
  bool detectCable = false;
};

// The variant image with these settings.
struct SettingsRig : Rig {
  explicit SettingsRig (Settings s) : Rig (host::ImageKind::SerialSettings)
  {
    // Captures the settings by value, because the hook runs at a later boot, when the
    // constructor's argument no longer exists.
    configure = [s] (HOST_SERIAL_SETTINGS &settings) {
      settings.UseHardwareFlowControl = s.flowControl;
      settings.DetectCable            = s.detectCable;
    };
  }
};

// Compares boot, write and flush on both images, so that results from the settings image can stand
// for the firmware. Strict mode and a baud other than the default bring the FIFO reset and the
// baud selection into the comparison.
TEST (SerialSettingsImage, WithTheFirmwaresSettingsItBehavesAsTheFirmwareImage)
{
  std::vector<std::string> logs[2];
  for (const auto kind : {host::ImageKind::Firmware, host::ImageKind::SerialSettings}) {
    Rig b (kind);
    b.m.server.SetCmosBaudSelect (0x02);
    b.m.server.pcie.SetFifoCheckMode (4);
    auto &log = logs[kind == host::ImageKind::Firmware ? 0 : 1];
    ASSERT_EQ (b.Boot (), EFI_SUCCESS);
    log = b.Log ();
    ASSERT_EQ (b.Write (Message (40)), 40u);
    // The log is gathered after each call because the next call starts the record anew.
    log = Join ({log, b.Log ()});
    ASSERT_EQ (b.Flush (), 0u);
    log = Join ({log, b.Log ()});
  }
  EXPECT_EQ (logs[0], logs[1]);
}

// msr is what the port's modem status register reads, and ready is the answer the image must
// derive from it.
struct ReadyCase : support::Case {
  Settings settings;
  uint8_t  msr;
  bool     ready;
};

class FlowControlReady : public testing::TestWithParam<ReadyCase> {};

TEST_P (FlowControlReady, ReadsModemStatusOnlyWithFlowControl)
{
  const ReadyCase &c = GetParam ();
  SettingsRig      b (c.settings);
  b.m.server.com1.msrInputs = c.msr;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  auto *ready = b.Function<decltype (UartFlowControlReady)> ("UartFlowControlReady");
  // The function is called through its raw pointer, without a Rig wrapper, so the boot's accesses
  // have to be marked off by hand.
  b.MarkAccesses ();

  EXPECT_EQ (ready (serial::kCom1) != FALSE, c.ready);

  // Without flow control the answer must come without touching the port, so the expected log is
  // empty.
  EXPECT_EQ (b.Log (), c.settings.flowControl
                           ? std::vector<std::string>{"3F8 MSR -> " + Hex (c.msr)}
                           : std::vector<std::string>{});
}

// CTS is 0x10 and DSR is 0x20. With cable detection both must be set. Without it the port is held
// off only when those two bits read exactly 0x20: 0xE0 masked with 0x30 is 0x20 and stops output,
// while 0x00 means no peer and lets it pass.
INSTANTIATE_TEST_SUITE_P (
    Lines, FlowControlReady,
    testing::Values (ReadyCase{"FlowControlOff", {false, false}, 0x00, true},
                     ReadyCase{"CableDetectAloneDoesNothing", {false, true}, 0x00, true},
                     // With cable detection: both CTS and DSR.
                     ReadyCase{"DetectCtsAndDsr", {true, true}, kCts | kDsr, true},
                     ReadyCase{"DetectEveryInput", {true, true}, 0xF0, true},
                     ReadyCase{"DetectCtsOnly", {true, true}, kCts, false},
                     ReadyCase{"DetectDsrOnly", {true, true}, kDsr, false},
                     ReadyCase{"DetectNothing", {true, true}, 0x00, false},
                     // Without: only a present peer (DSR) holding CTS low stops output.
                     ReadyCase{"DsrWithoutCts", {true, false}, kDsr, false},
                     ReadyCase{"DsrRiDcdWithoutCts", {true, false}, 0xE0, false},
                     ReadyCase{"CtsAndDsr", {true, false}, kCts | kDsr, true},
                     ReadyCase{"CtsWithoutDsr", {true, false}, kCts, true},
                     ReadyCase{"NoCable", {true, false}, 0x00, true}),
    support::CaseName ());

// beforeEachByte lists the modem status reads expected in front of each byte, which shows which
// ports were asked.
struct PeerCase : support::Case {
  Settings                 settings;
  uint8_t                  com1Msr, com2Msr;
  std::vector<std::string> beforeEachByte;
};

class FlowControlWrite : public testing::TestWithParam<PeerCase> {};

// One ready peer is enough to send the byte to both ports. COM2 is asked only when COM1 is not
// ready, and the question is put again for each byte.
TEST_P (FlowControlWrite, EachByteWaitsForOneReadyPeerThenGoesToBoth)
{
  const PeerCase &c = GetParam ();
  SettingsRig     b (c.settings);
  b.m.server.com1.msrInputs = c.com1Msr;
  b.m.server.com2.msrInputs = c.com2Msr;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (b.Write ("Hi!"), 3u);

  std::vector<std::string> expected = {"cfg 00:00.0 r8 FC -> 00", "3F8 IIR -> C1", "3F8 LSR -> 60",
                                       "2F8 LSR -> 60"};
  for (const char c1 : std::string ("Hi!")) {
    // The FIFO check and the LSR waits come once for the block, while the modem status lines
    // repeat for each of the three bytes.
    expected = Join ({expected, c.beforeEachByte, BothThr (std::string (1, c1))});
  }
  EXPECT_EQ (b.Log (), expected);
  EXPECT_EQ (b.m.Com1 (), "Hi!");
  EXPECT_EQ (b.m.Com2 (), "Hi!");
}

// In the last case COM1 has CTS without DSR, which cable detection does not accept, so COM2 is
// read as well. COM2 reads 30 and is ready, and the byte still goes to COM1 too.
INSTANTIATE_TEST_SUITE_P (
    Peers, FlowControlWrite,
    testing::Values (
        PeerCase{"Com1ReadySoCom2IsNotAsked", {true, false}, kCts | kDsr, kDsr, {"3F8 MSR -> 30"}},
        PeerCase{"Com1HeldOffCom2WithoutCable",
                 {true, false},
                 kDsr,
                 0x00,
                 {"3F8 MSR -> 20", "2F8 MSR -> 00"}},
        PeerCase{"CableDetectCom1WithoutDsr",
                 {true, true},
                 kCts,
                 kCts | kDsr,
                 {"3F8 MSR -> 10", "2F8 MSR -> 30"}}),
    support::CaseName ());

struct HeldOffCase : support::Case {
  size_t sentBeforeHold; // bytes that go out before both peers hold CTS low
};

class FlowControlHeldOff : public testing::TestWithParam<HeldOffCase> {};

// Unlike a failed FIFO check, which returns 0, a peer that holds the line off makes the write
// return the bytes already sent. With a hold after 20 bytes, the first block of 16 and 4 bytes of
// the second are out, and the result is 20.
TEST_P (FlowControlHeldOff, AWriteGivesUpAndReturnsWhatWasSent)
{
  const size_t n = GetParam ().sentBeforeHold;
  SettingsRig  b ({.flowControl = true});
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  size_t sent = 0;
  auto   hold = [&] {
    b.m.server.com1.msrInputs = kDsr;
    b.m.server.com2.msrInputs = kDsr;
  };
  // The tap compares the count after adding one, so it cannot match 0. A hold from the start has
  // to be set before the write.
  if (n == 0) {
    hold ();
  }
  // Installed after the boot, because the divisor's low byte is written to the same address and
  // would be counted as text.
  b.tap = [&] (const model::Access &a) {
    // COM2 gets a byte after COM1, so a write here completes that byte on both ports and sent
    // counts whole bytes.
    if (a.dir == model::Dir::Write && a.address == serial::kCom2 && ++sent == n) {
      hold ();
    }
  };
  const std::string text = Message (40);

  EXPECT_EQ (b.Write (text), n);

  EXPECT_LT (b.Accesses (), kStuckPeerBudget);
  // The repair raises CTS and DSR, so a watchdog that fired would have let the held write go on.
  EXPECT_FALSE (b.watchdogFired);
  EXPECT_EQ (b.m.Com1 (), text.substr (0, n));
  EXPECT_EQ (b.m.Com2 (), text.substr (0, n));
}

INSTANTIATE_TEST_SUITE_P (Holds, FlowControlHeldOff,
                          testing::Values (HeldOffCase{"FromTheStart", 0},
                                           HeldOffCase{"InTheFirstBlock", 5},
                                           HeldOffCase{"InTheSecondBlock", 20}),
                          support::CaseName ());

struct PeerLines : support::Case {
  uint8_t msr;
};

class FlowControlFlush : public testing::TestWithParam<PeerLines> {};

// A flush waits for both peers, where a write is content with one. COM1 keeps its default inputs,
// which read 30.
TEST_P (FlowControlFlush, WaitsForEachPeerInTurnAfterTheDrain)
{
  SettingsRig b ({.flowControl = true, .detectCable = true});
  b.m.server.com2.msrInputs = GetParam ().msr;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (b.Flush (), 0u);

  EXPECT_EQ (b.Log (),
             (std::vector<std::string>{"cfg 00:00.0 r8 FC -> 00", "3F8 LSR -> 60", "2F8 LSR -> 60",
                                       "3F8 MSR -> 30", "2F8 MSR -> " + Hex (GetParam ().msr)}));
  EXPECT_LT (b.Accesses (), kStuckPeerBudget);
  EXPECT_FALSE (b.watchdogFired);
}

INSTANTIATE_TEST_SUITE_P (Com2Lines, FlowControlFlush,
                          testing::Values (PeerLines{"CtsAndDsr", kCts | kDsr},
                                           PeerLines{"CtsOnly", kCts}),
                          support::CaseName ());

// Gives the FIFO settings of one boot and, derived from them, the FCR value the UARTs must end
// with and the block size of a write.
struct FifoCase : support::Case {
  uint8_t  fifoControl;
  uint32_t extendedSize;
  uint8_t  programmed; // the FCR value after the reset write
  size_t   block;      // bytes a block, 0 when nothing goes out
};

class FifoSettings : public testing::TestWithParam<FifoCase> {};

// The block size is not visible directly, so it is worked out from the number of FIFO checks, one
// in front of each block.
TEST_P (FifoSettings, TheFifoSettingPicksTheProgrammingAndTheBlockSize)
{
  const FifoCase &c = GetParam ();
  Rig             b (host::ImageKind::SerialSettings);
  b.configure = [&] (HOST_SERIAL_SETTINGS &s) {
    s.FifoControl        = c.fifoControl;
    s.ExtendedTxFifoSize = c.extendedSize;
  };
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  // FCR is cleared before the final value is written. The two FIFO reset bits, 0x06, are dropped
  // from the setting: 0x27 is programmed as 0x21 and 0x06 as 0x00.
  EXPECT_EQ (Only (b.Log (), {"3F8 FCR", "2F8 FCR"}),
             (std::vector<std::string>{"3F8 FCR <- 00", "3F8 FCR <- " + Hex (c.programmed),
                                       "2F8 FCR <- 00", "2F8 FCR <- " + Hex (c.programmed)}));
  const std::string text = Message (40);

  EXPECT_EQ (b.Write (text), c.block != 0 ? 40u : 0u);

  // Rounded up, so a last partial block counts: 40 bytes make 3 checks at 16 a block, 5 at 8 and
  // 40 at 1. With block 0 the single check is the one that fails.
  const size_t checks = c.block != 0 ? (40 + c.block - 1) / c.block : 1;
  EXPECT_EQ (Only (b.Log (), {"3F8 IIR"}).size (), checks);
  EXPECT_EQ (b.m.Com1 (), c.block != 0 ? text : "");
  EXPECT_EQ (b.m.Com2 (), b.m.Com1 ());
}

// The extended size counts only when bit 5 of the setting is on: with 0x01 the 64 is ignored and a
// block stays 16. An extended size of 0 is treated as 1, so the write still moves forward.
INSTANTIATE_TEST_SUITE_P (Fifos, FifoSettings,
                          testing::Values (FifoCase{"Enabled", 0x01, 64, 0x01, 16},
                                           FifoCase{"ExtendedDepth", 0x27, 8, 0x21, 8},
                                           FifoCase{"ExtendedDepthZeroSendsByteByByte", 0x21, 0,
                                                    0x21, 1},
                                           // Without FIFOs the check before the first block fails.
                                           FifoCase{"Disabled", 0x06, 64, 0x00, 0}),
                          support::CaseName ());

// 0x9B masked to bits 0 to 5 is 0x1B. COM1 already runs with that and is left alone, while COM2
// holds 0x03 and is programmed.
TEST (SerialSettings, OnlyLineSettingBits0To5AreComparedAndProgrammed)
{
  Rig b (host::ImageKind::SerialSettings);
  b.configure = [] (HOST_SERIAL_SETTINGS &s) { s.LineControl = 0x9B; }; // with the latch bit
  b.m.server.com1.lcr = 0x1B;
  b.m.server.com1.dll = 1;
  b.m.server.com1.fcr = 0x01; // an earlier phase left it running, FIFOs on
  b.m.server.com2.lcr = 0x03;
  b.m.server.com2.dll = 1;

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (Only (b.Log (), {"3F8 LCR <-"}),
             (std::vector<std::string>{"3F8 LCR <- 9B", "3F8 LCR <- 1B"}))
      << "only the probe";
  // The first two writes are the probe, opening the latch with 83 and restoring 03. The last two
  // program the port, and they end with 1B rather than 9B, so the latch does not stay open.
  EXPECT_EQ (Only (b.Log (), {"2F8 LCR <-"}),
             (std::vector<std::string>{"2F8 LCR <- 83", "2F8 LCR <- 03", "2F8 LCR <- 80",
                                       "2F8 LCR <- 1B"}));
  ASSERT_EQ (b.Write ("8E1"), 3u);
  // The terminal must use 0x1B, which is eight data bits, even parity and one stop bit. Screen's
  // default of 0x03 has no parity.
  EXPECT_EQ (Rig::Screen (b.m.server.com1, 1, 0x1B), "8E1");
  EXPECT_EQ (Rig::Screen (b.m.server.com2, 1, 0x1B), "8E1");
}

} // namespace TOLVANE_TEST_UNIT
} // namespace

namespace {
namespace TOLVANE_TEST_UNIT {

// 32-bit MMIO registers off a 4-byte boundary describe no usable UART:
// discovery gives no base, so the console reports nothing and nothing
// recurses through the access's own alignment assertion.
TEST (SerialSettings, MisalignedWideMmioRegistersMeanNoUart)
{
  // The first pair has a base off the boundary. The second has an aligned base but a stride of 1,
  // which puts register 1 at 0xFED00001.
  for (const auto &setting : {std::pair<uint64_t, uint32_t>{0xFED00002, 4},
                              std::pair<uint64_t, uint32_t>{0xFED00000, 1}}) {
    const uint64_t base   = setting.first;
    const uint32_t stride = setting.second;
    Rig            b (host::ImageKind::SerialSettings);
    b.configure = [base, stride] (HOST_SERIAL_SETTINGS &settings) {
      settings.UseMmio             = 1;
      settings.RegisterAccessWidth = 32;
      settings.RegisterBase        = base;
      settings.RegisterStride      = stride;
    };
    // Turns on the image's own messages, so the boot itself also uses the console that has no
    // UART.
    b.m.server.SetCmosPrintLevel (0xFFFFFFFF);

    // Asks that the boot comes back with a status and leaves open which one.
    ASSERT_TRUE (b.Boot ().has_value ());
    EXPECT_EQ (b.FindBase (), 0u);
    EXPECT_EQ (b.Write (Message (40)), 0u);
    // Looks at the flush-free write, the last call recorded. Eight registers at stride 4 span 32
    // bytes, so the 0x100 window covers both layouts.
    EXPECT_TRUE (b.m.board.TraceOf (model::Space::Mmio, base, base + 0x100).empty ())
        << "no register of the described UART was touched";
  }
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
