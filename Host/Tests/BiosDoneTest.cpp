// The driver's job: after the consoles are connected, tell the BMC that the
// core BIOS is done through its SIO on ports 0x2E/0x2F.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Tests/Support/Rig.h"
#include "Tests/Support/Cases.h"

#include <Library/DebugLib.h>

namespace {
namespace TOLVANE_TEST_UNIT {

using model::IoR8;
using model::IoW8;
using model::Space;

// Boots the modelled machine, signals the after-console event and checks what the driver did: the
// exact accesses on the BMC SIO's ports, the text on COM1 and the BMC's log. Most tests build a
// Rig, which finishes the boot and marks that point, so Since() returns only the output that the
// signal caused. SioTrace supplies the observed accesses and Handshake the expected ones.
std::vector<model::Access> SioTrace (const model::Board &b)
{
  return b.TraceOf (Space::Io, 0x2E, 0x2F);
}

// The tests compare the complete list, so an extra, missing or reordered access fails. The
// identity is read before the register is chosen because it decides between 0x20 and 0x21, and the
// closing 0xAA leaves the configuration space shut.
std::vector<model::Access> Handshake (uint8_t identity, uint8_t handshakeRegister)
{
  return {IoW8 (0x2E, 0xA5),
          IoW8 (0x2E, 0xA5),
          IoW8 (0x2E, 0x20),
          IoR8 (0x2F, identity),
          IoW8 (0x2E, handshakeRegister),
          IoW8 (0x2F, 0x00),
          IoW8 (0x2F, 0x01),
          IoW8 (0x2E, 0xAA)};
}

// A board whose own BmcSioKindLib answers `kind`, printing at `level`, marked
// after the boot.
struct Rig : support::Rig {
  explicit Rig (uint32_t kind, uint32_t level = DEBUG_ERROR | DEBUG_INFO,
                std::optional<uint8_t> identity = 0x26)
      : support::Rig (host::MachineOptions{host::ImageKind::BoardHook,
                                           {.bmcIdentity = identity.value_or (0)}})
  {
    // Kind, print level and port wiring are all settled before Boot, so the driver meets them from
    // its first instruction.
    m.board.bmcSioKind = kind;
    m.server.SetCmosPrintLevel (level);
    if (!identity) {
      m.board.io.Detach (m.server.bmcSio); // nothing drives the ports
    }
    // EXPECT and not ASSERT, since ASSERT returns from the function and a constructor does not
    // allow that.
    EXPECT_EQ (m.Boot (), EFI_SUCCESS);
    Mark ();
  }
};

struct IdentityCase : support::Case {
  std::optional<uint8_t> identity; // nullopt: nothing drives the port
  // What the driver gets from the port; it differs from identity only when nothing drives the port
  // and the read gives 0xFF.
  uint8_t                read;
  uint8_t                handshakeRegister;
};

class HandshakeByIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P (HandshakeByIdentity, WritesZeroThenOneToTheRegisterTheIdentitySelects)
{
  const IdentityCase c = GetParam ();
  Rig                b (16, DEBUG_ERROR | DEBUG_INFO, c.identity);

  b.m.SignalAfterConsole ();

