// tolvane-bench: what the debug library's message path costs on the board
// model, measured on the real host image.
//
//   tolvane-bench accesses [--check] [--json FILE]
//       bus accesses and service calls of one 40-character message, by sink
//       and kind, in each configuration, next to the design figures;
//       --check exits 1 when any count differs from its design figure
//   tolvane-bench wire [--json FILE]
//       a long burst at 115200, 57600 and 9600 baud: bytes on the wire per
//       virtual second against the line rate, and the idle gap per block
//   tolvane-bench timing [--boots N] [--json FILE]
//       wall-clock cost of a host boot, a model access and a message
//   tolvane-bench profile
//       the same work in segments for callgrind: each segment zeroes the
//       counters first and dumps them under its own name; a 40- and a
//       60-byte message whole and each of its parts on its own (formatting,
//       BMC log, both UARTs, USB-serial, the settled print-level check)
//
// Exit status: 0 done, 1 a check failed, 2 wrong usage or a broken bench.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Bench/Floor.h"
#include "Tests/Support/Rig.h"

#include "DebugLibInternal.h"

#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bench::Trait;

constexpr UINT32     kCmosLevel       = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO;
constexpr EFI_STATUS kNotAvailableYet = 0xA000000000000002;

// 38 characters and "\n", which the formatter sends as "\r\n": 40 bytes.
constexpr const char *kMessageFormat = "Message %04d reaches each of its sinks\n";
constexpr unsigned    kMessageLength = 40;

// The profile's messages: the one above, and the same 20 bytes longer, so
// that the difference is the cost per byte.
struct ProfiledMessage {
  const char *format;
  unsigned    length;
};
constexpr ProfiledMessage kProfiledMessages[] = {
    {kMessageFormat, kMessageLength},
    {"Message %04d reaches each of its sinks, twenty bytes later\n", 60},
};

using DebugPrintFn = decltype (DebugPrint);

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Configuration {
  const char *name;
  unsigned    traits;
};

constexpr unsigned kNormal = bench::kLevelSettled | bench::kLevelPasses | bench::kPathConfigured |
                             bench::kUsbOn | bench::kUsbPresent;

constexpr Configuration kConfigurations[] = {
    {"level settled", kNormal},
    {"level unsettled", (kNormal & ~bench::kLevelSettled) | bench::kLevelUnsettled},
    {"level unsettled, 0", (kNormal & ~(bench::kLevelSettled | bench::kLevelPasses)) |
                               bench::kLevelUnsettled | bench::kLevelZero},
    {"bmc path closed", (kNormal & ~bench::kPathConfigured) | bench::kPathClosed},
    {"usb-serial absent", kNormal & ~bench::kUsbPresent},
    {"usb-serial off", kNormal & ~(bench::kUsbPresent | bench::kUsbOn)},
};

// A booted machine in one configuration, ready for messages.
class MessageRig : public support::Rig {
public:
  explicit MessageRig (unsigned traits, uint8_t baudSelect = 0)
  {
    m.server.SetCmosBaudSelect (baudSelect);
    m.server.SetCmosPrintLevel ((traits & bench::kLevelZero) != 0 ? 0 : kCmosLevel);
    if ((traits & bench::kLevelUnsettled) != 0) {
      m.firmware.getVariableStatus = kNotAvailableYet;
    }
    m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] =
        (traits & bench::kUsbOn) != 0;
    if ((traits & bench::kUsbPresent) != 0) {
      adapter.Plug (m.firmware);
    }
    m.firmware.SetConsoleOutHandle (m.firmware.NewHandle ());
    if (m.Boot () != EFI_SUCCESS) {
      throw std::runtime_error ("the image did not boot");
    }
    if ((traits & bench::kPathConfigured) != 0) {
      m.server.ConfigureBmcPath ();
    }
    print_ = Function<DebugPrintFn> ("DebugPrint");
    // The first message reads the USB-serial setting: not a per-message cost.
    Print ();
  }

  void Print (const char *format = kMessageFormat)
  {
    print_ (DEBUG_INFO, format, static_cast<int> (++count_));
  }

  // Lets the UARTs drain: the next message starts on an idle line.
  void Idle ()
  {
    m.board.clock.Advance (100'000'000);
  }

