// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Tests/SerialRig.h"

#include "Model/PciExpress.h"

#include <Library/SerialPortLib.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace serial {

// Turns the model's bus trace into readable log lines and calls an image's serial functions for
// the tests. BringUpLog matches an access against the known UARTs first, then against
// configuration space and plain ports, and folds runs of status polls. The Rig constructor
// installs the hooks that run on each access and before the image is entered. The call wrappers
// mark the accesses right before the call, and Log, Accesses and the watchdog all work from that
// one shared trace.
std::string Hex (uint64_t value, unsigned digits)
{
  // Room for the 16 digits of a 64-bit value and the terminator. The digits argument is a minimum
  // width: 0x100 with 2 digits still prints 100.
  char text[24];
  std::snprintf (text, sizeof text, "%0*llX", digits, static_cast<unsigned long long> (value));
  return text;
}

namespace {

// The offset indexes the tables unchecked, so it must be below 8, which UartOf ensures. The same
// offset can name two registers: 0 is RBR when read and THR when written, or DLL in both
// directions while the latch is open.
const char *RegisterName (unsigned offset, model::Dir dir, bool dlab)
{
  static constexpr const char *kReads[]  = {"RBR", "IER", "IIR", "LCR", "MCR", "LSR", "MSR", "SCR"};
  static constexpr const char *kWrites[] = {"THR", "IER", "FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
  if (dlab && offset < 2) {
    return offset == 0 ? "DLL" : "DLM";
  }
  return (dir == model::Dir::Read ? kReads : kWrites)[offset];
}

// Returns the first match and leaves offset alone when there is none. The pointer leads into
// uarts, so it lasts as long as that vector is unchanged.
const UartAt *UartOf (const model::Access &a, const std::vector<UartAt> &uarts, unsigned *offset)
{
  for (const UartAt &u : uarts) {
    // The base is compared first because the unsigned subtraction would wrap for a lower address.
    // With stride 4, base + 0x14 is register 5, while base + 0x15 lies between registers and does
    // not match.
    if (a.space == u.space && a.address >= u.base && (a.address - u.base) % u.stride == 0 &&
        (a.address - u.base) / u.stride < 8) {
      *offset = static_cast<unsigned> ((a.address - u.base) / u.stride);
      return &u;
    }
  }
  return nullptr;
}

const char *Arrow (const model::Access &a)
{
  return a.dir == model::Dir::Read ? " -> " : " <- ";
}

std::string Width (const model::Access &a)
{
  return (a.dir == model::Dir::Read ? "r" : "w") + std::to_string (a.width * 8);
}

bool IsConfigCycle (const model::Access &a)
{
  return a.space == model::Space::Mmio && a.address >= model::PciExpress::kBase &&
         a.address < model::PciExpress::kBase + model::PciExpress::kSize;
}

// The offset into the window holds bus, device, function and register from bit 20, 15, 12 and 0.
// Offset 0x601004 read as 16 bits gives "cfg 06:00.1 r16 04".
std::string ConfigLine (const model::Access &a)
{
  const uint64_t offset = a.address - model::PciExpress::kBase;
  return "cfg " + Hex (offset >> 20, 2) + ":" + Hex ((offset >> 15) & 0x1F, 2) + "." +
         Hex ((offset >> 12) & 0x7, 1) + " " + Width (a) + " " + Hex (offset & 0xFFF, 2) +
         Arrow (a) + Hex (a.value, a.width * 2);
}

} // namespace

std::vector<std::string> BringUpLog (const std::vector<model::Access> &trace,
                                     const std::vector<UartAt>        &uarts)
{
  std::vector<std::string>       lines;
  // Keyed by the UART's address in uarts. A new entry starts as false, so a trace is taken to
  // begin with the latch closed.
  std::map<const UartAt *, bool> dlab;
  std::optional<std::string>     lastPoll; // the register the previous line polled
  for (const model::Access &a : trace) {
    unsigned      offset = 0;
    const UartAt *uart   = UartOf (a, uarts, &offset);
    if (uart == nullptr) {
      // An access elsewhere ends a run of polls, even one that adds no line, so polls on either
      // side of it stay separate.
      lastPoll.reset ();
      if (IsConfigCycle (a)) {
        lines.push_back (ConfigLine (a));
      } else if (a.space == model::Space::Io) {
        lines.push_back ("io " + Hex (a.address, 2) + Arrow (a) + Hex (a.value, a.width * 2));
      } else if (a.space == model::Space::Mmio) {
        lines.push_back ("mmio " + Width (a) + " " + Hex (a.address, 8) + Arrow (a) +
                         Hex (a.value, a.width * 2));
      }
      continue;
    }
    std::string reg = uart->name + " " + RegisterName (offset, a.dir, dlab[uart]);
    if (a.width != 1) {
      reg += "/" + std::to_string (a.width * 8);
    }
    if (offset == 3) {
      // Reads of LCR update the latch state as well as writes, so the trace can correct it either
      // way.
      dlab[uart] = (a.value & 0x80) != 0;
    }
    const bool poll = a.dir == model::Dir::Read && (offset == 5 || offset == 6);
    // Polls that read 00, 00 and 60 leave the single line "3F8 LSR -> 60". lastPoll is set only
    // when the newest line is a poll of that register, so pop_back has the right line to remove.
    // Reads that alternate between two ports do not fold.
    if (poll && lastPoll == reg) {
      lines.pop_back ();
    }
    lastPoll = poll ? std::optional<std::string> (reg) : std::nullopt;
    lines.push_back (reg + Arrow (a) + Hex (a.value, 2));
  }
  return lines;
}

std::vector<std::string> BothThr (std::string_view text)
{
  std::vector<std::string> lines;
  for (const char c : text) {
    const std::string value = Hex (static_cast<uint8_t> (c), 2);
    lines.push_back ("3F8 THR <- " + value);
    lines.push_back ("2F8 THR <- " + value);
  }
  return lines;
}

std::vector<std::string> Only (const std::vector<std::string>         &lines,
                               std::initializer_list<std::string_view> prefixes)
{
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    for (const std::string_view prefix : prefixes) {
      if (line.starts_with (prefix)) {
        out.push_back (line);
        // Stops at the first matching prefix, so a line that matches two of them is kept once.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> Join (std::initializer_list<std::vector<std::string>> parts)
{
  std::vector<std::string> out;
  for (const auto &part : parts) {
    out.insert (out.end (), part.begin (), part.end ());
  }
  return out;
}

// The letters repeat after 26, not 16, so blocks differ: offset 0 starts with A, 16 with Q, 32
// with G. A swapped or repeated block therefore changes the text.
std::string Message (size_t length)
{
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back (static_cast<char> ('A' + i % 26));
  }
  return text;
}

// The hooks capture this, so the object must stay where it was built: a copy would keep hooks that
// point to the old one.
Rig::Rig (host::ImageKind kind) : support::Rig (kind)
{
  repair = [this] {
    for (model::Uart16550 *uart : {&m.server.com1, &m.server.com2}) {
      uart->fault     = model::Uart16550::Fault::None;
      uart->msrInputs = model::Uart16550::Msr::Cts | model::Uart16550::Msr::Dsr;
    }
  };
  m.onAccess = [this] (const model::Access &a) {
    if (tap) {
      tap (a);
    }
    // The flag is set before the repair and not cleared here, so the repair runs at most once in
    // the life of a Rig. The tap above still sees the access that trips it.
    if (!watchdogFired && m.board.trace.size () >= kWatchdogAccesses) {
      watchdogFired = true;
      repair ();
    }
  };
  // Looks up configure at entry time, so a test can set it after construction as long as it does
  // so before Boot.
  m.beforeEntry = [this] (host::Image &image) {
    if (configure) {
      configure (image.Global<HOST_SERIAL_SETTINGS> ("gHostSerialSettings"));
    }
  };
}

std::optional<EFI_STATUS> Rig::Boot ()
{
  MarkAccesses ();
  return m.Boot ();
}

UINTN Rig::Write (UINT8 *buffer, UINTN numberOfBytes)
{
  auto *write = Function<decltype (SerialPortWrite)> ("SerialPortWrite");
  MarkAccesses ();
  return write (buffer, numberOfBytes);
}

UINTN Rig::Write (std::string_view text)
{
  // Copied because the image's function takes a pointer to writable bytes.
  std::vector<UINT8> buffer (text.begin (), text.end ());
  return Write (buffer.data (), buffer.size ());
}

UINTN Rig::Flush ()
{
  // The address of a real byte makes this a flush. An empty vector's data() may be null, which the
  // write treats as a different case.
  UINT8 unused = 0;
  return Write (&unused, 0);
}

UINTN Rig::WriteNull (UINTN numberOfBytes)
{
  return Write (nullptr, numberOfBytes);
}

RETURN_STATUS Rig::Initialize ()
{
  auto *initialize = Function<decltype (SerialPortInitialize)> ("SerialPortInitialize");
  MarkAccesses ();
  return initialize ();
}

UINTN Rig::FindBase ()
{
  auto *find = Function<decltype (FindUartRegisterBase)> ("FindUartRegisterBase");
  MarkAccesses ();
  return find ();
}

} // namespace serial
