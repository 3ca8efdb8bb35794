// Prints the debug text the firmware left in the BMC's log window.
//   bmc-log-reader [--mask 0xNN] DUMPFILE
// DUMPFILE is a raw copy of the window, starting at its presence word.
#include "BmcLog.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk    = 0;
constexpr int kExitNoLog = 1;
constexpr int kExitUsage = 2;

int Usage ()
{
  std::cerr << "usage: bmc-log-reader [--mask 0xNN] DUMPFILE\n";
  return kExitUsage;
}

std::optional<std::uint8_t> ParseMask (std::string_view text)
{
  int base = 10;
  if (text.starts_with ("0x") || text.starts_with ("0X")) {
    text.remove_prefix (2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars (text.data (), text.data () + text.size (), value, base);
  if (text.empty () || error != std::errc{} || end != text.data () + text.size () || value > 0xFF) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t> (value);
}

} // namespace

int main (int argc, char **argv)
{
  std::uint8_t               mask = bmclog::kDefaultMask;
  std::optional<std::string> path;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mask") {
      if (++i == argc) {
        return Usage ();
      }
      const auto parsed = ParseMask (argv[i]);
      if (!parsed) {
        std::cerr << "bmc-log-reader: bad mask '" << argv[i] << "' (one byte, e.g. 0x5A)\n";
        return kExitUsage;
      }
      mask = *parsed;
    } else if (arg.starts_with ("-") || path) {
      return Usage ();
    } else {
      path = std::string (arg);
    }
  }
  if (!path) {
    return Usage ();
  }

  std::ifstream file (*path, std::ios::binary);
  if (!file) {
    std::cerr << "bmc-log-reader: cannot open " << *path << "\n";
    return kExitNoLog;
  }
  const std::vector<std::uint8_t> dump ((std::istreambuf_iterator<char> (file)),
                                        std::istreambuf_iterator<char> ());

  const bmclog::Decoded log = bmclog::DecodeBmcLog (dump, mask);
  switch (log.status) {
  case bmclog::Status::ShortDump:
    std::cerr << "bmc-log-reader: " << *path << " holds " << dump.size ()
              << " bytes, too few for the window header\n";
    return kExitNoLog;
  case bmclog::Status::NoWindow:
    std::cerr << "bmc-log-reader: presence word reads 0xFFFFFFFF: no log window\n";
    return kExitNoLog;
  case bmclog::Status::Ok:
    break;
  }

  if (log.indexOverCapacity) {
    std::fprintf (stderr,
                  "bmc-log-reader: write index 0x%08X is above the capacity 0x%08X; "
                  "reading 0x%08X bytes\n",
                  log.writeIndex, bmclog::kCapacity, bmclog::kCapacity);
  }
  if (log.missing != 0) {
    std::cerr << "bmc-log-reader: the dump ends " << log.missing
              << " bytes before the write index\n";
  }

  std::cout.write (log.text.data (), static_cast<std::streamsize> (log.text.size ()));
  std::cout.flush ();

  if (log.full) {
    std::cerr << "bmc-log-reader: the log window is full; later messages were dropped\n";
  }
  return kExitOk;
}
