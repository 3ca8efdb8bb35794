// The board model itself: what the driver's accesses look like to it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Model/BmcSio.h"
#include "Tests/Support/DeadLoop.h"

namespace {
namespace TOLVANE_TEST_UNIT {

using model::Dir;
using model::Space;

TEST (Board, UnclaimedAddressesReadAllOnesAtEveryWidth)
{
  model::Board b;
  EXPECT_EQ (b.io.Read (0x80, 1), 0xFFu);
  EXPECT_EQ (b.io.Read (0x80, 2), 0xFFFFu);
  EXPECT_EQ (b.mmio.Read (0x1000, 4), 0xFFFFFFFFu);
  // At width 8 the all-ones result fills the whole 64-bit value, with no upper bits left clear as
  // at widths 1, 2 and 4.
  EXPECT_EQ (b.mmio.Read (0x1000, 8), UINT64_MAX);
}

TEST (Board, RecordsEveryAccessInOrderWithWidthAndAdvancesVirtualTime)
{
  model::Board         b;
  const model::Access &signal = support::kDeadLoopSignal;
  b.io.Write (signal.address, signal.width, signal.value);
  // No device is attached, so the trace should record the 0xFF that this read returns.
  b.io.Read (0x84, 1);
  b.mmio.Write (0x94C00004, 4, 0x123);
  ASSERT_EQ (b.trace.size (), 3u);
  EXPECT_EQ (b.trace[0], signal);
  EXPECT_EQ (b.trace[1], model::IoR8 (0x84, 0xFF));
  EXPECT_EQ (b.trace[2], (model::Access{Space::Mmio, Dir::Write, 0x94C00004, 4, 0x123, 0}));
  // Time is checked as a difference, so the test does not depend on the clock's starting value.
  EXPECT_EQ (b.trace[2].timeNs - b.trace[1].timeNs, model::Clock::kAccessCostNs);
  // The literal also pins the shared signal: width 4 prints as w32, the value as 0x4c6f6f70.
  EXPECT_EQ (model::Describe (b.trace[0]), "io   w32 0xe8 <- 0x4c6f6f70");
}

TEST (BmcSio, OpensOnlyAfterTwoEnterBytesAndIgnoresDataWhileClosed)
{
  model::Board  b;
  model::BmcSio sio (0x26);
  sio.Attach (b.io);
  b.io.Write (0x2F, 1, 0x01); // closed: ignored
  b.io.Write (0x2E, 1, 0xA5);
  EXPECT_FALSE (sio.open);
  b.io.Write (0x2E, 1, 0xA5);
  EXPECT_TRUE (sio.open);
  // Once open, the same port takes a register index; 0x20 selects the ID given to the constructor.
  b.io.Write (0x2E, 1, 0x20);
  EXPECT_EQ (b.io.Read (0x2F, 1), 0x26u);
  b.io.Write (0x2E, 1, 0xAA);
  EXPECT_FALSE (sio.open);
  EXPECT_EQ (b.io.Read (0x2F, 1), 0xFFu);
  // Neither the early data write nor the enter, index and exit bytes may count as register writes.
  EXPECT_TRUE (sio.writes.empty ());
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