  EXPECT_EQ (SioTrace (b.m.board), Handshake (c.read, c.handshakeRegister));
  EXPECT_EQ (b.Since ().com1, "Notifying Core Bios Done to BMC\r\n");
  // With the SIO detached, the writes never reach the model, so it has no state worth checking.
  if (c.identity) {
    EXPECT_FALSE (b.m.server.bmcSio.open) << "configuration space left open";
    EXPECT_EQ (b.m.server.bmcSio.registers[c.handshakeRegister], 0x01) << "register not left at 1";
  }
}

// Only 0x26 selects register 0x21. Its neighbours 0x25 and 0x27 and the extremes 0x00 and 0xFF
// show that the match is exact.
INSTANTIATE_TEST_SUITE_P (Identities, HandshakeByIdentity,
                          testing::Values (IdentityCase{"Identity26", 0x26, 0x26, 0x21},
                                           IdentityCase{"Identity00", 0x00, 0x00, 0x20},
                                           IdentityCase{"Identity25", 0x25, 0x25, 0x20},
                                           IdentityCase{"Identity27", 0x27, 0x27, 0x20},
                                           IdentityCase{"IdentityFF", 0xFF, 0xFF, 0x20},
                                           IdentityCase{"NothingDrivesThePort", std::nullopt, 0xFF,
                                                        0x20}),
                          support::CaseName ());

TEST (BiosDone, TheDoneMessageIsAnInformationMessage)
{
  // Level DEBUG_ERROR hides the message on COM1, while the log must still hold it.
  Rig errorsOnly (16, DEBUG_ERROR);
  errorsOnly.m.SignalAfterConsole ();
  EXPECT_EQ (errorsOnly.Since ().com1, "");
  EXPECT_NE (errorsOnly.m.server.BmcLogText ().find ("Notifying Core Bios Done to BMC\r\n"),
             std::string::npos)
      << "the BMC log takes information messages whatever the print level";
}

class BoardWithoutHandshake : public testing::TestWithParam<uint32_t> {};

TEST_P (BoardWithoutHandshake, ReportsNoSioAtErrorLevelAndTouchesNoPort)
{
  // With only errors printed, seeing the text at all proves its level.
  Rig b (GetParam (), DEBUG_ERROR);

  b.m.SignalAfterConsole ();

  EXPECT_TRUE (SioTrace (b.m.board).empty ());
  EXPECT_EQ (b.Since ().com1, "No SIO registers found\r\n");
}

// 15 and 17 sit either side of the accepted kind 16, and 0x110 shares its low byte, so a
// comparison cut to eight bits would fail here.
INSTANTIATE_TEST_SUITE_P (Kinds, BoardWithoutHandshake, testing::Values (0u, 15u, 17u, 0x110u),
                          support::CaseName ());

TEST (BiosDone, TheDriversOwnHookNeverTouchesTheSio)
{
  host::Machine m;         // the firmware image, with the instance that answers 0
  m.board.bmcSioKind = 16; // not asked: the driver's own hook decides
  m.server.SetCmosPrintLevel (DEBUG_ERROR | DEBUG_INFO);
  ASSERT_EQ (m.Boot (), EFI_SUCCESS);
  const std::string boot = m.Com1 ();
  // Removes the boot's accesses from the trace; the saved boot text does the same job for COM1
  // below.
  m.board.ClearTrace ();

  m.SignalAfterConsole ();

  EXPECT_TRUE (SioTrace (m.board).empty ());
  EXPECT_EQ (m.Com1 ().substr (boot.size ()), "No SIO registers found\r\n");
}

TEST (BiosDone, EverySignalRunsTheHandshakeAgain)
{
  Rig b (16);

  b.m.SignalAfterConsole ();
  b.m.SignalAfterConsole ();

  auto twice = Handshake (0x26, 0x21);
  auto again = Handshake (0x26, 0x21);
  twice.insert (twice.end (), again.begin (), again.end ());
  EXPECT_EQ (SioTrace (b.m.board), twice);
  // Register and value pairs: each round takes 0x21 back to 0 before setting it to 1, so a
  // repeated signal still produces a change.
  EXPECT_EQ (b.m.server.bmcSio.writes, (std::vector<std::pair<uint8_t, uint8_t>>{
                                           {0x21, 0}, {0x21, 1}, {0x21, 0}, {0x21, 1}}));
  EXPECT_EQ (b.Since ().com1,
             "Notifying Core Bios Done to BMC\r\nNotifying Core Bios Done to BMC\r\n");
}

TEST (BiosDone, TheEventIsANotifySignalEventAtCallbackTplWithoutContext)
{
  Rig  b (16);
  auto group = b.m.firmware.EventsInGroup (host::kAfterConsoleEventGroupGuid);
  // An ASSERT, because the lines below index group[0]. A second event in the group could run the
  // handshake twice per signal.
  ASSERT_EQ (group.size (), 1u);
  EXPECT_EQ (group[0]->type, static_cast<UINT32> (EVT_NOTIFY_SIGNAL));
  EXPECT_EQ (group[0]->notifyTpl, static_cast<EFI_TPL> (TPL_CALLBACK));
  EXPECT_EQ (group[0]->context, nullptr);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