private:
  unsigned      count_ = 0;
  DebugPrintFn *print_ = nullptr;
};

// ---- accesses ---------------------------------------------------------------

using Counts = std::map<std::pair<std::string, std::string>, unsigned>;

bool InEcam (uint64_t address)
{
  return address >= 0x80000000 && address < 0x90000000;
}

// Sorts one message's bus accesses and service calls by the sink that made
// them. The front end calls its sinks in a fixed order (BMC log, print level,
// UARTs, USB-serial), so a service call belongs to the BMC log up to its last
// access, to the print level until the first UART access and to the
// USB-serial sink after it.
Counts Classify (const std::vector<model::Access>                  &trace,
                 const std::vector<std::pair<std::string, size_t>> &calls, unsigned usbWrites)
{
  Counts   counts;
  size_t   firstUart = trace.size ();
  size_t   bmcEnd    = 0; // accesses up to the BMC log's last one
  uint64_t lastLsr   = 0; // port of the LSR read just before, 0 for none
  for (size_t i = 0; i < trace.size (); ++i) {
    const model::Access &a     = trace[i];
    const bool           read  = a.dir == model::Dir::Read;
    std::string          sink  = "other";
    std::string          kind  = model::Describe (a);
    uint64_t             lsrAt = 0;
    if (a.space == model::Space::Msr) {
      sink = "bmc-log";
      kind = read ? "msr read" : "msr write";
    } else if (a.space == model::Space::Mmio && InEcam (a.address)) {
      // Bus 0, device 0, function 0 holds the serial port's FIFO check mode.
      sink = (a.address & 0x0FFFF000) == 0 ? "uart" : "bmc-log";
      kind = read ? "config read" : "config write";
    } else if (a.space == model::Space::Mmio) {
      sink = "bmc-log";
      kind = read ? "window read" : a.width == 1 ? "window byte write" : "index write";
    } else if (a.space == model::Space::Io && (a.address == 0x70 || a.address == 0x71)) {
      sink = "level";
      kind = a.address == 0x70 ? (read ? "cmos index read" : "cmos index write")
                               : (read ? "cmos data read" : "cmos data write");
    } else if (a.space == model::Space::Io &&
               ((a.address & ~7ull) == 0x3F8 || (a.address & ~7ull) == 0x2F8)) {
      sink               = "uart";
      const unsigned reg = a.address & 7;
      if (read && reg == 5) {
        lsrAt = a.address;
        // A run of line-status reads on one port is one wait.
        kind = "transmitter wait";
      } else if (read && reg == 2) {
        kind = "fifo check";
      } else if (!read && reg == 0) {
        kind = "thr write";
      }
    }
    if (sink == "uart" && firstUart == trace.size ()) {
      firstUart = i;
    }
    if (sink == "bmc-log") {
      bmcEnd = i + 1;
    }
    if (lsrAt == 0 || lsrAt != lastLsr) {
      ++counts[{sink, kind}];
    } else {
      ++counts[{"uart", "line status polls"}];
    }
    lastLsr = lsrAt;
  }
  for (const auto &[name, at] : calls) {
    ++counts[{at < bmcEnd ? "bmc-log" : at <= firstUart ? "level" : "usb", name}];
  }
  if (usbWrites != 0) {
    counts[{"usb", "Write"}] += usbWrites;
  }
  return counts;
}

// Polls beyond the first read of each wait depend on how far the wire is
// behind, not on the driver: shown, never compared.
bool IsShownOnly (const std::pair<std::string, std::string> &key)
{
  return key.second == "line status polls";
}

struct AccessRow {
  std::string config, sink, kind;
  unsigned    measured;
  unsigned    design;
  bool        compared;
};

