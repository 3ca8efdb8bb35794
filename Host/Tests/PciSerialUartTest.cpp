// A console whose settings describe a PCI UART: the UART that gates every
// block is found through a bridge path, given a BAR, woken and decoded,
// while the text still goes to the two legacy UARTs.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Tests/SerialRig.h"

namespace {
namespace TOLVANE_TEST_UNIT {

using model::PciBridge;
using model::PciEndpoint;
using serial::BothThr;
using serial::Join;
using serial::Message;
using serial::Only;
using serial::Rig;

constexpr uint32_t kIoBase   = 0x5000;
constexpr uint32_t kMmioBase = 0x90000000;

struct PciUartOptions {
  bool mmio     = false;
  bool io32Root = false; // the root port decodes 32-bit I/O
  bool ioBar    = true;  // the UART has an I/O BAR besides its memory BAR
};

// Root port 00:1C.4 to bus 5, switch port 05:03.0 to bus 6, UART 06:00.1
// with a memory BAR0 and an I/O BAR1; the device info list names them in
// that order. Both bridge windows span 0x5000-0x5FFF and 0x90000000-0x90FFFFFF,
// nothing decodes yet, and the UART's BARs are unassigned.
struct PciUartRig : Rig {
  explicit PciUartRig (PciUartOptions o = {})
      : Rig (host::ImageKind::SerialSettings), options (o),
        root (m.server.pcie.AddBridge (0, 0x1C, 4, o.io32Root)),
        downstream (m.server.pcie.AddBridge (5, 3, 0)), uart (m.server.pcie.AddEndpoint (6, 0, 1)),
        pciUart (m.board.clock, o.mmio ? 4 : 1)
  {
    root.SetBuses (0, 5, 6);
    downstream.SetBuses (5, 6, 6);
    for (PciBridge *bridge : {&root, &downstream}) {
      bridge->SetIoWindow (kIoBase >> 12, kIoBase >> 12);
      bridge->SetMemoryWindow (kMmioBase >> 20, (kMmioBase >> 20) + 0xF);
    }
    uart.AddBar (0, PciEndpoint::BarKind::Memory32, 0x1000);
    if (o.ioBar) {
      uart.AddBar (1, PciEndpoint::BarKind::Io, 8);
    }
    if (o.mmio || o.ioBar) {
      m.server.pcie.DecodeBar (uart, BarIndex (), pciUart);
    }
    pciUart.fcr = 0x01; // an earlier phase turned its FIFOs on
    uarts.push_back (
        {o.mmio ? model::Space::Mmio : model::Space::Io, Base (), o.mmio ? 4u : 1u, "PCI"});
    configure = [this] (HOST_SERIAL_SETTINGS &s) {
      s.PciDeviceInfo     = path.data ();
      s.PciDeviceInfoSize = path.size ();
      s.RegisterBase      = Base ();
      s.UseMmio           = options.mmio;
      s.RegisterStride    = options.mmio ? 4 : 1;
      if (settings) {
        settings (s);
      }
    };
  }

  uint32_t Base () const
  {
    return options.mmio ? kMmioBase : kIoBase;
  }
  unsigned BarIndex () const
  {
    return options.mmio ? 0 : 1;
  }
  uint16_t DecodeBit () const
  {
    return options.mmio ? 0x0002 : 0x0001;
  }
  std::optional<uint64_t> DecodedAt ()
  {
    return m.server.pcie.DecodedAt (uart, BarIndex ());
  }
  // Config writes to the UART's BARs, as (register, value).
  std::vector<std::pair<uint32_t, uint64_t>> BarWrites () const
  {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const auto &w : uart.writes) {
      if (w.reg >= 0x10 && w.reg < 0x28) {
        out.emplace_back (w.reg, w.value);
      }
    }
    return out;
  }

