// The console on the two legacy UARTs: how the boot programs them, and how
// a write reaches both, block by block.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include <algorithm>

#include "Tests/SerialRig.h"

namespace {
namespace TOLVANE_TEST_UNIT {

using serial::BothThr;
using serial::Hex;
using serial::Join;
using serial::Message;
using serial::Only;
using serial::Rig;
using Fault = model::Uart16550::Fault;

// Boots an image on a model board with two UARTs and checks the console from outside, by the bus
// accesses it makes and the bytes that reach the wire. A test prepares the UART models, boots
// through Rig, writes or flushes, then compares the log with one put together from Probe, Program,
// BothThr and Join. Those logs fix the order of accesses too, so a reordered register write fails
// even when the text arrives. What is set on a UART before Boot shapes the bring-up, what is set
// after it shapes the writes alone. Log and Accesses cover the latest Rig call, so they must be
// read before the next one.
struct PortState {
  uint8_t  lcr;
  uint16_t divisor;
};

// What a UART holds after reset, before anything set it up.
constexpr PortState kReset = {0x00, 0x000C};

// Assigns the model's registers directly, without bus accesses, so it has to run before Boot.
void Preset (model::Uart16550 &uart, PortState s)
{
  // The divisor is split over the two latch bytes: 0x000C becomes DLL 0x0C and DLM 0x00.
  uart.lcr = s.lcr;
  uart.dll = static_cast<uint8_t> (s.divisor);
  uart.dlm = static_cast<uint8_t> (s.divisor >> 8);
  // What an earlier phase left running; a port it set up keeps all of it.
  uart.ier = 0x05;
  // Like the IER and FCR values around it, this differs from what Program leaves (IER 00, MCR 00,
  // FCR 01), so a skipped port can be told from a programmed one.
  uart.mcr = 0x0B;
  uart.fcr = 0x07;
}

// Reading the line settings, then the divisor through the latch, which is
// closed again with the line settings as they were.
std::vector<std::string> Probe (const std::string &port, PortState s)
{
  // With line settings 0x1B the latch is opened by writing 9B and closed by writing 1B back. LCR
  // appears twice at the start because the log folds repeated reads of LSR and MSR but not of LCR.
  const std::string line = Hex (s.lcr), latched = Hex (s.lcr | 0x80);
  return {port + " LCR -> " + line,
          port + " LCR -> " + line,
          port + " LCR <- " + latched,
          port + " DLM -> " + Hex (s.divisor >> 8),
          port + " DLL -> " + Hex (s.divisor & 0xFF),
          port + " LCR -> " + latched,
          port + " LCR <- " + line};
}

// The LSR line is the drain wait, folded to its last read: 60 means both the holding register and
// the shifter are empty, so the divisor can change without garbling a character. LCR 80 opens the
// latch, and LCR 03 closes it and selects eight data bits, no parity, one stop bit. For divisor 12
// the latch lines are DLM 00 and DLL 0C.
std::vector<std::string> Program (const std::string &port, uint16_t divisor)
{
  return {port + " LSR -> 60",
          port + " LCR <- 80",
          port + " DLM <- " + Hex (divisor >> 8),
          port + " DLL <- " + Hex (divisor & 0xFF),
          port + " LCR <- 03",
          port + " FCR <- 00",
          port + " FCR <- 01",
          port + " IER <- 00",
          port + " MCR <- 00"};
}

// One boot: the CMOS baud byte, what both UARTs hold beforehand, the divisor both must end with,
// and which of them the boot has to program to get there.
struct ProgrammingCase : support::Case {
  uint8_t   cmos6F;
  PortState com1, com2;
  uint16_t  divisor;
  bool      programsCom1, programsCom2;
};

class BootProgramming : public testing::TestWithParam<ProgrammingCase> {};

TEST_P (BootProgramming, ProgramsEachPortThatDiffersAtTheSelectedBaud)
{
  const ProgrammingCase &c = GetParam ();
  Rig                    b;
  b.m.server.SetCmosBaudSelect (c.cmos6F);
  Preset (b.m.server.com1, c.com1);
  Preset (b.m.server.com2, c.com2);

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  const auto log = b.Log ();
  // The order matters here: COM1 is probed and, if needed, programmed before COM2 is probed. A
  // port that already matches contributes its probe lines and nothing more.
  EXPECT_EQ (Only (log, {"3F8 ", "2F8 "}),
             Join ({Probe ("3F8", c.com1),
                    c.programsCom1 ? Program ("3F8", c.divisor) : std::vector<std::string>{},
                    Probe ("2F8", c.com2),
                    c.programsCom2 ? Program ("2F8", c.divisor) : std::vector<std::string>{}}));
  // The CMOS index goes to port 0x70 before the data is read, so counting the index writes counts
  // the reads of the baud byte.
  EXPECT_EQ (std::count (log.begin (), log.end (), "io 70 <- 6F"), 1)
      << "one baud read serves both";

  for (auto [uart, programmed] :
       {std::pair{&b.m.server.com1, c.programsCom1}, std::pair{&b.m.server.com2, c.programsCom2}}) {
    // Holds in both branches: a port that was skipped must have had the selected divisor already.
    EXPECT_EQ (uart->Divisor (), c.divisor);
    if (programmed) {
      EXPECT_EQ (uart->lcr, 0x03);
      EXPECT_EQ (uart->ier, 0x00) << "polled";
      EXPECT_EQ (uart->mcr, 0x00);
      EXPECT_EQ (uart->fcr, 0x01) << "FIFOs on, not reset";
    } else {
      EXPECT_EQ (uart->ier, 0x05) << "a configured port keeps what it had";
      EXPECT_EQ (uart->mcr, 0x0B);
    }
  }

  ASSERT_EQ (b.Write ("Tolvane"), 7u);
  // Each terminal listens at the selected divisor, so a port left at another rate would not show
  // the text.
  EXPECT_EQ (Rig::Screen (b.m.server.com1, c.divisor), "Tolvane");
  EXPECT_EQ (Rig::Screen (b.m.server.com2, c.divisor), "Tolvane");
}

// Bits 1 and 2 of the CMOS byte select the baud, and the divisor is 115200 divided by it: 0x02
// gives 57600 and 2, 0x04 gives 19200 and 6, 0x06 gives 9600 and 12. 0xF9 is 1111 1001 in binary,
// so both bits are clear and the divisor is 1. For the line settings, 0x43 masked to bits 0 to 5
// is 0x03 and counts as equal, while 0x1B does not.
INSTANTIATE_TEST_SUITE_P (
    Bauds, BootProgramming,
    testing::Values (
        ProgrammingCase{"Cmos02Is57600", 0x02, kReset, kReset, 2, true, true},
        ProgrammingCase{"CmosF9HasBits1And2ClearSo115200", 0xF9, kReset, kReset, 1, true, true},
        ProgrammingCase{"Cmos04Is19200", 0x04, kReset, kReset, 6, true, true},
        // The reset divisor is already 12, but the line settings are not.
        ProgrammingCase{"Cmos06Is9600", 0x06, kReset, kReset, 12, true, true},
        ProgrammingCase{"Com1AlreadyRunsSoOnlyCom2", 0x06, {0x03, 12}, kReset, 12, false, true},
        ProgrammingCase{
            "Com2AlreadyRunsCom1HasTheWrongDivisor", 0x02, {0x03, 12}, {0x03, 2}, 2, true, false},
        ProgrammingCase{"SameDivisorOtherLineSettings", 0x00, {0x1B, 1}, {0x03, 1}, 1, true, false},
        ProgrammingCase{"OnlyLineBits0To5Count", 0x00, {0x43, 1}, {0x03, 1}, 1, false, false}),
    support::CaseName ());

// The boot selects divisor 1 while COM1 still runs at its reset divisor 12, so the port must be
// reprogrammed with characters waiting in it.
TEST (SerialPortInitialize, AnEarlierPhasesLastCharactersLeaveBeforeThePortIsReprogrammed)
{
  Rig               b;
  model::Uart16550 &com1 = b.m.server.com1;
  com1.lcr               = 0x03; // 9600 baud, FIFOs on, the tail still queued
  com1.fcr               = 0x01;
  for (const char c : std::string ("PEI done\r\n")) {
    // Offset 0 is the transmit register while the latch is closed. The ten characters fit the
    // 16-byte FIFO, so none is lost before the boot starts.
    com1.Write (0, 1, static_cast<uint8_t> (c));
  }

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (com1.Divisor (), 1);
  // Read at the old divisor: a character still in the UART when the divisor became 1 would be
  // missing or garbled here.
  EXPECT_EQ (Rig::Screen (com1, 12), "PEI done\r\n");
}

// A block is at most one FIFO's depth, so 40 bytes split into 16, 16 and 8, with a new wait before
// each block.
TEST (SerialPortWrite, FortyBytesGoOutInBlocksOfSixteenSixteenAndEightToBothUarts)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  const std::string text = Message (40);