std::vector<AccessRow> MeasureAccesses ()
{
  std::vector<AccessRow> rows;
  for (const Configuration &config : kConfigurations) {
    MessageRig b (config.traits);
    b.Idle ();
    std::vector<std::pair<std::string, size_t>> calls;
    b.m.firmware.onCall = [&] (const std::string &name) {
      calls.emplace_back (name, b.m.board.trace.size ());
    };
    const size_t bmcBefore = b.m.server.BmcLogText ().size ();
    const size_t usbBefore = b.adapter.writes.size ();
    b.MarkAccesses ();
    b.Print ();
    b.m.firmware.onCall = nullptr;
    const size_t length = b.m.server.BmcLogText ().size () - bmcBefore;
    if (length != kMessageLength) {
      throw std::runtime_error ("the BMC log received " + std::to_string (length) +
                                " bytes of the message, not " + std::to_string (kMessageLength));
    }
    Counts counts = Classify (b.m.board.trace, calls,
                              static_cast<unsigned> (b.adapter.writes.size () - usbBefore));
    for (const bench::DesignRow &row : bench::kDesign) {
      if ((row.when & config.traits) == row.when) {
        counts.try_emplace ({row.sink, row.kind}, 0);
      }
    }
    // A sink that made no access at all shows as such, with its design of 0.
    for (const char *sink : {"bmc-log", "level", "uart", "usb"}) {
      const bool any = std::any_of (counts.begin (), counts.end (),
                                    [&] (const auto &c) { return c.first.first == sink; });
      if (!any) {
        counts[{sink, "no access"}] = 0;
      }
    }
    for (const auto &[key, measured] : counts) {
      const unsigned design =
          bench::DesignCount (key.first.c_str (), key.second.c_str (), config.traits, length);
      rows.push_back ({config.name, key.first, key.second, measured, design, !IsShownOnly (key)});
    }
  }
  return rows;
}

// ---- wire -------------------------------------------------------------------

struct WireRow {
  unsigned baud;
  size_t   bytes;
  double   bytesPerSecond;
  double   lineRate; // bytes per second the line carries, 10 bits a byte
  size_t   blocks;
  double   meanGapUs;
  double   maxGapUs;
};

WireRow MeasureWire (uint8_t select)
{
  constexpr unsigned kMessages = 16;
  // 253 characters and "\r\n": the longest message the front end sends.
  const std::string text (253, 'w');

  MessageRig b (kNormal & ~(bench::kUsbOn | bench::kUsbPresent), select);
  b.Idle ();
  auto         print = b.Function<DebugPrintFn> ("DebugPrint");
  const size_t first = b.m.server.com1.Wire ().size ();
  for (unsigned i = 0; i < kMessages; ++i) {
    print (DEBUG_INFO, "%a\n", text.c_str ());
    b.MarkAccesses (); // a slow line polls a great deal
  }
  b.m.server.com1.FinishTransmission ();
  const auto    &wire   = b.m.server.com1.Wire ();
  const uint64_t charNs = b.m.server.com1.CharacterNs ();

  // The rate the driver programmed, as the UART runs it.
  const unsigned baud = model::Uart16550::kInputBaud / b.m.server.com1.Divisor ();
  WireRow        row{baud, wire.size () - first, 0, baud / 10.0, 1, 0, 0};
  uint64_t       idleNs = 0;
  for (size_t i = first + 1; i < wire.size (); ++i) {
    const uint64_t start = wire[i].doneNs - charNs;
    if (start > wire[i - 1].doneNs) {
      const uint64_t gap = start - wire[i - 1].doneNs;
      idleNs += gap;
      row.maxGapUs = std::max (row.maxGapUs, gap / 1000.0);
      ++row.blocks;
    }
  }
  const uint64_t spanNs = wire.back ().doneNs - (wire[first].doneNs - charNs);
  row.bytesPerSecond    = row.bytes * 1e9 / static_cast<double> (spanNs);
  row.meanGapUs = row.blocks > 1 ? idleNs / 1000.0 / static_cast<double> (row.blocks - 1) : 0;
  return row;
}

// ---- timing -----------------------------------------------------------------

double Median (std::vector<double> v)
{
  std::sort (v.begin (), v.end ());
  return v.empty () ? 0 : v[v.size () / 2];
}