  PciUartOptions       options;
  PciBridge           &root;
  PciBridge           &downstream;
  PciEndpoint         &uart;
  model::Uart16550     pciUart;
  std::vector<uint8_t> path = {0x1C, 4, 0, 0, 0x03, 0, 0, 0, 0x00, 1, 0, 0, 0xFF};
  std::function<void (HOST_SERIAL_SETTINGS &)> settings; // on top of the PCI path
};

void SetPowerManagement (std::vector<uint8_t> &path, size_t entry, uint16_t pmcsr)
{
  path[entry * 4 + 2] = static_cast<uint8_t> (pmcsr);
  path[entry * 4 + 3] = static_cast<uint8_t> (pmcsr >> 8);
}

TEST (PciSerialUart, BootOpensThePathWakesTheUartAndTurnsItsFifosBackOn)
{
  PciUartRig b;
  b.root.Set (0x04, 2, 0x0004); // bus mastering, which must stay on
  b.root.AddPowerManagement (0x50, 0);
  b.uart.AddPowerManagement (0x60, 3);
  SetPowerManagement (b.path, 0, 0x50);
  SetPowerManagement (b.path, 2, 0x60);
  b.pciUart.fcr = 0x00; // what D3 left

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (
      Only (b.Log (), {"cfg 00:1C.4", "cfg 05:03.0", "cfg 06:00.1", "PCI "}),
      (std::vector<std::string>{
          // The bridges' buses and I/O windows, each inside its parent's.
          "cfg 00:1C.4 r8 19 -> 05", "cfg 00:1C.4 r8 1A -> 06", "cfg 00:1C.4 r8 1D -> 50",
          "cfg 00:1C.4 r8 1C -> 50", "cfg 05:03.0 r8 19 -> 06", "cfg 05:03.0 r8 1A -> 06",
          "cfg 05:03.0 r8 1D -> 50", "cfg 05:03.0 r8 1C -> 50",
          // BAR0 is memory; BAR1, the I/O one, is unassigned and gets the base.
          "cfg 06:00.1 r32 10 -> 00000000", "cfg 06:00.1 r32 14 -> 00000001",
          "cfg 06:00.1 r32 14 -> 00000001", "cfg 06:00.1 w32 14 <- 00005000",
          "cfg 06:00.1 r16 04 -> 0000", "cfg 06:00.1 w16 04 <- 0001", "cfg 06:00.1 r16 60 -> 0003",
          "cfg 06:00.1 r16 60 -> 0003", "cfg 06:00.1 w16 60 <- 0000",
          // Then each bridge decodes, from bus 0 down.
          "cfg 00:1C.4 r16 04 -> 0004", "cfg 00:1C.4 w16 04 <- 0005", "cfg 00:1C.4 r16 50 -> 0000",
          "cfg 00:1C.4 r8 19 -> 05", "cfg 05:03.0 r16 04 -> 0000", "cfg 05:03.0 w16 04 <- 0001",
          "cfg 05:03.0 r8 19 -> 06",
          // Only now can the FIFO setting reach the UART.
          "PCI FCR <- 01"}));
  EXPECT_TRUE (b.uart.InD0 ());
  EXPECT_EQ (b.DecodedAt (), kIoBase);
  EXPECT_EQ (b.pciUart.ProgrammingWrites ().size (), 1u) << "the FIFO write was lost";
  EXPECT_EQ (b.pciUart.fcr, 0x01);
}

struct PowerCase : support::Case {
  uint8_t uartState, rootState;
};

class PciUartPower : public testing::TestWithParam<PowerCase> {};

TEST_P (PciUartPower, EveryFunctionOnThePathEndsInD0AndOnlyAWokenUartGetsTheFifoWrite)
{
  const PowerCase &c = GetParam ();
  PciUartRig       b;
  b.uart.AddPowerManagement (0x44, c.uartState);
  b.root.AddPowerManagement (0x80, c.rootState);
  SetPowerManagement (b.path, 0, 0x80);
  SetPowerManagement (b.path, 2, 0x44);

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_TRUE (b.uart.InD0 ());
  EXPECT_TRUE (b.root.InD0 ());
  EXPECT_EQ (b.DecodedAt (), kIoBase);
  const bool woken = c.uartState != 0;
  EXPECT_EQ (Only (b.Log (), {"PCI FCR"}),
             woken ? std::vector<std::string>{"PCI FCR <- 01"} : std::vector<std::string>{});
  EXPECT_EQ (b.pciUart.ProgrammingWrites ().size (), woken ? 1u : 0u);
  EXPECT_EQ (Only (b.Log (), {"cfg 06:00.1 w16 44", "cfg 00:1C.4 w16 80"}).size (),
             (woken ? 1u : 0u) + (c.rootState != 0 ? 1u : 0u))
      << "a function already in D0 is left alone";
}

INSTANTIATE_TEST_SUITE_P (States, PciUartPower,
                          testing::Values (PowerCase{"UartInD3", 3, 0}, PowerCase{"UartInD1", 1, 0},
                                           PowerCase{"RootPortInD3", 0, 3},
                                           PowerCase{"BothInD2", 2, 2},
                                           PowerCase{"BothAwake", 0, 0}),
                          support::CaseName ());

// A power register named off its 16-bit boundary names none: reading it
// would trip the access's alignment assertion, whose report runs the lookup
// (and the read) again, without end.
TEST (PciSerialUart, AnOddPowerRegisterIsNoneAndTheUartIsStillFound)
{
  PciUartRig b;
  b.uart.AddPowerManagement (0x60, 0);
  SetPowerManagement (b.path, 2, 0x61);

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_TRUE (b.m.breakpoints.empty ()) << "an assertion stopped the boot";
  EXPECT_EQ (b.DecodedAt (), kIoBase);
  EXPECT_EQ (Only (b.Log (), {"cfg 06:00.1 r16 61", "cfg 06:00.1 w16 61"}),
             std::vector<std::string>{});
}

// A power register named inside the standard header is none: here BAR0's
// upper half, which a platform's address made read as a low-power state,
// and which a write would have moved away from the base the lookup reports.
TEST (PciSerialUart, APowerRegisterInTheHeaderIsNoneAndTheBarStaysWhereThePlatformPutIt)
{
  PciUartRig         b ({.mmio = true});
  constexpr uint32_t kPlaced = kMmioBase + 0x10000; // its upper half reads as D1
  b.uart.Set (model::PciFunction::kBar0, 4, kPlaced);
  b.m.server.pcie.Refresh ();
  SetPowerManagement (b.path, 2, 0x12);

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (b.uart.Get32 (model::PciFunction::kBar0) & ~0xFu, kPlaced);
  EXPECT_EQ (b.DecodedAt (), kPlaced);
  EXPECT_EQ (Only (b.Log (), {"cfg 06:00.1 w16 12"}), std::vector<std::string>{});
}

struct BarCase : support::Case {
  bool     mmio;
  uint32_t preset;       // the BAR's address before boot, 0: unassigned
  uint64_t registerBase; // the setting an unassigned BAR gets
  bool     assigns;
};

class PciUartBar : public testing::TestWithParam<BarCase> {};

TEST_P (PciUartBar, TheFirstBarOfTheRightKindDecodesAndGatesEveryBlock)
{
  const BarCase &c = GetParam ();
  PciUartRig     b ({.mmio = c.mmio});
  b.settings = [&] (HOST_SERIAL_SETTINGS &s) { s.RegisterBase = c.registerBase; };
  if (c.preset != 0) {
    b.uart.Set (0x10 + 4 * b.BarIndex (), 4, c.preset | (c.mmio ? 0 : 1));
  }

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);