  EXPECT_EQ (b.Write (text), 40u);

  // The FIFO check reads COM1's IIR alone, then both ports are waited for, and only then does the
  // first byte go out. Waiting for both before the block lets the bytes be written without polling
  // between them.
  const auto block = [&] (size_t from, size_t size) {
    return Join (
        {{"3F8 IIR -> C1", "3F8 LSR -> 60", "2F8 LSR -> 60"}, BothThr (text.substr (from, size))});
  };
  // The check mode is read from configuration space once for the whole message, not once a block.
  EXPECT_EQ (b.Log (),
             Join ({{"cfg 00:00.0 r8 FC -> 00"}, block (0, 16), block (16, 16), block (32, 8)}));
  EXPECT_EQ (b.m.Com1 (), text);
  EXPECT_EQ (b.m.Com2 (), text);
  // An overrun would mean that a byte was written into a full FIFO, that is, before the wait had
  // done its work.
  EXPECT_EQ (b.m.server.com1.overruns + b.m.server.com2.overruns, 0u);
}

struct FlushCase : support::Case {
  uint8_t mode;
};

class Flush : public testing::TestWithParam<FlushCase> {};

// A flush is a write of zero bytes from a valid pointer. The 40-byte write before it can return
// with its last block of 8 still queued, which gives the flush something to wait for.
TEST_P (Flush, WaitsForBothUartsToDrainWithoutAFifoCheck)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.m.server.pcie.SetFifoCheckMode (GetParam ().mode);
  ASSERT_EQ (b.Write (Message (40)), 40u);