template <class F> double NsPerCall (unsigned reps, unsigned calls, F &&work)
{
  std::vector<double> samples;
  for (unsigned r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now ();
    for (unsigned i = 0; i < calls; ++i) {
      work ();
    }
    const auto end = std::chrono::steady_clock::now ();
    samples.push_back (std::chrono::duration<double, std::nano> (end - start).count () / calls);
  }
  return Median (samples);
}

void Boot ()
{
  host::Machine m;
  if (m.Boot () != EFI_SUCCESS) {
    throw std::runtime_error ("the image did not boot");
  }
}

// ---- output -----------------------------------------------------------------

std::string JsonString (const std::string &s)
{
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back ('\\');
    }
    out.push_back (c);
  }
  return out + "\"";
}

void Emit (const std::optional<std::string> &path, const std::string &json)
{
  if (!path) {
    return;
  }
  std::ofstream out (*path);
  out << json << "\n";
  if (!out) {
    throw std::runtime_error ("cannot write " + *path);
  }
}

int RunAccesses (bool check, const std::optional<std::string> &json)
{
  const std::vector<AccessRow> rows = MeasureAccesses ();
  std::ostringstream           j;
  unsigned                     differ = 0;
  std::printf ("%-20s %-8s %-20s %8s %8s %6s\n", "configuration", "sink", "kind", "measured",
               "design", "ratio");
  j << "{\"message_length\": " << kMessageLength << ", \"accesses\": [";
  for (size_t i = 0; i < rows.size (); ++i) {
    const AccessRow &r = rows[i];
    char             ratio[16];
    if (!r.compared) {
      std::snprintf (ratio, sizeof ratio, "%s", "-");
    } else if (r.design == 0) {
      std::snprintf (ratio, sizeof ratio, "%s", r.measured == 0 ? "1.00" : "inf");
    } else {
      std::snprintf (ratio, sizeof ratio, "%.2f", static_cast<double> (r.measured) / r.design);
    }
    const bool bad = r.compared && r.measured != r.design;
    differ += bad ? 1 : 0;
    if (bad && check) {
      std::fprintf (stderr, "%s, %s, %s: %u, design %u\n", r.config.c_str (), r.sink.c_str (),
                    r.kind.c_str (), r.measured, r.design);
    }
    std::printf ("%-20s %-8s %-20s %8u %8s %6s%s\n", r.config.c_str (), r.sink.c_str (),
                 r.kind.c_str (), r.measured, r.compared ? std::to_string (r.design).c_str () : "-",
                 ratio, bad ? "  <- differs" : "");
    j << (i == 0 ? "" : ", ") << "{\"config\": " << JsonString (r.config)
      << ", \"sink\": " << JsonString (r.sink) << ", \"kind\": " << JsonString (r.kind)
      << ", \"measured\": " << r.measured << ", \"design\": ";
    if (r.compared) {
      j << r.design;
    } else {
      j << "null";
    }
    j << "}";
  }
  j << "]}";
  Emit (json, j.str ());
  if (check && differ != 0) {
    std::fprintf (
        stderr, "error: %u count(s) differ from the design figures (Host/Bench/Floor.h)\n", differ);
    return 1;
  }
  return 0;
}

int RunWire (const std::optional<std::string> &json)
{
  // CMOS 0x6F selections for 115200, 57600 and 9600 baud.
  constexpr uint8_t  kSelects[] = {0x00, 0x02, 0x06};
  std::ostringstream j;
  j << "{\"wire\": [";
  std::printf ("%7s %6s %12s %10s %7s %7s %12s %11s\n", "baud", "bytes", "bytes/s", "line B/s",
               "ratio", "blocks", "mean gap us", "max gap us");
  for (size_t i = 0; i < std::size (kSelects); ++i) {
    const WireRow r = MeasureWire (kSelects[i]);
    std::printf ("%7u %6zu %12.1f %10.1f %7.4f %7zu %12.2f %11.2f\n", r.baud, r.bytes,
                 r.bytesPerSecond, r.lineRate, r.bytesPerSecond / r.lineRate, r.blocks, r.meanGapUs,
                 r.maxGapUs);
    j << (i == 0 ? "" : ", ") << "{\"baud\": " << r.baud << ", \"bytes\": " << r.bytes
      << ", \"bytes_per_second\": " << r.bytesPerSecond << ", \"line_rate\": " << r.lineRate
      << ", \"ratio\": " << r.bytesPerSecond / r.lineRate << ", \"blocks\": " << r.blocks
      << ", \"mean_gap_us\": " << r.meanGapUs << ", \"max_gap_us\": " << r.maxGapUs << "}";
  }
  j << "]}";
  Emit (json, j.str ());
  return 0;
}