  EXPECT_EQ (b.FindBase (), b.Base ());
  EXPECT_EQ (b.DecodedAt (), b.Base ());
  using Writes          = std::vector<std::pair<uint32_t, uint64_t>>;
  const Writes assigned = {{0x10 + 4 * b.BarIndex (), b.Base ()}};
  EXPECT_EQ (b.BarWrites (), c.assigns ? assigned : Writes{})
      << "assigned once, masked to the BAR's address bits";
  for (const model::PciFunction *f :
       {static_cast<model::PciFunction *> (&b.uart), static_cast<model::PciFunction *> (&b.root),
        static_cast<model::PciFunction *> (&b.downstream)}) {
    EXPECT_EQ (f->Command (), b.DecodeBit ()) << "only the decode the UART needs";
  }

  const std::string text = Message (20);
  EXPECT_EQ (b.Write (text), 20u);
  const auto log = b.Log ();
  EXPECT_EQ (Only (log, {"PCI "}), (std::vector<std::string>{"PCI IIR -> C1", "PCI IIR -> C1"}))
      << "one FIFO check a block, at the described UART";
  EXPECT_EQ (Only (log, {"3F8 THR", "2F8 THR"}), BothThr (text));
  EXPECT_TRUE (Only (log, {"3F8 IIR", "2F8 IIR"}).empty ());
}

