// Boots the driver on the board model as the DXE dispatcher would, lets the
// boot manager connect the consoles and signal the after-console group, and
// prints what a firmware engineer wants to see: what each UART put on the
// wire, what the USB-serial adapter received, the BMC SIO port trace, and a
// dump of the BMC's log window for the BMC-side reader.
//
//   tolvane-boot [--sio-kind N] [--identity 0xNN] [--level 0xNNNNNNNN]
//                [--usb-serial on|off] [--bmc-dump FILE]
//
// --sio-kind  links a board's own BmcSioKindLib answering N (16: the BMC SIO
//             has the handshake registers); without it the driver's own
//             instance answers 0
// --identity  the BMC SIO's identity byte (register 0x20)
// --level     the print level in CMOS bytes 0x7A..0x7D (default 0x80000042)
// --usb-serial  the PcdDebugToUsbSerialEnable setting (default on)
// --bmc-dump  where to write the log window (default: not written)
#include "Image/Loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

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
      end = text.size ();
    }
    std::printf ("  | %s\n", text.substr (start, end - start).c_str ());
    start = end + 1;
  }
}

void PrintSio (const host::Machine &m)
{
  std::printf ("== BMC SIO ports 0x2E/0x2F after the signal\n");
  auto sio = m.board.TraceOf (board::Space::Io, 0x2E, 0x2F);
  if (sio.empty ()) {
    std::printf ("  (no access)\n");
  }
  for (const auto &a : sio) {
    std::printf ("  %s\n", board::Describe (a).c_str ());
  }
}

unsigned long Number (const char *text)
{
  return std::strtoul (text, nullptr, 0);
}

} // namespace

int main (int argc, char **argv)
{
  std::optional<uint32_t> sioKind;
  uint8_t                 identity  = 0x26;
  uint32_t                level     = 0x80000042;
  bool                    usbSerial = true;
  std::string             dumpPath;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp (argv[i], "--sio-kind") && more) {
      sioKind = static_cast<uint32_t> (Number (argv[++i]));
    } else if (!std::strcmp (argv[i], "--identity") && more) {
      identity = static_cast<uint8_t> (Number (argv[++i]));
    } else if (!std::strcmp (argv[i], "--level") && more) {
      level = static_cast<uint32_t> (Number (argv[++i]));
    } else if (!std::strcmp (argv[i], "--usb-serial") && more) {
      usbSerial = std::strcmp (argv[++i], "off") != 0;
    } else if (!std::strcmp (argv[i], "--bmc-dump") && more) {
      dumpPath = argv[++i];
    } else {
      std::fprintf (stderr,
                    "usage: %s [--sio-kind N] [--identity 0xNN] [--level 0xNNNNNNNN]"
                    " [--usb-serial on|off] [--bmc-dump FILE]\n",
                    argv[0]);
      return 2;
    }
  }

  host::Machine m ({sioKind ? host::ImageKind::BoardHook : host::ImageKind::Firmware,
                    {.bmcIdentity = identity}});
  m.board.bmcSioKind = sioKind.value_or (0);
  m.server.SetCmosPrintLevel (level);
  m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] = usbSerial;
  fw::SerialIoDevice adapter (&fw::kUsbSerialDeviceTypeGuid);

  std::printf ("== Board: BMC SIO identity 0x%02X; GetBmcSioKind %s; CMOS print level 0x%08X;"
               " USB-serial %s\n",
               identity, sioKind ? std::to_string (*sioKind).c_str () : "0 (the driver's own)",
               level, usbSerial ? "on" : "off");
  auto status = m.Boot ();
  std::printf ("== TolvaneDxe loaded: module entry returned %s\n",
               status ? (*status == EFI_SUCCESS ? "EFI_SUCCESS" : "an error") : "nothing (dead loop)");
  m.server.com1.FinishTransmission ();
  const size_t bootCom1 = m.Com1 ().size ();

  // The boot manager connects the consoles (the USB-serial adapter among
  // them), then signals the after-console group.
  adapter.Plug (m.firmware);
  m.firmware.SetConsoleOutHandle (adapter.handle);
  m.board.ClearTrace ();
  m.SignalAfterConsole ();

  m.server.com1.FinishTransmission ();
  m.server.com2.FinishTransmission ();
  PrintBlock ("COM1 (0x3F8), start-up", m.Com1 ().substr (0, bootCom1));
  PrintBlock ("COM1 (0x3F8), after the signal", m.Com1 ().substr (bootCom1));
  PrintBlock ("COM2 (0x2F8)", m.Com2 ());
  std::printf ("  (COM2 %s COM1)\n", m.Com2 () == m.Com1 () ? "carries the same bytes as"
                                                             : "DIFFERS from");
  PrintBlock ("USB-serial adapter", adapter.Text ());
  PrintSio (m);
  if (!dumpPath.empty ()) {
    m.server.bmcMemory.Dump (dumpPath);
    std::printf ("== BMC log window dumped to %s\n", dumpPath.c_str ());
  }
  return status && *status == EFI_SUCCESS ? 0 : 1;
}