int RunTiming (unsigned boots, const std::optional<std::string> &json)
{
  Boot (); // the image's pages are warm from here on
  const double bootNs = NsPerCall (boots, 1, Boot);

  MessageRig   b (kNormal);
  auto         ioRead8   = b.Function<decltype (IoRead8)> ("IoRead8");
  unsigned     n         = 0;
  const double accessNs  = NsPerCall (7, 20000, [&] {
    ioRead8 (0x3FD);
    if (++n % 20000 == 0) {
      b.MarkAccesses ();
    }
  });
  const double messageNs = NsPerCall (7, 200, [&] {
    b.Idle ();
    b.Print ();
    b.MarkAccesses ();
  });
  auto         sprint    = b.Function<decltype (AsciiSPrint)> ("AsciiSPrint");
  CHAR8        buffer[256];
  const double formatNs =
      NsPerCall (7, 2000, [&] { sprint (buffer, sizeof buffer, kMessageFormat, 1); });

  std::printf ("host boot        %10.1f us   %8.1f boots/s\n", bootNs / 1000, 1e9 / bootNs);
  std::printf ("model access     %10.1f ns   (IoRead8 of COM1's line status, image to model)\n",
               accessNs);
  std::printf ("message          %10.1f us   (%u characters, every sink, wire-paced)\n",
               messageNs / 1000, kMessageLength);
  std::printf ("format only      %10.1f us   (AsciiSPrint of the same message)\n", formatNs / 1000);
  std::ostringstream j;
  j << "{\"timing\": {\"boot_ns\": " << bootNs << ", \"boots_per_second\": " << 1e9 / bootNs
    << ", \"access_ns\": " << accessNs << ", \"message_ns\": " << messageNs
    << ", \"format_ns\": " << formatNs << "}}";
  Emit (json, j.str ());
  return 0;
}

// Each segment runs its work `count` times between a zeroing and a named
// dump, so callgrind's figure divided by count is the cost of one.
template <class F> void Segment (const char *name, unsigned count, F &&work)
{
  char label[64];
  std::snprintf (label, sizeof label, "%s/%u", name, count);
  CALLGRIND_ZERO_STATS;
  for (unsigned i = 0; i < count; ++i) {
    work ();
  }
  CALLGRIND_DUMP_STATS_AT (label);
}