  EXPECT_EQ (b.Flush (), 0u);

  // Each LSR line may stand for many polls, of which the log keeps the last. No IIR or FCR line
  // may appear, in strict mode either.
  EXPECT_EQ (b.Log (), (std::vector<std::string>{"cfg 00:00.0 r8 FC -> " + Hex (GetParam ().mode),
                                                 "3F8 LSR -> 60", "2F8 LSR -> 60"}));
  // Drained by now, not just "later".
  EXPECT_EQ (b.m.server.com1.Wire ().size (), 40u);
  EXPECT_EQ (b.m.server.com2.Wire ().size (), 40u);
}

INSTANTIATE_TEST_SUITE_P (FifoCheckModes, Flush,
                          testing::Values (FlushCase{"Normal", 0}, FlushCase{"Strict", 4}),
                          support::CaseName ());

class NullBuffer : public testing::TestWithParam<UINTN> {};

// A null buffer of length 0 is not a flush: it must return before the check mode is read and
// without waiting for the UARTs. Flush passes a real address for this reason.
TEST_P (NullBuffer, ReturnsZeroWithoutAnyAccess)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  // Strict mode would add an FCR write to a call that went ahead.
  b.m.server.pcie.SetFifoCheckMode (4);

  EXPECT_EQ (b.WriteNull (GetParam ()), 0u);
  EXPECT_EQ (b.Accesses (), 0u);
}

