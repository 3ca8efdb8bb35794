// A message printed inside another: a notify function at TPL_NOTIFY, or an
// assertion, that prints at whatever bus access the outer message has
// reached. Every point is tried, one print each, on the BMC log's closed
// path and on the path PCI enumeration configured.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include "Tests/DebugRig.h"

#include <functional>
#include <string>

namespace {
namespace TOLVANE_TEST_UNIT {

using debugbench::Received;
using debugbench::Rig;

// 53 bytes with the line end: four blocks of the 16-byte FIFO, the last short.
constexpr const char *kOuter       = "OUTER-MESSAGE-abcdefghijklmnopqrstuvwxyz-0123456789\n";
constexpr const char *kOuterOnWire = "OUTER-MESSAGE-abcdefghijklmnopqrstuvwxyz-0123456789\r\n";

// Whether text is outer with inner put whole between two of its bytes (or
// before or after it).
bool HoldsWholeInside (const std::string &text, const std::string &outer, const std::string &inner)
{
  if (text.size () != outer.size () + inner.size ()) {
    return false;
  }
  for (size_t at = 0; at <= outer.size (); ++at) {
    if (text.compare (0, at, outer, 0, at) == 0 && text.compare (at, inner.size (), inner) == 0 &&
        text.compare (at + inner.size (), std::string::npos, outer, at) == 0) {
      return true;
    }
  }
  return false;
}

// What each sink received since the mark; cheaper than decoding the whole
// log window and every UART's wire afresh at each of thousands of prints.
class SinkMark {
public:
  explicit SinkMark (Rig &b)
      : b_ (b), bmc_ (b.m.server.bmcMemory.WriteIndex ()), com1_ (Wire (b.m.server.com1).size ()),
        com2_ (Wire (b.m.server.com2).size ()), usb_ (b.adapter.writes.size ())
  {
  }

  Received Since () const
  {
    Received   got;
    const auto window = b_.m.server.bmcMemory.LogWindow ();
    for (uint32_t i = bmc_; i < b_.m.server.bmcMemory.WriteIndex (); ++i) {
      got.bmc.push_back (
          static_cast<char> (window[BMC_LOG_DATA_OFFSET + i] ^ BMC_LOG_SCRAMBLE_MASK));
    }
    got.com1 = Text (Wire (b_.m.server.com1), com1_);
    got.com2 = Text (Wire (b_.m.server.com2), com2_);
    got.usb.assign (b_.adapter.writes.begin () + static_cast<std::ptrdiff_t> (usb_),
                    b_.adapter.writes.end ());
    return got;
  }

private:
  static const std::vector<model::Uart16550::WireByte> &Wire (model::Uart16550 &uart)
  {
    uart.FinishTransmission ();
    return uart.Wire ();
  }
  static std::string Text (const std::vector<model::Uart16550::WireByte> &wire, size_t from)
  {
    std::string text;
    for (size_t i = from; i < wire.size (); ++i) {
      text.push_back (static_cast<char> (wire[i].value));
    }
    return text;
  }