int RunProfile ()
{
  Boot ();
  Segment ("boot", 5, Boot);

  MessageRig b (kNormal);
  Segment ("message-wire-paced", 50, [&] {
    b.Idle ();
    b.Print ();
    b.MarkAccesses ();
  });

  // The UARTs drain at once, so the figure is the path's own work and not
  // the driver polling a line that is still sending.
  b.m.onAccess = [&] (const model::Access &a) {
    if (a.space == model::Space::Io && a.dir == model::Dir::Write) {
      b.m.server.com1.FinishTransmission ();
      b.m.server.com2.FinishTransmission ();
    }
  };
  // Each part of a message on its own, on the formatted text: the front end
  // hands each sink the buffer and the formatter's count.
  auto sprint    = b.Function<decltype (AsciiSPrint)> ("AsciiSPrint");
  auto bmcLog    = b.Function<decltype (BmcLogWrite)> ("BmcLogWrite");
  auto uarts     = b.Function<decltype (SerialPortWrite)> ("SerialPortWrite");
  auto usbSerial = b.Function<decltype (UsbSerialWrite)> ("_Z14UsbSerialWritePKcy");
  auto level     = b.Function<decltype (GetDebugPrintErrorLevel)> ("GetDebugPrintErrorLevel");
  b.Idle (); // the wire-paced segment leaves the line busy
  for (const ProfiledMessage &message : kProfiledMessages) {
    auto name = [&] (const char *part) {
      return std::string (part) + "-" + std::to_string (message.length);
    };
    Segment (name ("message").c_str (), 200, [&] {
      b.Print (message.format);
      b.MarkAccesses ();
    });
    CHAR8 buffer[256];
    Segment (name ("format").c_str (), 200,
             [&] { sprint (buffer, sizeof buffer, message.format, 1); });
    if (std::strlen (buffer) != message.length) {
      throw std::runtime_error (name ("format") + " formatted " +
                                std::to_string (std::strlen (buffer)) + " bytes");
    }
    Segment (name ("bmc-log").c_str (), 200, [&] {
      bmcLog (buffer, message.length);
      b.MarkAccesses ();
    });
    Segment (name ("uarts").c_str (), 200, [&] {
      uarts (reinterpret_cast<UINT8 *> (buffer), message.length);
      b.MarkAccesses ();
    });
    Segment (name ("usb-serial").c_str (), 200, [&] {
      usbSerial (buffer, message.length);
      b.MarkAccesses ();
    });
  }
  b.m.onAccess = nullptr;
  Segment ("level", 2000, [&] { level (); });

  auto ioRead8 = b.Function<decltype (IoRead8)> ("IoRead8");
  b.MarkAccesses ();
  Segment ("access", 20000, [&] { ioRead8 (0x3FD); });
  return 0;
}

std::string Next (int &i, int argc, char **argv)
{
  if (i + 1 >= argc) {
    throw Usage (std::string (argv[i]) + " needs a value");
  }
  return argv[++i];
}

unsigned Count (const std::string &text)
{
  const bool digits =
      !text.empty () && text.size () <= 9 &&
      std::all_of (text.begin (), text.end (), [] (char c) { return c >= '0' && c <= '9'; });
  const unsigned value = digits ? static_cast<unsigned> (std::stoul (text)) : 0;
  if (value == 0) {
    throw Usage ("not a positive count: " + text);
  }
  return value;
}

const char kHelp[] = R"(usage: tolvane-bench accesses [--check] [--json FILE]
       tolvane-bench wire [--json FILE]
       tolvane-bench timing [--boots N] [--json FILE]
       tolvane-bench profile
Measures the debug library's message path on the board model with the real
host image. `profile` is meant to run under valgrind --tool=callgrind.
)";

} // namespace

int main (int argc, char **argv)
{
  try {
    if (argc < 2) {
      throw Usage ("which measurement?");
    }
    const std::string what = argv[1];
    if (what == "--help" || what == "-h") {
      std::fputs (kHelp, stdout);
      return 0;
    }
    bool                       check = false;
    unsigned                   boots = 30;
    std::optional<std::string> json;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--check" && what == "accesses") {
        check = true;
      } else if (arg == "--boots" && what == "timing") {
        boots = Count (Next (i, argc, argv));
      } else if (arg == "--json" && what != "profile") {
        json = Next (i, argc, argv);
      } else {
        throw Usage ("unknown argument for " + what + ": " + arg);
      }
    }
    if (what == "accesses") {
      return RunAccesses (check, json);
    }
    if (what == "wire") {
      return RunWire (json);
    }
    if (what == "timing") {
      return RunTiming (boots, json);
    }
    if (what == "profile") {
      return RunProfile ();
    }
    throw Usage ("unknown measurement: " + what);
  } catch (const Usage &e) {
    std::fprintf (stderr, "tolvane-bench: %s\n%s", e.what (), kHelp);
    return 2;
  } catch (const std::exception &e) {
    std::fprintf (stderr, "tolvane-bench: %s\n", e.what ());
    return 2;
  }
}
