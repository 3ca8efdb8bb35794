// The two Super I/O jobs on whatever the board answers: the UART set-up on
// 0x4E/0x4F with any register contents an earlier phase left (or no SIO at
// all), and the BIOS-done handshake on 0x2E/0x2F with any board-hook answer,
// any identity and any register contents, signalled once or more.
//
// The set-up selects both UART devices, reads their activation, and writes
// the table's ten registers only when neither reads exactly 1; it names no
// other register. The handshake, when the hook answers the handshake kind,
// enters the BMC SIO's configuration mode, writes 0 then 1 to the register
// the identity selects and nothing else, and exits again; for any other
// answer the BMC SIO sees no access.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include <Library/BmcSioKindLib.h>

#include <utility>
#include <vector>

using namespace fuzz;

namespace {

using model::IoR8;
using model::IoW8;
using model::SuperIo;

// What the UART set-up writes, as (register, value), when it writes.
const std::vector<std::pair<uint8_t, uint8_t>> kSioTable = {
    {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
    {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01},
};
constexpr uint8_t kSioRegisters[] = {0x07, 0x30, 0x60, 0x61, 0x70};

std::string Pairs (const std::vector<std::pair<uint8_t, uint8_t>> &pairs)
{
  std::string text;
  for (const auto &[reg, value] : pairs) {
    char item[16];
    std::snprintf (item, sizeof item, "%02X=%02X ", reg, value);
    text += item;
  }
  return text;
}

std::string Accesses (const std::vector<model::Access> &list)
{
  std::string text;
  for (const model::Access &a : list) {
    text += model::Describe (a) + "; ";
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider        in (data, size);
  model::ServerBoardOptions options;
  options.bmcIdentity = in.ConsumeBool () ? 0x26 : in.ConsumeIntegral<uint8_t> ();
  FuzzMachine m (true, options, host::ImageKind::BoardHook);
  m.server.SetCmosPrintLevel (0xFFFFFFFF);

  const uint32_t kinds[] = {BMC_SIO_KIND_HANDSHAKE, 0, in.ConsumeIntegral<uint32_t> ()};
  m.board.bmcSioKind     = in.PickValueInArray (kinds);
  for (size_t i = in.ConsumeIntegralInRange (0, 3); i > 0; --i) {
    m.server.bmcSio.registers[in.ConsumeIntegral<uint8_t> ()] = in.ConsumeIntegral<uint8_t> ();
  }

  // What an earlier phase left in the UART devices: activation bytes near
  // and far from 1, and any other register.
  const bool sioAnswers = in.ConsumeIntegralInRange (0, 7) != 0;
  if (!sioAnswers) {
    m.board.io.Detach (m.server.sio);
  }
  uint8_t activation[2] = {0, 0};
  for (const uint8_t ldn : {SuperIo::kUartA, SuperIo::kUartB}) {
    const uint8_t values[] = {0x00, 0x01, 0x03, 0x81, 0xFF, in.ConsumeIntegral<uint8_t> ()};
    const uint8_t value    = in.PickValueInArray (values);
    m.server.sio.Set (ldn, SuperIo::kActivate, value);
    for (size_t i = in.ConsumeIntegralInRange (0, 3); i > 0; --i) {
      m.server.sio.Set (ldn, in.PickValueInArray (kSioRegisters), in.ConsumeIntegral<uint8_t> ());
    }
    // A base the earlier phase chose: a legacy UART's, or none. (One on the
    // BMC SIO's own ports would hide it, as it would on the board.)
    constexpr uint16_t kBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x000};
    const uint16_t     base     = in.PickValueInArray (kBases);
    m.server.sio.Set (ldn, SuperIo::kBaseHigh, base >> 8);
    m.server.sio.Set (ldn, SuperIo::kBaseLow, base & 0xFF);
    activation[ldn == SuperIo::kUartA ? 0 : 1] = m.server.sio.Get (ldn, SuperIo::kActivate);
  }
  if (in.ConsumeBool ()) {
    m.server.sio.Set (0, SuperIo::kLdnSelect, in.ConsumeIntegral<uint8_t> ());
  }
  m.server.sio.writes.clear ();

  std::vector<model::Access> sioIndex;
  std::vector<model::Access> bmcSio;
  m.watch.also = [&] (const model::Access &a) {
    if (a.space != model::Space::Io) {
      return;
    }
    if (a.address == SuperIo::kIndexPort && a.dir == model::Dir::Write) {
      sioIndex.push_back (a);
    }
    if (a.address == model::BmcSio::kIndexPort || a.address == model::BmcSio::kDataPort) {
      bmcSio.push_back (a);
    }
  };

  Check (m.Boot () == EFI_SUCCESS, "the boot finishes");

  for (const model::Access &a : sioIndex) {
    Check (std::find (std::begin (kSioRegisters), std::end (kSioRegisters), a.value) !=
               std::end (kSioRegisters),
           "the set-up names only the table's registers", [&] { return model::Describe (a); });
  }
  if (sioAnswers) {
    std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x07, 0x03}, {0x07, 0x02}};
    const bool                               owned = activation[0] == 0x01 || activation[1] == 0x01;
    if (!owned) {
      expected.insert (expected.end (), kSioTable.begin (), kSioTable.end ());
    }
    std::vector<std::pair<uint8_t, uint8_t>> written;
    for (const SuperIo::RegisterWrite &w : m.server.sio.writes) {
      written.emplace_back (w.reg, w.value);
    }
    Check (written == expected,
           "the set-up writes the table's registers exactly when no UART device is active",
           [&] { return Pairs (written) + "/ " + Pairs (expected); });
    if (!owned) {
      Check (m.server.sio.IoBase (SuperIo::kUartA) == 0x3F8 &&
                 m.server.sio.IoBase (SuperIo::kUartB) == 0x2F8 &&
                 m.server.sio.Active (SuperIo::kUartA) && m.server.sio.Active (SuperIo::kUartB),
             "both UARTs decode where the table puts them");
    }
  }
  Check (bmcSio.empty (), "the boot leaves the BMC SIO alone");

  const uint8_t identity = options.bmcIdentity;
  const uint8_t reg      = identity == 0x26 ? 0x21 : 0x20;
  for (size_t signal = in.ConsumeIntegralInRange (1, 2); signal > 0; --signal) {
    bmcSio.clear ();
    m.server.bmcSio.writes.clear ();
    m.SignalAfterConsole ();
    if (m.board.bmcSioKind != BMC_SIO_KIND_HANDSHAKE) {
      Check (bmcSio.empty (), "no BMC SIO access without the handshake kind");
      continue;
    }
    const std::vector<model::Access> expected = {
        IoW8 (0x2E, 0xA5), IoW8 (0x2E, 0xA5), IoW8 (0x2E, 0x20), IoR8 (0x2F, identity),
        IoW8 (0x2E, reg),  IoW8 (0x2F, 0x00), IoW8 (0x2F, 0x01), IoW8 (0x2E, 0xAA)};
    Check (bmcSio == expected,
           "the handshake enters, writes 0 then 1 to the identity's register, and exits",
           [&] { return Accesses (bmcSio) + "/ " + Accesses (expected); });
    Check (m.server.bmcSio.writes == std::vector<std::pair<uint8_t, uint8_t>>{{reg, 0}, {reg, 1}},
           "only the handshake register is written");
    Check (!m.server.bmcSio.open, "the BMC SIO's configuration mode is exited");
  }
  Check (m.firmware.violations.empty (), "no service is called where the DXE core refuses it");
  return 0;
}
