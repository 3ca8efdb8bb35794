// Board faults during a boot and its messages: UARTs that never drain or
// answer all ones, PCI configuration space that reads all ones, a BMC log
// window with a garbage presence word or a write index at or above its
// capacity, a path the platform configured with BAR0 anywhere below 4 GiB,
// RAM included, and any of these devices failing part-way through the boot.
//
// Every message ends in bounded virtual time, the BMC window is written only
// in its data area at its write index, no memory-mapped write lands in RAM,
// and a UART that stays healthy receives every byte of every message
// whatever the other sinks do.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include <vector>

using namespace fuzz;

namespace {

enum class UartFault { Healthy, NeverEmpty, AllOnes, FailsLater };

struct UartPlan {
  UartFault fault;
  uint64_t  at; // access after which a later failure strikes
};

UartPlan PlanUart (FuzzedDataProvider &in)
{
  constexpr UartFault kFaults[] = {UartFault::Healthy, UartFault::Healthy, UartFault::NeverEmpty,
                                   UartFault::AllOnes, UartFault::FailsLater};
  return {in.PickValueInArray (kFaults), in.ConsumeIntegralInRange<uint64_t> (0, 4000)};
}

void Apply (model::Uart16550 &uart, const UartPlan &plan)
{
  if (plan.fault == UartFault::NeverEmpty) {
    uart.fault = model::Uart16550::Fault::NeverEmpty;
  } else if (plan.fault == UartFault::AllOnes) {
    uart.fault = model::Uart16550::Fault::AllOnes;
  }
}

// What the UART shows of the messages: each text as the front end keeps it.
std::string Shown (const std::vector<std::string> &texts)
{
  std::string shown;
  for (const std::string &text : texts) {
    shown += text.substr (0, 255);
  }
  return shown;
}

// Configuration space gone bad: the root complex still claims the window,
// but every read answers all ones and writes go nowhere, as a master abort.
struct DeadConfigSpace : model::Device {
  uint64_t Read (uint64_t, unsigned width) override
  {
    return model::AllOnes (width);
  }
  void Write (uint64_t, unsigned, uint64_t) override
  {
  }
  void Reset () override
  {
  }
};

std::string Quote (const std::string &text)
{
  std::string quoted = "\"";
  for (const unsigned char c : text) {
    char hex[8];
    std::snprintf (hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    quoted += hex;
  }
  return quoted + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider        in (data, size);
  model::ServerBoardOptions boardOptions;
  boardOptions.bmcDevice = in.ConsumeIntegralInRange (0, 3) != 0;
  FuzzMachine m (true, boardOptions);
  m.server.SetCmosPrintLevel (0xFFFFFFFF);

  const UartPlan com1 = PlanUart (in);
  const UartPlan com2 = PlanUart (in);
  Apply (m.server.com1, com1);
  Apply (m.server.com2, com2);

  model::BmcMemory &window = m.server.bmcMemory;
  switch (in.ConsumeIntegralInRange (0, 3)) {
  case 1:
    window.logWindowPresent = false;
    break;
  case 2:
    window.SetWord (BMC_LOG_PRESENCE_OFFSET, in.ConsumeIntegral<uint32_t> ());
    break;
  default:
    break;
  }
  switch (in.ConsumeIntegralInRange (0, 3)) {
  case 1:
    window.SetWriteIndex (BMC_LOG_DATA_CAPACITY - in.ConsumeIntegralInRange<uint32_t> (0, 300));
    break;
  case 2:
    window.SetWriteIndex (BMC_LOG_DATA_CAPACITY + in.ConsumeIntegral<uint8_t> ());
    break;
  case 3:
    window.SetWriteIndex (in.ConsumeIntegral<uint32_t> ());
    break;
  default:
    break;
  }

  const bool pciAllOnes = in.ConsumeIntegralInRange (0, 4) == 0;
  const auto pciGoneAt =
      in.ConsumeBool () ? in.ConsumeIntegralInRange<uint64_t> (0, 4000) : UINT64_MAX;
  const auto windowGoneAt =
      in.ConsumeBool () ? in.ConsumeIntegralInRange<uint64_t> (0, 4000) : UINT64_MAX;
  DeadConfigSpace deadConfigSpace;
  const auto      failConfigSpace = [&] {
    m.board.mmio.AttachFirst (deadConfigSpace, model::PciExpress::kBase, model::PciExpress::kSize);
  };
  if (pciAllOnes) {
    failConfigSpace ();
  }

  // The longest run of line-status polls of each port: the product's wait
  // code with the fuzz build's bound.
  constexpr uint64_t kLsr[]     = {0x3F8 + 5, 0x2F8 + 5};
  uint64_t           polled     = 0;
  size_t             run        = 0;
  size_t             longest[2] = {0, 0};
  uint64_t           accesses   = 0;
  m.watch.also                  = [&] (const model::Access &a) {
    ++accesses;
    const bool lsr = a.space == model::Space::Io && a.dir == model::Dir::Read &&
                     (a.address == kLsr[0] || a.address == kLsr[1]);
    run    = lsr && a.address == polled ? run + 1 : (lsr ? 1 : 0);
    polled = lsr ? a.address : 0;
    if (lsr) {
      size_t &most = longest[a.address == kLsr[0] ? 0 : 1];
      most         = std::max (most, run);
    }
    if (com1.fault == UartFault::FailsLater && accesses == com1.at) {
      m.server.com1.fault = model::Uart16550::Fault::AllOnes;
    }
    if (com2.fault == UartFault::FailsLater && accesses == com2.at) {
      m.server.com2.fault = model::Uart16550::Fault::AllOnes;
    }
    if (accesses == pciGoneAt && !pciAllOnes) {
      failConfigSpace ();
    }
    if (accesses == windowGoneAt) {
      window.logWindowPresent = false;
    }
  };

  Check (m.Boot ().has_value (), "the boot finishes");
  if (in.ConsumeBool ()) {
    // As PCI enumeration leaves it, at the board's address or anywhere a
    // 16 MiB BAR can go below 4 GiB but the configuration window.
    uint64_t bar = model::ServerBoard::kBmcBar;
    if (in.ConsumeBool ()) {
      bar = uint64_t{in.ConsumeIntegralInRange<uint32_t> (0, 0xFF)} << 24;
      if (bar >= model::PciExpress::kBase &&
          bar < model::PciExpress::kBase + model::PciExpress::kSize) {
        bar = model::ServerBoard::kBmcBar;
      }
    }
    m.server.ConfigureBmcPath (bar);
  }
  m.SignalAfterConsole ();

  const size_t             before1 = m.Com1 ().size ();
  const size_t             before2 = m.Com2 ().size ();
  std::vector<std::string> texts;
  for (size_t i = in.ConsumeIntegralInRange (1, 3); i > 0; --i) {
    texts.push_back (MessageText (in));
    m.watch.Print (DEBUG_ERROR, texts.back ());
  }

  const std::string shown = Shown (texts);
  if (com1.fault == UartFault::Healthy) {
    const std::string got = m.Com1 ().substr (before1);
    Check (got == shown, "a healthy COM1 receives every byte", Quote (got) + " " + Quote (shown));
  }
  if (com2.fault == UartFault::Healthy) {
    const std::string got = m.Com2 ().substr (before2);
    Check (got == shown, "a healthy COM2 receives every byte", Quote (got) + " " + Quote (shown));
  }
  Check (m.server.ram.writtenAt.empty (), "no memory-mapped write lands in RAM");
  for (size_t port = 0; port < 2; ++port) {
    const UartPlan &plan = port == 0 ? com1 : com2;
    Check (longest[port] <= UART_POLL_LIMIT, "a wait ends at the poll bound",
           [&] { return std::to_string (longest[port]); });
    Check (plan.fault != UartFault::NeverEmpty || longest[port] == UART_POLL_LIMIT,
           "a UART that never drains takes the whole bound",
           [&] { return std::to_string (longest[port]); });
  }
  Check (m.firmware.violations.empty (), "no service is called where the DXE core refuses it");
  return 0;
}