  Rig     &b_;
  uint32_t bmc_;
  size_t   com1_, com2_, usb_;
};

struct PathCase : support::Case {
  bool configured; // by PCI enumeration, as after the consoles; else closed, as at start-up
};

struct NestingCase : support::Case {
  // What the nested call prints on the UARTs.
  const char *onWire;
  bool        assertion;
};

class NestedOutput : public testing::TestWithParam<std::tuple<PathCase, NestingCase>> {};

TEST_P (NestedOutput, LosesNoByteAtAnyAccessAndBothUartsAgree)
{
  const auto &path    = std::get<0> (GetParam ());
  const auto &nesting = std::get<1> (GetParam ());
  Rig         b ({.cmosLevel = DEBUG_ERROR | DEBUG_INFO});
  b.Boot ();
  if (path.configured) {
    b.m.server.ConfigureBmcPath ();
  }
  const uint32_t pathWord = b.m.server.upstream.Get32 (0x18);
  const auto     nested   = [&] {
    if (nesting.assertion) {
      b.Function<debugbench::DebugAssertFn> ("DebugAssert") ("Nest.c", 7, "Inner");
      return;
    }
    const EFI_TPL tpl = b.m.firmware.tpl;
    b.m.firmware.tpl  = TPL_NOTIFY;
    b.Print (DEBUG_INFO, "nested %d\n", 42);
    b.m.firmware.tpl = tpl;
  };
  const std::string inner        = nesting.onWire;
  const std::string innerLogged  = nesting.assertion ? "" : inner;
  size_t            points       = 0;
  size_t            failures     = 0;
  constexpr size_t  kReportFirst = 5;
  b.m.server.com1.overruns = b.m.server.com2.overruns = 0;

  for (size_t point = 0;; ++point) {
    b.MarkAccesses ();
    const SinkMark mark (b);
    const size_t   breakpoints = b.m.breakpoints.size ();
    size_t         accesses    = 0;
    bool           fired       = false;
    b.m.onAccess               = [&] (const model::Access &) {
      if (!fired && accesses++ == point) {
        fired = true;
        nested ();
      }
    };
    b.Print (DEBUG_ERROR, kOuter);
    b.m.onAccess = nullptr;
    if (!fired) {
      break; // every access of the message has had its turn
    }
    ++points;

    const Received got = mark.Since ();
    // The log takes the nested message whole or not at all, before or after
    // the outer one; an assertion line never reaches it.
    const bool logSound = got.bmc == std::string (kOuterOnWire) + innerLogged ||
                          got.bmc == innerLogged + kOuterOnWire || got.bmc == kOuterOnWire;
    // The adapter takes each message in one Write, whole.
    size_t outerWrites = 0, innerWrites = 0;
    for (const std::vector<uint8_t> &write : got.usb) {
      const std::string text (write.begin (), write.end ());
      outerWrites += text == std::string (kOuterOnWire) + '\0';
      innerWrites += text == inner + '\0';
    }
    const bool usbSound = outerWrites == 1 && innerWrites == (nesting.assertion ? 0u : 1u) &&
                          got.usb.size () == outerWrites + innerWrites;
    const bool uartsSound = HoldsWholeInside (got.com1, kOuterOnWire, inner) &&
                            got.com2 == got.com1 && b.m.server.com1.overruns == 0 &&
                            b.m.server.com2.overruns == 0;
    const bool stopped     = b.m.breakpoints.size () == breakpoints + (nesting.assertion ? 1u : 0u);
    const bool pathAsFound = b.m.server.upstream.Get32 (0x18) == pathWord;
    if (!(logSound && usbSound && uartsSound && stopped && pathAsFound)) {
      if (failures++ < kReportFirst) {
        ADD_FAILURE () << "nested at access " << point << ":\n  COM1 \"" << got.com1
                       << "\"\n  COM2 \"" << got.com2 << "\"\n  BMC \"" << got.bmc << "\"\n"
                       << "  overruns " << b.m.server.com1.overruns << "/"
                       << b.m.server.com2.overruns << ", adapter writes " << got.usb.size ()
                       << (pathAsFound ? "" : ", the BMC path left changed");
      }
    }
    b.m.server.com1.overruns = b.m.server.com2.overruns = 0;
  }

  EXPECT_GT (points, 1000u) << "every access of a message, its waits' polls among them";
  EXPECT_EQ (failures, 0u) << "of " << points << " points";
}

INSTANTIATE_TEST_SUITE_P (
    EveryAccess, NestedOutput,
    testing::Combine (
        testing::Values (PathCase{"ClosedPath", false}, PathCase{"ConfiguredPath", true}),
        testing::Values (NestingCase{"_NotifyPrints", "nested 42\r\n", false},
                         NestingCase{"_Assertion", "ASSERT [TolvaneDxe] Nest.c(7): Inner\r\n",
                                     true})),
    support::CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
