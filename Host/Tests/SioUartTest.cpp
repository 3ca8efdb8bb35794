// The Super I/O on 0x4E/0x4F that gives the two UARTs their addresses,
// set up at boot before either UART is touched.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include <algorithm>

#include "Tests/SerialRig.h"

namespace {
namespace TOLVANE_TEST_UNIT {

using model::SuperIo;
using serial::Hex;
using serial::Join;
using serial::Only;
using serial::Rig;

// Selecting each logical device and reading whether it is active.
std::vector<std::string> ActivationReads (uint8_t uartA, uint8_t uartB)
{
  // 0x4E takes a register index and 0x4F carries its value. Index 07 selects the logical device,
  // 03 for UART A and then 02 for UART B, and index 30 is its activation register. Both are read
  // before a decision is made, so all eight accesses are expected in every case.
  return {"io 4E <- 07", "io 4F <- 03", "io 4E <- 30", "io 4F -> " + Hex (uartA),
          "io 4E <- 07", "io 4F <- 02", "io 4E <- 30", "io 4F -> " + Hex (uartB)};
}

// For each device: select it, write the base address high byte (60) and low byte (61), the
// interrupt (70), and activation (30) last, so that it is switched on with its address already in
// place. For device 3, 03 and F8 make 0x3F8, with interrupt 4. The test compares the order
// exactly.
const std::vector<std::string> kConfigTableWrites = {
    "io 4E <- 07", "io 4F <- 03", "io 4E <- 60", "io 4F <- 03", "io 4E <- 61",
    "io 4F <- F8", "io 4E <- 70", "io 4F <- 04", "io 4E <- 30", "io 4F <- 01",
    "io 4E <- 07", "io 4F <- 02", "io 4E <- 60", "io 4F <- 02", "io 4E <- 61",
    "io 4F <- F8", "io 4E <- 70", "io 4F <- 03", "io 4E <- 30", "io 4F <- 01"};

struct ActivationCase : support::Case {
  // What each device's activation register holds; nullopt for both: no
  // SIO answers on the ports.
  std::optional<std::pair<uint8_t, uint8_t>> activation;
  // True unless one of the two bytes is exactly 1.
  bool                                       writesTable;
};

class SioActivation : public testing::TestWithParam<ActivationCase> {};

TEST_P (SioActivation, WritesTheTableOnlyWhenNeitherUartIsActive)
{
  const ActivationCase &c = GetParam ();
  Rig                   b;
  SuperIo              &sio = b.m.server.sio;
  if (c.activation) {
    sio.Set (SuperIo::kUartA, SuperIo::kActivate, c.activation->first);
    sio.Set (SuperIo::kUartB, SuperIo::kActivate, c.activation->second);
  } else {
    b.m.board.io.Detach (sio);
  }
  // With the SIO detached, both reads are expected to return FF. That is not 1, so an absent SIO
  // counts as inactive and still gets the table writes.
  const auto [uartA, uartB] = c.activation.value_or (std::pair<uint8_t, uint8_t>{0xFF, 0xFF});

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  // The filter keeps the traffic of both ports in order, so an extra, missing or swapped access
  // fails the comparison.
  EXPECT_EQ (Only (b.Log (), {"io 4E ", "io 4F "}),
             Join ({ActivationReads (uartA, uartB),
                    c.writesTable ? kConfigTableWrites : std::vector<std::string>{}}));
  if (!c.activation) {
    return;
  }
  EXPECT_EQ (sio.SelectedDevice (), SuperIo::kUartB) << "device 2 is left selected";
  if (c.writesTable) {
    EXPECT_EQ (sio.IoBase (SuperIo::kUartA), 0x3F8);
    EXPECT_EQ (sio.Irq (SuperIo::kUartA), 4);
    EXPECT_EQ (sio.IoBase (SuperIo::kUartB), 0x2F8);
    EXPECT_EQ (sio.Irq (SuperIo::kUartB), 3);
    EXPECT_EQ (sio.Get (SuperIo::kUartA, SuperIo::kActivate), 1);
    EXPECT_EQ (sio.Get (SuperIo::kUartB, SuperIo::kActivate), 1);
  } else {
    // A single active UART is enough to hold back the whole table: with {0, 1}, device 3 stays
    // inactive and its base stays 0.
    EXPECT_EQ (sio.Get (SuperIo::kUartA, SuperIo::kActivate), uartA) << "left as it was";
    EXPECT_EQ (sio.IoBase (SuperIo::kUartA), 0);
  }
}

INSTANTIATE_TEST_SUITE_P (
    States, SioActivation,
    testing::Values (ActivationCase{"Device3Active", std::pair{1, 0}, false},
                     ActivationCase{"OnlyDevice2Active", std::pair{0, 1}, false},
                     ActivationCase{"BothActive", std::pair{1, 1}, false},
                     ActivationCase{"BothInactive", std::pair{0, 0}, true},
                     // Only the value 1 means active.
                     ActivationCase{"Device3Reads81", std::pair{0x81, 0}, true},
                     ActivationCase{"Device2Reads81", std::pair{0, 0x81}, true},
                     ActivationCase{"BothReadFF", std::pair{0xFF, 0xFF}, true},
                     ActivationCase{"NothingAnswers", std::nullopt, true}),
    support::CaseName ());

TEST (SioUart, TheSioIsSetUpBeforeEitherUartIsTouched)
{
  Rig b;

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  const auto log   = b.Log ();
  const auto isSio = [] (const std::string &l) {
    return l.starts_with ("io 4E") || l.starts_with ("io 4F");
  };
  const auto isUart = [] (const std::string &l) {
    return l.starts_with ("3F8") || l.starts_with ("2F8");
  };
  // The reverse search's base () points one past the last SIO line. If that line has index 27, the
  // distance is 28, and the first UART line may be at 28 or later, hence EXPECT_LE.
  const auto lastSio   = std::find_if (log.rbegin (), log.rend (), isSio).base ();
  const auto firstUart = std::find_if (log.begin (), log.end (), isUart);
  // Without a UART line the search returns end (), and the order check below would pass without
  // proving anything.
  ASSERT_NE (firstUart, log.end ());
  EXPECT_LE (lastSio - log.begin (), firstUart - log.begin ());
  // Only decoding UARTs could have taken the programming.
  EXPECT_EQ (b.m.server.com1.Divisor (), 1);
  EXPECT_EQ (b.m.server.com2.Divisor (), 1);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