INSTANTIATE_TEST_SUITE_P (
    Layouts, PciUartBar,
    testing::Values (BarCase{"IoAlreadyAssigned", false, kIoBase, 0x3F8, false},
                     BarCase{"IoAssignedMasked", false, 0, kIoBase | 0x7, true},
                     BarCase{"MemoryAlreadyAssigned", true, kMmioBase, 0x3F8, false},
                     // Only the low 32 bits of the setting, masked.
                     BarCase{"MemoryAssignedMasked", true, 0, 0x100000000ull | kMmioBase | 0xF,
                             true}),
    support::CaseName ());

struct RejectCase : support::Case {
  PciUartOptions                     options;
  std::function<void (PciUartRig &)> spoil;
};

class PciUartRejected : public testing::TestWithParam<RejectCase> {};

TEST_P (PciUartRejected, NoBaseMeansADeviceErrorAndNoUartAccess)
{
  const RejectCase &c = GetParam ();
  PciUartRig        b (c.options);
  c.spoil (b);

  EXPECT_EQ (b.Boot (), EFI_SUCCESS) << "a failed step does not stop the boot";
  EXPECT_TRUE (b.m.server.com1.writes.empty ()) << "the legacy ports are not programmed";
  EXPECT_TRUE (b.m.server.com2.writes.empty ());

  EXPECT_EQ (b.Initialize (), serial::kDeviceError);
  EXPECT_TRUE (Only (b.Log (), {"3F8 ", "2F8 ", "PCI "}).empty ());
  for (const std::string &line : Only (b.Log (), {"cfg "})) {
    EXPECT_EQ (line.find (" w"), std::string::npos) << line << ": nothing is enabled on the way";
  }

  using SetUpStep                   = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto                        *step = b.Function<SetUpStep> ("SerialConsoleConstructor");
  EXPECT_EQ (step (b.m.firmware.ImageHandle (), b.m.firmware.SystemTable ()), serial::kDeviceError);

  EXPECT_EQ (b.Write (Message (40)), 0u);
  EXPECT_TRUE (Only (b.Log (), {"3F8 ", "2F8 ", "PCI "}).empty ());
  EXPECT_EQ (b.m.Com1 (), "");
}

INSTANTIATE_TEST_SUITE_P (
    Paths, PciUartRejected,
    testing::Values (
        RejectCase{
            "RootPortWithoutSecondaryBus", {}, [] (PciUartRig &b) { b.root.SetBuses (0, 0, 6); }},
        RejectCase{"SecondaryAboveSubordinate",
                   {},
                   [] (PciUartRig &b) { b.downstream.SetBuses (5, 7, 6); }},
        RejectCase{"ClosedIoWindow", {}, [] (PciUartRig &b) { b.downstream.SetIoWindow (5, 4); }},
        RejectCase{"IoWindowStartsBelowParent",
                   {},
                   [] (PciUartRig &b) {
                     b.root.SetIoWindow (5, 6);
                     b.downstream.SetIoWindow (4, 5);
                   }},
        RejectCase{"IoWindowStartsAboveParent",
                   {},
                   [] (PciUartRig &b) { b.downstream.SetIoWindow (6, 6); }},
        RejectCase{"IoWindowEndsBeyondParent",
                   {},
                   [] (PciUartRig &b) { b.downstream.SetIoWindow (5, 6); }},
        // Upper base and limit 1: 0x15000, above the 64 KiB bus 0 forwards.
        RejectCase{"Io32WindowAbove64K",
                   {.io32Root = true},
                   [] (PciUartRig &b) { b.root.SetIoWindow (0x15, 0x15); }},
        RejectCase{"IoBarOutsideWindow", {}, [] (PciUartRig &b) { b.uart.Set (0x14, 4, 0x6001); }},
        RejectCase{"NoIoBar", {.ioBar = false}, [] (PciUartRig &) {}},
        RejectCase{"MemoryWindowStartsBelowParent",
                   {.mmio = true},
                   [] (PciUartRig &b) { b.downstream.SetMemoryWindow (0x8F0, 0x900); }},
        RejectCase{"MemoryBarOutsideWindow",
                   {.mmio = true},
                   [] (PciUartRig &b) { b.uart.Set (0x10, 4, 0x91000000); }},
        // Windows from 0 up: the BAR left at 0 would pass for a UART at 0.
        RejectCase{"UnassignedBarGivenZero",
                   {.mmio = true},
                   [] (PciUartRig &b) {
                     b.root.SetMemoryWindow (0, 0xFFF);
                     b.downstream.SetMemoryWindow (0, 0xFFF);
                     b.settings = [] (HOST_SERIAL_SETTINGS &s) { s.RegisterBase = 0; };
                   }}),
    support::CaseName ());

