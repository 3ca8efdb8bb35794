// A quiet board for the serial console: the print level stays 0, so the
// UARTs carry only what a test writes through the image's SerialPortWrite,
// and every call's bus trace reads as a bring-up log.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Image/HostSerialSettings.h"
#include "Tests/Support/Rig.h"
#include "Tests/Support/Cases.h"

#include "DualUartSerialPortLibInternal.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;

constexpr RETURN_STATUS kDeviceError = 0x8000000000000007;

// The polls of one wait that gives up, with the firmware's FIFO settings.
constexpr size_t kGiveUpPolls = UartReadyPollLimit (kUart16550FifoDepth);

// Where a UART's registers sit, and the name its lines carry in a log.
struct UartAt {
  model::Space space;
  uint64_t     base;
  uint64_t     stride;
  std::string  name;
};

// One line per access: "3F8 LSR -> 60", "2F8 THR <- 41" for UART registers
// (the divisor latch bit, as the trace shows it, picks DLL/DLM), "cfg
// 06:00.1 r16 04 -> 0000" for PCI configuration cycles, "io 4E <- 07" for
// other ports. A wait's run of LSR or MSR reads folds into its last read.
std::vector<std::string> BringUpLog (const std::vector<model::Access> &trace,
                                     const std::vector<UartAt>        &uarts);

// The lines a block of text makes: each byte to 0x3F8, then to 0x2F8.
std::vector<std::string> BothThr (std::string_view text);

std::string Hex (uint64_t value, unsigned digits = 2);

// The lines that start with one of prefixes.
std::vector<std::string> Only (const std::vector<std::string>         &lines,
                               std::initializer_list<std::string_view> prefixes);

std::vector<std::string> Join (std::initializer_list<std::vector<std::string>> parts);

std::string Message (size_t length);

class Rig : public support::Rig {
public:
  // A call that makes this many bus accesses is stuck: the watchdog then
  // repairs the hardware so the test ends (and fails) instead of hanging.
  static constexpr size_t kWatchdogAccesses = 2'000'000;

  explicit Rig (host::ImageKind kind = host::ImageKind::Firmware);

  // Variant image only: changes the settings of every boot from here on.
  std::function<void (HOST_SERIAL_SETTINGS &)> configure;
  // What the watchdog does; by default it clears the legacy UARTs' faults
  // and raises their CTS and DSR.
  std::function<void ()> repair;
  bool                   watchdogFired = false;
  // Sees every access after the device did: the place for hardware that
  // changes under a call.
  std::function<void (const model::Access &)> tap;
  std::vector<UartAt>                         uarts = {{model::Space::Io, kCom1, 1, "3F8"},
                                                       {model::Space::Io, kCom2, 1, "2F8"}};

  // Each of these marks the accesses first, so afterwards the record holds
  // the call's accesses alone.
  std::optional<EFI_STATUS> Boot ();
  UINTN                     Write (std::string_view text);
  UINTN                     Flush ();
  UINTN                     WriteNull (UINTN numberOfBytes);
  RETURN_STATUS             Initialize ();
  UINTN                     FindBase ();

  // What a terminal at divisor and line settings shows, once the line is idle.
  static std::string Screen (model::Uart16550 &uart, uint16_t divisor, uint8_t line = 0x03)
  {
    uart.FinishTransmission ();
    return uart.Terminal (divisor, line);
  }

  std::vector<std::string> Log () const
  {
    return BringUpLog (m.board.trace, uarts);
  }
  size_t Accesses () const
  {
    return m.board.trace.size ();
  }

private:
  UINTN Write (UINT8 *buffer, UINTN numberOfBytes);
};

} // namespace serial
