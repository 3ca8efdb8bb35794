// Boots the driver on the board model as the DXE dispatcher would, enumerates
// PCI, lets the boot manager connect the consoles and signal the
// after-console group, and prints what a firmware engineer wants to see: what
// each UART put on the wire, what the USB-serial adapter received, the BMC
// SIO port trace, and a dump of the BMC's log window for the BMC-side reader.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tools/BootCommand.h"

#include "Machine/Loader.h"
#include "Tools/Numbers.h"

extern "C" {
#include <Guid/DebugMask.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

// Prints text one row per line under a title. Only a newline that has something after it opens
// another row: "a\n\nb" gives three rows, the middle one empty, while "a\n" gives one.
void PrintBlock (const char *title, const std::string &text)
{
  std::printf ("== %s\n", title);
  if (text.empty ()) {
    std::printf ("  (nothing)\n");
    return;
  }
  size_t start = 0;
  while (start < text.size ()) {
    size_t end = text.find ('\n', start);
    if (end == std::string::npos) {
      // A last line without a newline runs to the end of the text; start then becomes size + 1 and
      // the loop ends.
      end = text.size ();
    }
    std::printf ("  | %s\n", text.substr (start, end - start).c_str ());
    start = end + 1;
  }
}

// Lists reads and writes of both ports, in contrast to JsonWrites, which keeps writes alone. The
// title holds because BootCommand clears the board's trace just before it signals.
void PrintSio (const host::Machine &m)
{
  std::printf ("== BMC SIO ports 0x2E/0x2F after the signal\n");
  auto sio = m.board.TraceOf (model::Space::Io, 0x2E, 0x2F);
  if (sio.empty ()) {
    std::printf ("  (no access)\n");
  }
  for (const auto &a : sio) {
    std::printf ("  %s\n", model::Describe (a).c_str ());
  }
}

std::string Hex (uint64_t value)
{
  // Room for "0x", 16 digits and the terminating NUL, 19 characters in all. The result is a
  // temporary string, so a caller may use its c_str () only within the same statement.
  char text[24];
  std::snprintf (text, sizeof text, "0x%llX", static_cast<unsigned long long> (value));
  return text;
}

const char *Set (const void *p)
{
  return p != nullptr ? "set" : "NOT SET";
}

// What each set-up step of the module entry left behind. Every symbol is
// read before the first line: a missing one ends the report unprinted.
void PrintSetUpSteps (host::Machine &m, const tools::SetUpSymbols &symbols)
{
  // Global gives a reference into the loaded image. Most values are copied out here, but for the
  // slots and the cache area the address itself is taken, because the code below walks the array
  // and compares against the area's bounds.
  const host::Image &image   = m.LoadedImage ();
  const UINT32       level   = image.Global<UINT32> (symbols.printLevel);
  const BOOLEAN      settled = image.Global<BOOLEAN> (symbols.printLevelSettled);
  void *const        runtime = image.Global<void *> (symbols.runtimeServices);
  void *const        boot    = image.Global<void *> (symbols.bootServices);
  void *const        hobList = image.Global<void *> (symbols.hobList);
  void *const        dxe     = image.Global<void *> (symbols.dxeServices);
  void *const        block   = image.Global<void *> (symbols.hostData);
  void *const        info    = image.Global<void *> (symbols.systemInfo);
  auto *const        table   = image.Global<uint8_t *> (symbols.staticPointerTable);
  uint8_t **const    slots   = &image.Global<uint8_t *> (symbols.setupPointers);
  uint8_t *const     area    = &image.Global<uint8_t> (symbols.setupArea);

  auto          &fw    = m.firmware;
  const EFI_GUID mask  = EFI_DEBUG_MASK_PROTOCOL_GUID;
  const auto    &com1  = m.server.com1;
  std::string    pages = "none";
  // Looks for the page allocation that starts exactly at the host data block. A block inside a
  // larger allocation would not match, and the report would say "none".
  for (const auto &p : fw.pages) {
    if (p.address == reinterpret_cast<uintptr_t> (block)) {
      pages =
          std::to_string (p.pages) + " pages below 4 GiB, memory type " + std::to_string (p.type);
    }
  }
  size_t filled = 0; // slots that point into the cache
  for (size_t i = 0; i < fw::kSetupRows.size (); ++i) {
    // The comparison adds 0 or 1. The range is half open, so a slot equal to area + kSetupAreaSize
    // is outside, and a null slot is not counted either.
    filled += slots[i] >= area && slots[i] < area + fw::kSetupAreaSize;
  }
  std::printf ("== Set-up steps of the module entry\n");
  std::printf ("   1 print level %s, %s; debug mask protocol %s on the image handle\n",
               Hex (level).c_str (), settled ? "settled" : "not settled",
               fw.Find (fw.ImageHandle (), mask) ? "installed" : "NOT installed");
  std::printf ("   3 SIO UARTs %s at 0x3F8 / %s at 0x2F8; divisor %u, LCR 0x%02X\n",
               m.server.sio.Active (model::SuperIo::kUartA) ? "on" : "off",
               m.server.sio.Active (model::SuperIo::kUartB) ? "on" : "off", com1.Divisor (),
               com1.lcr);
  std::printf ("   4 gRT %s   5 gST/gBS %s   7 HOB list %s   11 gDS %s\n", Set (runtime),
               Set (boot), Set (hobList), Set (dxe));
  // Whether the block is published is asked of the firmware's handle database by GUID, apart from
  // the pointer, so the line can show a block that was allocated but never installed.
  std::printf ("   8 host data block %s (%s), published: %s\n",
               Hex (reinterpret_cast<uintptr_t> (block)).c_str (), pages.c_str (),
               fw.HandlesWith (fw::kZintraHostDataProtocolGuid).empty () ? "no" : "yes");
  std::printf ("   9 system-info interface %s\n", Set (info));
  std::printf ("  10 static pointer table %s%s\n", Set (table),
               table != nullptr ? " (HOB data, name checked)" : "");
  std::printf ("  12 setup cache: %zu of %zu sets placed in %zu bytes\n", filled,
               fw::kSetupRows.size (), fw::kSetupAreaSize);
}

// A JSON string of raw bytes, each byte the code point of its value (as
// bmc-log-reader --json writes them), so that every byte comes back.
std::string JsonBytes (const std::string &bytes)
{
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char> (c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf (escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char> (c);
    }
  }
  return out + "\"";
}

// Gives the values written to one port as a JSON array of decimal numbers, in trace order: writes
// of 0x55 and then 0x20 become [85, 32]. It reads the board's own trace, so once BootCommand has
// cleared that, it covers the signal phase only.
std::string JsonWrites (const host::Machine &m, uint64_t port)
{
  std::string out = "[";
  for (const auto &a : m.board.TraceOf (model::Space::Io, port, port)) {
    if (a.dir == model::Dir::Write) {
      // The opening bracket already counts as one character, so a size above 1 means an element is
      // there and a comma is due.
      out += (out.size () > 1 ? ", " : "") + std::to_string (a.value);
    }
  }
  return out + "]";
}

// What the run's verdict reads (tools/lib/qemu_test_oracle.py --model): every

// The boot's timed writes for the timeline (tools/run/timeline.py): the UARTs'
// data and line control, the CMOS index, both SIOs' ports and the BMC log
// window, as [virtual ns, "io" or "bmc", address, value].
std::string JsonTimedWrites (const std::vector<model::Access> &trace)
{
  constexpr uint64_t kPorts[] = {0x3F8, 0x3FB, 0x2F8, 0x2FB, 0x70, 0x4E, 0x4F, 0x2E, 0x2F};
  const uint64_t     window   = model::ServerBoard::kLogWindow;
  std::string        out      = "[";
  for (const auto &a : trace) {
    if (a.dir != model::Dir::Write) {
      continue;
    }
    // A port counts only when the access starts exactly at a listed address, whereas the log
    // window below is matched as a range. The address space is tested too, since the same number
    // can occur in both spaces.
    const bool port =
        a.space == model::Space::Io &&
        std::find (std::begin (kPorts), std::end (kPorts), a.address) != std::end (kPorts);
    const bool log = a.space == model::Space::Mmio && a.address >= window &&
                     a.address < window + model::BmcMemory::kLogWindowSize;
    // One access has one space, so port and log cannot both be true and "not port" means the log
    // window. A write of 0x41 to 0x3F8 at 1500 ns becomes [1500, "io", 1016, 65].
    if (port || log) {
      out += (out.size () > 1 ? ", [" : "[") + std::to_string (a.timeNs) +
             (port ? ", \"io\", " : ", \"bmc\", ") + std::to_string (a.address) + ", " +
             std::to_string (a.value) + "]";
    }
  }
  return out + "]";
}

// sink's bytes and the BMC SIO's writes, apart from the report above.
void WriteCapture (const std::string &path, host::Machine &m, const std::string &entry,
                   size_t bootCom1, const fw::SerialIoDevice &adapter, const std::string &dump,
                   const std::vector<model::Access> &trace, const std::string &steps)
{
  // The adapter keeps each write as its own chunk; the capture wants one run of bytes, so the
  // chunk borders are dropped here.
  std::string usb;
  for (const auto &w : adapter.writes) {
    usb.append (w.begin (), w.end ());
  }
  const std::string com1 = m.Com1 ();
  const std::string com2 = m.Com2 ();
  FILE             *f    = std::fopen (path.c_str (), "w");
  if (f == nullptr) {
    throw std::runtime_error ("cannot write " + path);
  }
  // bootCom1 splits COM1 into its start-up and signal parts. The sio arrays come from the board's
  // trace since the signal, but "writes" comes from the joined trace of both phases. "bmcDump"
  // holds the dump file's name, or null when none was asked for. entry and steps go in unescaped,
  // so they must already be valid inside JSON; steps is a list of members without its braces.
  std::fprintf (f,
                "{\"entry\": \"%s\", \"com1Startup\": %s, \"com1Signal\": %s, \"com2\": %s,\n"
                " \"usbSerial\": %s, \"sioIndex\": %s, \"sioData\": %s, \"bmcDump\": %s,\n"
                " \"steps\": {%s},\n \"writes\": %s}\n",
                entry.c_str (), JsonBytes (com1.substr (0, bootCom1)).c_str (),
                JsonBytes (com1.substr (bootCom1)).c_str (), JsonBytes (com2).c_str (),
                JsonBytes (usb).c_str (), JsonWrites (m, 0x2E).c_str (),
                JsonWrites (m, 0x2F).c_str (), dump.empty () ? "null" : JsonBytes (dump).c_str (),
                steps.c_str (), JsonTimedWrites (trace).c_str ());
  // Output is buffered, so a full disk may show up only when the close flushes it. Without this
  // check a cut-off capture could pass as written.
  if (std::fclose (f) != 0) {
    throw std::runtime_error ("cannot write " + path);
  }
}

constexpr const char kUsage[] =
    "usage: tolvane-boot [--sio-kind N] [--identity 0xNN] [--level 0xNNNNNNNN]"
    " [--usb-serial on|off] [--bmc-dump FILE] [--capture FILE]\n"
    "       tolvane-boot --help | --version\n";

// The RUN_DEFAULT_ macros are joined to the neighbouring literals by the compiler, so each must be
// a string literal, not a number. BootCommand parses the same strings, which keeps the help and
// the real defaults in step.
constexpr const char kHelp[] =
    "Boots TolvaneDxe on the host's board model, connects the consoles, signals the\n"
    "after-console group and prints what every sink received.\n"
    "\n"
    "  --sio-kind N      link a board BmcSioKindLib answering N (16: the BMC SIO has the\n"
    "                    handshake registers); without it the driver's own answers 0\n"
    "  --identity 0xNN   the BMC SIO's identity byte, register 0x20 (default " RUN_DEFAULT_IDENTITY
    ")\n"
    "  --level 0xN       the print level in CMOS 0x7A..0x7D (default " RUN_DEFAULT_LEVEL ")\n"
    "  --usb-serial on|off  PcdDebugToUsbSerialEnable (default " RUN_DEFAULT_USB_SERIAL ")\n"
    "  --bmc-dump FILE   write the BMC's log window to FILE\n"
    "  --capture FILE    write what every sink received and the BMC SIO's writes to FILE\n"
    "                    (JSON; tools/run.sh --model judges it)\n"
    "  --version         the driver's version (its INF's VERSION_STRING)\n"
    "Numbers: decimal, or hex after 0x. Exit status: 0 when the module entry returned\n"
    "EFI_SUCCESS, 1 when it did not, 2 on a usage error, 3 when the dump or the capture\n"
    "was not written,\n"
    "4 when the image lacks a symbol this report reads.\n";

// Returns the usage exit status, so that a caller can report and leave in one return statement.
int UsageError (const std::string &why)
{
  std::fprintf (stderr, "tolvane-boot: %s\n%s", why.c_str (), kUsage);
  return 2;
}

} // namespace