TEST (PciSerialUart, AUartWhoseBaseGoesAwayMidWriteReturnsWhatWasSent)
{
  PciUartRig b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  b.tap = [&] (const model::Access &a) {
    if (a.space == model::Space::Io && a.address == kIoBase + 2) {
      b.root.Set (PciBridge::kSecondaryBus, 1, 0); // the path breaks after the first check
    }
  };
  const std::string text = Message (40);

  EXPECT_EQ (b.Write (text), 16u);

  const auto log = b.Log ();
  ASSERT_FALSE (log.empty ());
  EXPECT_EQ (log.back (), "cfg 00:1C.4 r8 1A -> 06");
  EXPECT_EQ (b.m.Com1 (), text.substr (0, 16));
  EXPECT_EQ (b.m.Com2 (), text.substr (0, 16));
}

struct GateCase : support::Case {
  bool pciFifosWork, com1FifosWork;
  bool sends;
};

class PciUartGate : public testing::TestWithParam<GateCase> {};

TEST_P (PciUartGate, OnlyTheDescribedUartsFifosCount)
{
  const GateCase &c = GetParam ();
  PciUartRig      b;
  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  if (!c.pciFifosWork) {
    b.pciUart.iirFifoBits = 0x00;
  }
  if (!c.com1FifosWork) {
    b.m.server.com1.iirFifoBits = 0x00;
  }
  const std::string text = Message (40);

  EXPECT_EQ (b.Write (text), c.sends ? 40u : 0u);
  EXPECT_EQ (b.m.Com1 (), c.sends ? text : "");
}

INSTANTIATE_TEST_SUITE_P (Fifos, PciUartGate,
                          testing::Values (GateCase{"PciUartWithoutFifos", false, true, false},
                                           GateCase{"Com1WithoutFifos", true, false, true}),
                          support::CaseName ());

struct AccessCase : support::Case {
  uint8_t     width;
  std::string suffix; // how the log marks the access width
};

class PciUartMmioAccess : public testing::TestWithParam<AccessCase> {};

TEST_P (PciUartMmioAccess, TheDescribedUartUsesTheSettingsAndTheLegacyPortsStayByteWideIo)
{
  const AccessCase &c = GetParam ();
  PciUartRig        b ({.mmio = true});
  b.settings = [&] (HOST_SERIAL_SETTINGS &s) { s.RegisterAccessWidth = c.width; };
  b.uart.Set (0x10, 4, kMmioBase);
  b.m.server.pcie.SetFifoCheckMode (4);

  ASSERT_EQ (b.Boot (), EFI_SUCCESS);
  for (model::Uart16550 *legacy : {&b.m.server.com1, &b.m.server.com2}) {
    EXPECT_EQ (legacy->Divisor (), 1);
    EXPECT_EQ (legacy->lcr, 0x03);
  }

  EXPECT_EQ (b.Write ("Tolvane"), 7u);

  const auto log = b.Log ();
  EXPECT_EQ (Only (log, {"PCI "}), (std::vector<std::string>{"PCI LSR" + c.suffix + " -> 60",
                                                             "PCI FCR" + c.suffix + " <- 07",
                                                             "PCI IIR" + c.suffix + " -> C1"}));
  EXPECT_EQ (Only (log, {"3F8 ", "2F8 "}),
             Join ({{"3F8 LSR -> 60", "2F8 LSR -> 60"}, BothThr ("Tolvane")}));
  EXPECT_EQ (b.m.Com2 (), "Tolvane");
}

INSTANTIATE_TEST_SUITE_P (Widths, PciUartMmioAccess,
                          testing::Values (AccessCase{"ThirtyTwo", 32, "/32"},
                                           AccessCase{"Eight", 8, ""},
                                           AccessCase{"SixteenMeansEight", 16, ""}),
                          support::CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