INSTANTIATE_TEST_SUITE_P (Lengths, NullBuffer, testing::Values (0, 1, 40), support::CaseName ());

// iirFifoBits is what COM1's IIR reports in its top two bits, and passes says whether the mode
// accepts that.
struct FifoCheckCase : support::Case {
  uint8_t mode;
  uint8_t iirFifoBits;
  bool    passes;
};

class FifoCheckByMode : public testing::TestWithParam<FifoCheckCase> {};

// Mode 4 alone is strict and wants both bits, 0xC0. In the other modes tried, one of the two bits
// is enough, so 0x80 passes in mode 0 and fails in mode 4.
TEST_P (FifoCheckByMode, StrictModeResetsTheFifosOnceAndWantsThemFullyOn)
{
  const FifoCheckCase c = GetParam ();
  Rig                 b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.m.server.pcie.SetFifoCheckMode (c.mode);
  // Set after the boot, so the bring-up is the same in each case and only the write meets the
  // altered IIR.
  b.m.server.com1.iirFifoBits = c.iirFifoBits;
  const std::string text      = Message (40);

  EXPECT_EQ (b.Write (text), c.passes ? 40u : 0u);

  const auto               log = b.Log ();
  std::vector<std::string> start{"cfg 00:00.0 r8 FC -> " + Hex (c.mode)};
  if (c.mode == 4) {
    // The reset value 07 keeps the FIFOs enabled and clears both. It empties the transmit FIFO
    // too, hence the LSR wait in front of it.
    start.insert (start.end (), {"3F8 LSR -> 60", "3F8 FCR <- 07"});
  }
  // Bit 0 of IIR reads 1 when no interrupt is pending, so FIFO bits C0 read as C1 and 00 as 01.
  start.push_back ("3F8 IIR -> " + Hex (c.iirFifoBits | 0x01));
  if (c.passes) {
    // Stops the test if the log is shorter than start, since the iterator range below would then
    // run past its end.
    ASSERT_GE (log.size (), start.size ());
    EXPECT_EQ (std::vector<std::string> (log.begin (), log.begin () + start.size ()), start);
    EXPECT_EQ (Only (log, {"3F8 FCR", "2F8 FCR"}).size (), c.mode == 4 ? 1u : 0u)
        << "one reset a call, not one a block";
  } else {
    EXPECT_EQ (log, start) << "nothing after a failed check";
  }
  EXPECT_EQ (b.m.Com1 (), c.passes ? text : "");
  // COM2 follows the result of COM1's check: it gets the same bytes, or none.
  EXPECT_EQ (b.m.Com2 (), b.m.Com1 ());
}

INSTANTIATE_TEST_SUITE_P (ModesAndFifoStates, FifoCheckByMode,
                          testing::Values (FifoCheckCase{"NormalFifosOn", 0, 0xC0, true},
                                           FifoCheckCase{"NormalBit7Only", 0, 0x80, true},
                                           FifoCheckCase{"NormalBit6Only", 0, 0x40, true},
                                           FifoCheckCase{"NormalNoFifos", 0, 0x00, false},
                                           FifoCheckCase{"Mode5IsNormal", 5, 0x80, true},
                                           FifoCheckCase{"StrictFifosOn", 4, 0xC0, true},
                                           FifoCheckCase{"StrictBit7Only", 4, 0x80, false},
                                           FifoCheckCase{"StrictBit6Only", 4, 0x40, false},
                                           FifoCheckCase{"StrictNoFifos", 4, 0x00, false}),
                          support::CaseName ());