// Parses the options, sets up the board, boots the driver, then configures PCI and signals the
// after-console group before printing what the sinks hold. The board's inputs must be set before
// Boot, and the start-up results taken before the signal, because both phases write to the same
// sinks and trace. A module entry that fails or never returns does not end the run: the later
// phases still happen and the exit status tells of it at the end.
int tools::BootCommand (int argc, char **argv, const SetUpSymbols &symbols)
{
  // The main command's defaults, from tools/run.sh's option table.
  std::optional<uint32_t> sioKind;
  // value () throws when the built-in default does not parse, so a bad macro stops the run instead
  // of booting with a made-up number.
  uint8_t                 identity =
      static_cast<uint8_t> (tools::ParseNumber (RUN_DEFAULT_IDENTITY, 0xFF).value ());
  uint32_t level =
      static_cast<uint32_t> (tools::ParseNumber (RUN_DEFAULT_LEVEL, 0xFFFFFFFF).value ());
  bool        usbSerial = std::string_view (RUN_DEFAULT_USB_SERIAL) == "on";
  std::string dumpPath;
  std::string capturePath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs (kUsage, stdout);
      std::fputs (kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf ("tolvane-boot %s\n", TOLVANE_VERSION);
      return 0;
    }
    // Names are checked before the value is looked for, so an unknown last argument is reported as
    // unknown and not as lacking a value. This list and the chain below must be kept in step: a
    // name added only here would end in the file name branch.
    if (arg != "--sio-kind" && arg != "--identity" && arg != "--level" && arg != "--usb-serial" &&
        arg != "--bmc-dump" && arg != "--capture") {
      return UsageError ("unknown argument '" + std::string (arg) + "'");
    }
    if (i + 1 == argc) {
      return UsageError (std::string (arg) + " needs a value");
    }
    // Takes the next argument whatever it looks like: "--bmc-dump --level" names a file called
    // --level. When an option is repeated, the last value wins.
    const std::string_view value  = argv[++i];
    // Prints the complaint itself, so the callers only have to return 2. It captures arg and value
    // by reference and is used within this pass of the loop.
    const auto             number = [&] (uint64_t max, const char *what) {
      const auto parsed = tools::ParseNumber (value, max);
      if (!parsed) {
        std::fprintf (stderr, "tolvane-boot: bad value '%s' for %s (%s; decimal or 0x hex)\n%s",
                                  std::string (value).c_str (), std::string (arg).c_str (), what, kUsage);
      }
      return parsed;
    };
    if (arg == "--sio-kind") {
      const auto parsed = number (0xFFFFFFFF, "0 to 0xFFFFFFFF");
      if (!parsed) {
        return 2;
      }
      sioKind = static_cast<uint32_t> (*parsed);
    } else if (arg == "--identity") {
      const auto parsed = number (0xFF, "one byte, 0 to 0xFF");
      if (!parsed) {
        return 2;
      }
      identity = static_cast<uint8_t> (*parsed);
    } else if (arg == "--level") {
      const auto parsed = number (0xFFFFFFFF, "32 bits, 0 to 0xFFFFFFFF");
      if (!parsed) {
        return 2;
      }
      level = static_cast<uint32_t> (*parsed);
    } else if (arg == "--usb-serial") {
      if (value != "on" && value != "off") {
        return UsageError ("--usb-serial takes on or off, not '" + std::string (value) + "'");
      }
      usbSerial = value == "on";
    } else {
      // Only --bmc-dump and --capture get here. An empty name is refused because an empty path
      // later means that the file was not asked for.
      if (value.empty ()) {
        return UsageError (std::string (arg) + " needs a file name");
      }
      (arg == "--capture" ? capturePath : dumpPath) = value;
    }
  }

  // The image is chosen by whether --sio-kind was given, not by its value: --sio-kind 0 still
  // loads the board hook image, which is then set to answer 0.
  host::Machine m ({sioKind ? host::ImageKind::BoardHook : host::ImageKind::Firmware,
                    {.bmcIdentity = identity}});
  m.board.bmcSioKind = sioKind.value_or (0);
  // The print level and the USB-serial switch go in before Boot, so that they are in place when
  // the module entry runs.
  m.server.SetCmosPrintLevel (level);
  m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] = usbSerial;
  fw::SerialIoDevice adapter (&fw::kUsbSerialDeviceTypeGuid);

  std::printf ("== Board: BMC SIO identity 0x%02X; GetBmcSioKind %s; CMOS print level 0x%08X;"
               " USB-serial %s\n",
               identity, sioKind ? std::to_string (*sioKind).c_str () : "0 (the driver's own)",
               level, usbSerial ? "on" : "off");
  // An empty status means that the entry never returned, which is a different case from returning
  // an error; the tests below keep the two apart.
  auto status = m.Boot ();
  std::printf ("== TolvaneDxe loaded: module entry returned %s\n",
               status ? (*status == EFI_SUCCESS ? "EFI_SUCCESS" : "an error")
                      : "nothing (dead loop)");
  // Transmission is finished before the size is taken, because bootCom1 is the border between the
  // two COM1 blocks: at 300, bytes 0 to 299 count as start-up and the rest as following the
  // signal.
  m.server.com1.FinishTransmission ();
  const size_t bootCom1 = m.Com1 ().size ();
  // After a dead loop the set-up report is left out. A missing symbol ends the run here with 4,
  // before PCI is configured or anything is signalled.
  if (status) {
    try {
      PrintSetUpSteps (m, symbols);
    } catch (const host::MissingSymbol &e) {
      std::fprintf (stderr, "tolvane-boot: %s\n", e.what ());
      return 4;
    }
  }

  // PCI enumeration comes before the consoles, as in real firmware: the
  // board's resource map gives the BMC the addresses the debug library
  // writes to, so the driver finds the path configured, not closed.
  // The timeline's steps, at the virtual time each came.
  std::vector<model::Access> trace = m.board.trace;
  // Builds JSON members without braces, such as "entry returned": 1200, "PCI enumerated": 1200.
  // This first member has no comma, so step can put one before each that follows. Names are not
  // escaped and must hold no quotes.
  std::string                steps = "\"entry returned\": " + std::to_string (m.board.clock.Now ());
  const auto                 step  = [&] (const char *name) {
    steps += std::string (", \"") + name + "\": " + std::to_string (m.board.clock.Now ());
  };
  m.server.ConfigureBmcPath ();
  step ("PCI enumerated");
  std::printf ("== PCI enumeration: bridges to the BMC configured, BAR0 0x%08X\n",
               model::ServerBoard::kBmcBar);

  // The boot manager connects the consoles (the USB-serial adapter among
  // them), then signals the after-console group.
  adapter.Plug (m.firmware);
  m.firmware.SetConsoleOutHandle (adapter.handle);
  // Noted just before the signal, so the time marks the start of that phase and not the end of the
  // work it sets off.
  step ("after-console signalled");
  // The start-up accesses were copied to trace above, so clearing loses none of them. From here
  // PrintSio and JsonWrites see the signal phase alone, and the insert below adds that phase to
  // the copy without repeating the first one.
  m.board.ClearTrace ();
  m.SignalAfterConsole ();
  trace.insert (trace.end (), m.board.trace.begin (), m.board.trace.end ());

  // Both ports are finished before they are printed, as the COM1 and COM2 texts are compared below
  // and one lagging behind would look like a difference.
  m.server.com1.FinishTransmission ();
  m.server.com2.FinishTransmission ();
  PrintBlock ("COM1 (0x3F8), start-up", m.Com1 ().substr (0, bootCom1));
  PrintBlock ("COM1 (0x3F8), after the signal", m.Com1 ().substr (bootCom1));
  PrintBlock ("COM2 (0x2F8)", m.Com2 ());
  std::printf ("  (COM2 %s COM1)\n",
               m.Com2 () == m.Com1 () ? "carries the same bytes as" : "DIFFERS from");
  PrintBlock ("USB-serial adapter", adapter.Text ());
  PrintSio (m);
  if (!dumpPath.empty ()) {
    try {
      m.server.bmcMemory.Dump (dumpPath);
    } catch (const std::exception &e) {
      std::fprintf (stderr, "tolvane-boot: %s\n", e.what ());
      return 3;
    }
    std::printf ("== BMC log window dumped to %s\n", dumpPath.c_str ());
  }
  if (!capturePath.empty ()) {
    try {
      // The capture is written last, when the sinks are complete. A failed dump has already
      // returned 3 by then, so no capture is left that names a dump which was not written.
      WriteCapture (capturePath, m,
                    status ? (*status == EFI_SUCCESS ? "EFI_SUCCESS" : "an error") : "dead loop",
                    bootCom1, adapter, dumpPath, trace, steps);
    } catch (const std::exception &e) {
      std::fprintf (stderr, "tolvane-boot: %s\n", e.what ());
      return 3;
    }
  }
  // Both an error and a dead loop give 1; the empty status is tested first, since it must not be
  // dereferenced.
  return status && *status == EFI_SUCCESS ? 0 : 1;
}
