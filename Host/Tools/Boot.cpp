// Boots the driver on the board model, signals the after-console group and
// prints what a firmware engineer wants to see: the reports and the BMC SIO
// port trace.
//
//   tolvane-boot [--sio-kind N] [--identity 0xNN]
//
// --sio-kind makes the board link its own BmcSioKindLib answering N (16: the
// handshake registers exist); --identity sets the BMC SIO's identity byte.
#include "Board/BmcSio.h"
#include "Image/Loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {


void PrintLog (const host::Machine &m, size_t from)
{
  for (size_t i = from; i < m.log.size (); ++i) {
    std::string line = m.log[i];
    while (!line.empty () && line.back () == '\n') {
      line.pop_back ();
    }
    std::printf ("  | %s\n", line.c_str ());
  }
}

void PrintSio (const host::Machine &m)
{
  auto sio = m.board.TraceOf (board::Space::Io, 0x2E, 0x2F);
  if (sio.empty ()) {
    std::printf ("  (no access to ports 0x2E/0x2F)\n");
  }
  for (const auto &a : sio) {
    std::printf ("  %s\n", board::Describe (a).c_str ());
  }
}

} // namespace

int main (int argc, char **argv)
{
  std::optional<uint32_t> sioKind;
  uint8_t                 identity = 0x26;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp (argv[i], "--sio-kind") && i + 1 < argc) {
      sioKind = static_cast<uint32_t> (std::strtoul (argv[++i], nullptr, 0));
    } else if (!std::strcmp (argv[i], "--identity") && i + 1 < argc) {
      identity = static_cast<uint8_t> (std::strtoul (argv[++i], nullptr, 0));
    } else {
      std::fprintf (stderr, "usage: %s [--sio-kind N] [--identity 0xNN]\n", argv[0]);
      return 2;
    }
  }

  host::Machine m (sioKind ? host::ImageKind::BoardHook : host::ImageKind::Firmware);
  m.board.bmcSioKind = sioKind.value_or (0);
  board::BmcSio sio (identity);
  sio.Attach (m.board.io);

  std::printf ("== Board: BMC SIO identity 0x%02X, GetBmcSioKind %s\n", identity,
               sioKind ? std::to_string (*sioKind).c_str () : "from the driver's own hook (0)");
  std::printf ("== Load TolvaneDxe\n");
  EFI_STATUS status = m.Boot ();
  PrintLog (m, 0);
  std::printf ("  module entry returned 0x%llx\n", static_cast<unsigned long long> (status));

  std::printf ("== Boot manager signals the after-console group\n");
  size_t from = m.log.size ();
  m.board.ClearTrace ();
  m.SignalAfterConsole ();
  PrintLog (m, from);
  std::printf ("== BMC SIO port trace\n");
  PrintSio (m);
  return status == EFI_SUCCESS ? 0 : 1;
}