// The check is repeated before each block. A failure there makes the whole call return 0, so the
// result does not tell how many bytes already left.
TEST (FifoCheck, FailingBeforeTheSecondBlockReturnsZeroThoughSixteenBytesWentOut)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.tap = [&] (const model::Access &a) {
    // Offset 2 is IIR when read. The tap runs after the device has answered, so the first check
    // still sees C1 and the second one sees 01.
    if (a.address == serial::kCom1 + 2 && a.dir == model::Dir::Read) {
      b.m.server.com1.iirFifoBits = 0x00; // the FIFOs fail after the first check
    }
  };
  const std::string text = Message (40);

  EXPECT_EQ (b.Write (text), 0u);

  const auto log = b.Log ();
  ASSERT_FALSE (log.empty ());
  EXPECT_EQ (log.back (), "3F8 IIR -> 01");
  EXPECT_EQ (b.m.Com1 (), text.substr (0, 16));
  EXPECT_EQ (b.m.Com2 (), text.substr (0, 16));
}

// The second write resets the transmit FIFO while up to 8 bytes of the first may still be queued.
// Without the wait before the FCR write they would be missing from the wire.
TEST (FifoCheck, TheStrictResetWaitsForThePreviousMessageToLeave)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.m.server.pcie.SetFifoCheckMode (4);
  const std::string first = Message (40), second = "second message\r\n";

  ASSERT_EQ (b.Write (first), 40u);
  ASSERT_EQ (b.Write (second), second.size ());

  EXPECT_EQ (b.m.Com1 (), first + second) << "the reset dropped the first message's tail";
  EXPECT_EQ (b.m.Com2 (), first + second);
}

// A dead UART may cost the boot, and each message, some bus time: no more
// than two waits that give up (the strict check's FIFO reset waits on it
// too) and what the message itself takes.
constexpr size_t kDeadUartBudget = 2 * serial::kGiveUpPolls + 10'000;

struct DeadUartCase : support::Case {
  bool    com1Dead;
  Fault   fault;
  uint8_t mode;
};

class DeadUart : public testing::TestWithParam<DeadUartCase> {};

