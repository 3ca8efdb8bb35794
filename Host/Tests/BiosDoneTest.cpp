// The driver's job: after the consoles are connected, tell the BMC that the
// core BIOS is done through its SIO on ports 0x2E/0x2F.
#include <gtest/gtest.h>

#include "Board/BmcSio.h"
#include "Image/Loader.h"

using board::IoR8;
using board::IoW8;
using board::Space;

namespace {

constexpr uint64_t kDebugError = 0x80000000;
constexpr uint64_t kDebugInfo  = 0x00000040;

std::vector<board::Access> SioTrace (const board::Board &b)
{
  return b.TraceOf (Space::Io, 0x2E, 0x2F);
}

std::vector<board::Access> Handshake (uint8_t identity, uint8_t handshakeRegister)
{
  return {IoW8 (0x2E, 0xA5), IoW8 (0x2E, 0xA5), IoW8 (0x2E, 0x20),
          IoR8 (0x2F, identity), IoW8 (0x2E, handshakeRegister), IoW8 (0x2F, 0x00),
          IoW8 (0x2F, 0x01), IoW8 (0x2E, 0xAA)};
}

struct IdentityCase {
  int     identity; // -1: nothing drives the port
  uint8_t handshakeRegister;
};

class HandshakeByIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P (HandshakeByIdentity, WritesZeroThenOneToTheRegisterTheIdentitySelects)
{
  const IdentityCase c = GetParam ();
  host::Machine      m (host::ImageKind::BoardHook);
  m.board.bmcSioKind = 16;
  board::BmcSio sio (static_cast<uint8_t> (c.identity));
  if (c.identity >= 0) {
    sio.Attach (m.board.io);
  }
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.board.ClearTrace ();
  m.reports.clear ();

  m.SignalAfterConsole ();

  const uint8_t read = c.identity >= 0 ? static_cast<uint8_t> (c.identity) : 0xFF;
  EXPECT_EQ (SioTrace (m.board), Handshake (read, c.handshakeRegister));
  ASSERT_EQ (m.reports.size (), 1u);
  EXPECT_EQ (m.reports[0].level, kDebugInfo);
  EXPECT_EQ (m.reports[0].text, "Notifying Core Bios Done to BMC\n");
  if (c.identity >= 0) {
    EXPECT_FALSE (sio.open) << "configuration space left open";
    EXPECT_EQ (sio.registers[c.handshakeRegister], 0x01) << "handshake register not left at 1";
  }
}

INSTANTIATE_TEST_SUITE_P (Identities, HandshakeByIdentity,
                          testing::Values (IdentityCase{0x26, 0x21}, IdentityCase{0x00, 0x20},
                                           IdentityCase{0x25, 0x20}, IdentityCase{0x27, 0x20},
                                           IdentityCase{0xFF, 0x20}, IdentityCase{-1, 0x20}));

class BoardWithoutHandshake : public testing::TestWithParam<uint32_t> {};

TEST_P (BoardWithoutHandshake, ReportsNoSioAndTouchesNoPort)
{
  host::Machine m (host::ImageKind::BoardHook);
  m.board.bmcSioKind = GetParam ();
  board::BmcSio sio (0x26);
  sio.Attach (m.board.io);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.reports.clear ();

  m.SignalAfterConsole ();

  EXPECT_TRUE (SioTrace (m.board).empty ());
  ASSERT_EQ (m.reports.size (), 1u);
  EXPECT_EQ (m.reports[0].level, kDebugError);
  EXPECT_EQ (m.reports[0].text, "No SIO registers found\n");
}

INSTANTIATE_TEST_SUITE_P (Kinds, BoardWithoutHandshake, testing::Values (0u, 15u, 17u, 0x110u));

TEST (BiosDone, TheDriversOwnHookNeverTouchesTheSio)
{
  host::Machine m; // the firmware image, with the instance that answers 0
  m.board.bmcSioKind = 16; // not asked: the driver's own hook decides
  board::BmcSio sio (0x26);
  sio.Attach (m.board.io);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.reports.clear ();

  m.SignalAfterConsole ();

  EXPECT_TRUE (SioTrace (m.board).empty ());
  EXPECT_EQ (m.ReportTexts (), std::vector<std::string>{"No SIO registers found\n"});
}

TEST (BiosDone, EverySignalRunsTheHandshakeAgain)
{
  host::Machine m (host::ImageKind::BoardHook);
  m.board.bmcSioKind = 16;
  board::BmcSio sio (0x26);
  sio.Attach (m.board.io);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  m.board.ClearTrace ();

  m.SignalAfterConsole ();
  m.SignalAfterConsole ();

  auto twice = Handshake (0x26, 0x21);
  auto again = Handshake (0x26, 0x21);
  twice.insert (twice.end (), again.begin (), again.end ());
  EXPECT_EQ (SioTrace (m.board), twice);
  EXPECT_EQ (sio.writes, (std::vector<std::pair<uint8_t, uint8_t>>{
                             {0x21, 0}, {0x21, 1}, {0x21, 0}, {0x21, 1}}));
}

TEST (BiosDone, NotifyRunsAtCallbackTpl)
{
  host::Machine m (host::ImageKind::BoardHook);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  auto group = m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid);
  ASSERT_EQ (group.size (), 1u);
  EXPECT_EQ (group[0]->type, static_cast<UINT32> (EVT_NOTIFY_SIGNAL));
  EXPECT_EQ (group[0]->notifyTpl, static_cast<EFI_TPL> (TPL_CALLBACK));
  EXPECT_EQ (group[0]->context, nullptr);
}

} // namespace
