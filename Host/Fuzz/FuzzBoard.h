// What every fuzz target shares: a machine that reuses one loaded image,
// messages sent through the image's own DebugPrint, and the invariants that
// hold whatever the input (every wait ends, the BMC log window is written
// only in its data area and only at its write index, no guest error).
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Machine/Loader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <BmcLogWindow.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>

extern "C" {
#include <Guid/DebugMask.h>
}

#include <Library/DebugLib.h>

#include "DualUartSerialPortLibInternal.h"

namespace fuzz {

inline constexpr EFI_GUID kGenericVariableGuid = EFI_GENERIC_VARIABLE_GUID;

// An invariant that failed: the input is a finding.
[[noreturn]] inline void Fail (const char *what, const std::string &detail = {})
{
  std::fprintf (stderr, "invariant broken: %s %s\n", what, detail.c_str ());
  std::abort ();
}

inline void Check (bool holds, const char *what, const std::string &detail = {})
{
  if (!holds) {
    Fail (what, detail);
  }
}

// The same, with the detail made only when the invariant broke: checks on
// every bus access stay cheap.
template <class Detail>
requires std::is_invocable_r_v<std::string, Detail>
inline void Check (bool holds, const char *what, Detail &&detail)
{
  if (!holds) [[unlikely]] {
    Fail (what, detail ());
  }
}

// A UART wait gives up after the build's poll bound (small in a fuzz
// build), each poll an access; a message waits on each of the two UARTs at
// most before a block and for flow control, and costs a few thousand
// accesses besides. Far below this, far above a healthy one.
constexpr uint64_t kMessageBoundNs =
    2 * 2 * UartReadyPollLimit (kUart16550FifoDepth) * model::Clock::kAccessCostNs + 20'000'000;

// Watches every access of a machine: the BMC log window is written only in
// its data area, at the write index the message found, and below capacity;
// the trace is dropped as it grows, so that a UART that never drains costs
// no memory.
class Watch {
public:
  static constexpr size_t kTraceKept = 256;

  explicit Watch (host::Machine &m) : m_ (m)
  {
    m.onAccess = [this] (const model::Access &a) { See (a); };
    m.board.trace.reserve (kTraceKept + 1);
  }

  // Sends one message through the image's front end and checks that it
  // ended in bounded virtual time.
  void Print (UINTN level, const std::string &text)
  {
    auto          *print = m_.LoadedImage ().Function<decltype (DebugPrint)> ("DebugPrint");
    const uint64_t start = m_.board.clock.Now ();
    Check (m_.Run ([&] { print (level, "%a", text.c_str ()); }), "a message ends");
    const uint64_t spent = m_.board.clock.Now () - start;
    Check (spent <= kMessageBoundNs, "a message's waits are bounded",
           std::to_string (spent) + " ns");
  }

private:
  // Where the BMC's BAR0 lies for an access that reaches it, wherever the
  // platform put it; the driver's own address for any other.
  uint64_t BarFor (const model::Access &a) const
  {
    const model::PciEndpoint *bmc = m_.server.bmcDevice;
    if (bmc != nullptr && m_.server.pcie.Decodes (*bmc, 0, a.address, a.width)) {
      return *m_.server.pcie.DecodedAt (*bmc, 0);
    }
    return model::ServerBoard::kBmcBar;
  }

private:
  void See (const model::Access &a)
  {
    if (a.space == model::Space::Mmio) { // most accesses are a UART's ports
      SeeMemory (a);
    }
    // Whatever the input, the driver keeps to the widths and registers the
    // devices have.
    if (expected && !m_.board.guestErrors.empty ()) {
      std::erase_if (m_.board.guestErrors, expected);
    }
    Check (m_.board.guestErrors.empty (), "no guest error",
           [&] { return m_.board.GuestErrorReport (); });
    if (also) {
      also (a);
    }
    if (m_.board.trace.size () > kTraceKept) {
      m_.board.trace.clear (); // `a` is not used past this point
    }
  }

  void SeeMemory (const model::Access &a)
  {
    const uint64_t bar    = BarFor (a);
    const uint64_t window = bar + model::BmcMemory::kLogWindowOffset;
    if (a.address == window + BMC_LOG_INDEX_OFFSET && a.dir == model::Dir::Read) {
      next_ = a.value; // where this message's bytes must go
    }
    if (a.dir == model::Dir::Write && a.address >= bar &&
        a.address < bar + model::BmcMemory::kBarSize) {
      const uint64_t data = window + BMC_LOG_DATA_OFFSET;
      if (a.address == window + BMC_LOG_INDEX_OFFSET) {
        // An empty message writes back the index it read, even one the
        // window reports beyond its capacity: the BMC side still sees the
        // damage. Every other write keeps the index within the capacity.
        Check (a.width == 4 && (a.value <= BMC_LOG_DATA_CAPACITY || a.value == next_),
               "the write index stays in range, or an empty message rewrites the one read",
               [&] { return std::to_string (a.value); });
      } else {
        Check (a.address >= data && a.address < data + BMC_LOG_DATA_CAPACITY && a.width == 1,
               "BMC memory is written only in the log's data area",
               [&] { return model::Describe (a); });
        Check (a.address - data == next_, "log bytes land at the write index",
               [&] { return model::Describe (a); });
        ++next_;
      }
    }
  }

public:
  // A guest error a target knows the driver makes for its input, and checks
  // on its own terms.
  std::function<bool (const model::GuestError &)> expected;

  // Called for every access after the checks: where a target makes devices
  // misbehave mid-boot.
  std::function<void (const model::Access &)> also;

private:
  host::Machine &m_;
  uint64_t       next_ = UINT64_MAX;
};

// A message text from the fuzzer: any bytes but NUL (which would only end
// the %a argument early), longer than the 255 characters a message keeps.
inline std::string MessageText (FuzzedDataProvider &in)
{
  std::string text = in.ConsumeRandomLengthString (300);
  for (char &c : text) {
    c = c == '\0' ? ' ' : c;
  }
  return text;
}

inline UINTN MessageLevel (FuzzedDataProvider &in)
{
  constexpr UINTN kLevels[] = {
      DEBUG_ERROR, DEBUG_WARN, DEBUG_INFO, DEBUG_VERBOSE, DEBUG_ERROR | DEBUG_INFO, 0};
  return in.PickValueInArray (kLevels);
}

// A machine for one run of a target: the loaded image reused, the UARTs
// draining at once (a target that makes them misbehave says so), the
// system-info interface installed, the normal hand-off only when asked for,
// every access watched.
struct FuzzMachine : host::Machine {
  explicit FuzzMachine (bool platformHobs, const model::ServerBoardOptions &board = {},
                        host::ImageKind image = host::ImageKind::Firmware)
      : host::Machine (host::MachineOptions{
            .image = image, .board = board, .platformData = platformHobs, .reuseImage = true})
  {
    server.com1.instantDrain = true;
    server.com2.instantDrain = true;
    if (!platformHobs) {
      systemInfo.Install (firmware);
    }
  }

  Watch watch{*this};
};

} // namespace fuzz