// The fault is in place before the boot, so the bring-up, a write and a flush each have to get
// past the dead port. The budget is checked after each of them because the access record starts
// anew with every call.
TEST_P (DeadUart, TheHealthyPortGetsEveryByteAndNeitherTheBootNorAWriteHangs)
{
  const DeadUartCase &c = GetParam ();
  Rig                 b;
  model::Uart16550   &dead    = c.com1Dead ? b.m.server.com1 : b.m.server.com2;
  model::Uart16550   &healthy = c.com1Dead ? b.m.server.com2 : b.m.server.com1;
  dead.fault                  = c.fault;
  b.m.server.pcie.SetFifoCheckMode (c.mode);
  const std::string text = Message (40);

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  EXPECT_LT (b.Accesses (), kDeadUartBudget);
  EXPECT_EQ (healthy.Divisor (), 1);
  EXPECT_EQ (healthy.lcr, 0x03);

  // The full count is returned although one port took nothing: one working port is enough.
  EXPECT_EQ (b.Write (text), 40u);
  EXPECT_LT (b.Accesses (), kDeadUartBudget);
  EXPECT_EQ (b.Flush (), 0u);
  EXPECT_LT (b.Accesses (), kDeadUartBudget);

  // The watchdog clears the faults so that a stuck call can end. Without this check such a call
  // could still deliver the text and look like a pass.
  EXPECT_FALSE (b.watchdogFired);
  healthy.FinishTransmission ();
  EXPECT_EQ (healthy.WireText (), text);
  EXPECT_EQ (healthy.overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P (
    Faults, DeadUart,
    testing::Values (
        // A transmitter that never empties is left out of the write; the
        // strict check's FIFO reset gives up on it too.
        DeadUartCase{"Com1NeverEmpties", true, Fault::NeverEmpty, 0},
        DeadUartCase{"Com2NeverEmpties", false, Fault::NeverEmpty, 0},
        DeadUartCase{"Com1NeverEmptiesStrictCheck", true, Fault::NeverEmpty, 4},
        // All ones passes every test: the bytes to it are lost, the other gets them.
        DeadUartCase{"Com1ReadsAllOnes", true, Fault::AllOnes, 0},
        DeadUartCase{"Com2ReadsAllOnesStrictCheck", false, Fault::AllOnes, 4}),
    support::CaseName ());

// The cast to an unsigned byte comes before Hex widens the value: where char is signed, a byte
// such as 0xE9 would otherwise print with a run of leading Fs.
std::vector<std::string> Com1Thr (std::string_view text)
{
  std::vector<std::string> lines;
  for (const char c : text) {
    lines.push_back ("3F8 THR <- " + Hex (static_cast<uint8_t> (c)));
  }
  return lines;
}

// Leaving a port out lasts for one call. The second and third block have no 2F8 line, yet the next
// message polls the port again, so a port that recovers comes back without a new boot.
TEST (StuckUart, AStuckPortIsLeftOutForTheRestOfItsWriteAndTriedAgainByTheNext)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.m.server.com2.fault  = Fault::NeverEmpty;
  const std::string text = Message (40);

  // One bounded wait on 0x2F8 a message, at its first block; no byte goes to it.
  const std::vector<std::string> stuckWrite =
      Join ({{"cfg 00:00.0 r8 FC -> 00", "3F8 IIR -> C1", "3F8 LSR -> 60", "2F8 LSR -> 00"},
             Com1Thr (text.substr (0, 16)),
             {"3F8 IIR -> C1", "3F8 LSR -> 60"},
             Com1Thr (text.substr (16, 16)),
             {"3F8 IIR -> C1", "3F8 LSR -> 60"},
             Com1Thr (text.substr (32, 8))});
  // The second round shows that the first left no memory of the stuck port behind: its log is the
  // same, wait included.
  for (int message = 0; message < 2; ++message) {
    EXPECT_EQ (b.Write (text), 40u);
    EXPECT_EQ (b.Log (), stuckWrite) << "message " << message;
  }

  b.m.server.com2.fault    = Fault::None;
  const std::string healed = "healed\r\n";
  EXPECT_EQ (b.Write (healed), healed.size ());

  EXPECT_EQ (b.Log (),
             Join ({{"cfg 00:00.0 r8 FC -> 00", "3F8 IIR -> C1", "3F8 LSR -> 60", "2F8 LSR -> 60"},
                    BothThr (healed)}));
  EXPECT_EQ (b.m.Com1 (), text + text + healed);
  // Text sent while COM2 was stuck is lost to it and not sent again later.
  EXPECT_EQ (b.m.Com2 (), healed);
}

// With no port left to take the bytes the write returns 0, unlike the case of one stuck port,
// where it returns the full length.
TEST (StuckUart, WithBothPortsStuckAWriteSendsNothingAndSaysSo)
{
  Rig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.m.server.com1.fault  = Fault::NeverEmpty;
  b.m.server.com2.fault  = Fault::NeverEmpty;
  // Taken before the write, so the comparison below looks at what this write added.
  const std::string com1 = b.m.Com1 (), com2 = b.m.Com2 ();

  EXPECT_EQ (b.Write (Message (40)), 0u);

  for (const std::string &line : b.Log ()) {
    EXPECT_EQ (line.find ("THR"), std::string::npos) << line;
  }
  EXPECT_EQ (b.m.Com1 (), com1);
  EXPECT_EQ (b.m.Com2 (), com2);
}

// The time the model clock charges for one bus access, which sets how many polls fit into a given
// wait.
struct BusCase : support::Case {
  uint64_t accessNs;
};

class SlowLine : public testing::TestWithParam<BusCase> {};

// The waits are counted in polls: on the slowest line they must outlast a
// full FIFO however fast the bus answers.
TEST_P (SlowLine, A9600BaudConsoleCarriesALongMessageIntact)
{
  Rig b;
  // A full FIFO at 9600 baud is 16 characters of 10 bits, about 16.7 ms. At one microsecond a read
  // that is some 16,700 polls, and a faster bus needs more, so a bound that is too small shows up
  // here as lost text.
  b.m.board.clock.accessCostNs = GetParam ().accessNs;
  b.m.server.SetCmosBaudSelect (0x06);
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  const std::string text = Message (300);

  // 300 bytes make 18 full blocks and one of 12, so the wait for a full FIFO is repeated many
  // times.
  EXPECT_EQ (b.Write (text), 300u);
  EXPECT_EQ (b.Flush (), 0u);

  // The wire is checked before Screen is called, because Screen finishes the transmission itself
  // and would hide a flush that returned too early.
  EXPECT_EQ (b.m.server.com1.Wire ().size (), 300u) << "drained when the flush returned";
  EXPECT_EQ (b.m.server.com2.Wire ().size (), 300u);
  EXPECT_EQ (Rig::Screen (b.m.server.com1, 12), text);
  EXPECT_EQ (Rig::Screen (b.m.server.com2, 12), text);
  EXPECT_EQ (b.m.server.com1.overruns + b.m.server.com2.overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P (PortReads, SlowLine,
                          testing::Values (BusCase{"LpcMicrosecond", model::Clock::kAccessCostNs},
                                           BusCase{"FastestTheBoundAssumes", kFastestPortReadNs}),
                          support::CaseName ());

// Counts reads of COM2's LSR, at offset 5, in the raw trace. The log cannot give this number,
// since it folds a run of polls into one line.
size_t StuckPolls (const std::vector<model::Access> &trace)
{
  return static_cast<size_t> (std::count_if (trace.begin (), trace.end (), [] (const auto &a) {
    return a.address == serial::kCom2 + 5 && a.dir == model::Dir::Read;
  }));
}

// Runs the same write on two images whose poll bounds differ. Equal logs show that the path is the
// same, and the raw counts show that each image stops exactly at its own bound.
TEST (StuckUart, IsGivenUpAfterTheImagesPollBoundByTheSameWaitCodeInEitherBuild)
{
  struct Run {
    host::ImageKind          image;
    size_t                   bound;
    std::vector<std::string> log;
    size_t                   polls = 0;
  } runs[]               = {{host::ImageKind::Firmware, serial::kGiveUpPolls},
                            {host::ImageKind::PollBound, TOLVANE_POLL_BOUND_IMAGE_LIMIT}};
  const std::string text = Message (40);
  for (Run &run : runs) {
    Rig b (run.image);
    b.m.board.clock.accessCostNs = kFastestPortReadNs;
    ASSERT_EQ (b.Boot (), EFI_SUCCESS);
    b.m.server.com2.fault = Fault::NeverEmpty;
    // As in a fuzz run: a small bound would give up on a healthy port too.
    b.m.server.com1.instantDrain = true;

    EXPECT_EQ (b.Write (text), 40u);

    // Both results are copied into run here because the Rig and its trace are gone at the end of
    // the loop body.
    run.log   = b.Log ();
    run.polls = StuckPolls (b.m.board.trace);
    EXPECT_EQ (b.m.Com1 (), text);
  }

  EXPECT_EQ (runs[0].log, runs[1].log) << "the same accesses, each wait's polls folded";
  for (const Run &run : runs) {
    EXPECT_EQ (run.polls, run.bound) << "one wait on the stuck port, to its bound";
  }
  // If the two bounds were equal, the comparison above would say nothing about the bound being
  // what ends the wait.
  EXPECT_LT (runs[1].bound, runs[0].bound);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
