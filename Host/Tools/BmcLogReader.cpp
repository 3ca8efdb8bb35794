// Prints the debug text the firmware left in the BMC's log window.
// DUMPFILE is a raw copy of the window, starting at its presence word.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "BmcLog/BmcLog.h"
#include "Numbers.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kUsage[] =
    "usage: bmc-log-reader [--mask 0xNN] [--json] [--follow [--interval S] [--until TEXT]] DUMPFILE\n"
    "       bmc-log-reader --help | --version\n";

constexpr const char kHelp[] =
    "Prints the messages the firmware left in the BMC's log window.\n"
    "DUMPFILE is a raw copy of the window from its presence word on ('-': standard input).\n"
    "\n"
    "  --mask 0xNN     the scramble mask (default 0x5A, the firmware's). Any byte may be\n"
    "                  data, so a wrong mask goes unnoticed: --mask 0x00 prints the bytes\n"
    "                  as stored, the scrambled text (line ends stored as 'P'), exit 0\n"
    "  --json          one JSON object a line per message instead of text:\n"
    "                  {\"offset\":N,\"length\":N,\"text\":\"...\",\"complete\":true|false}\n"
    "                  offset in write-index units; byte N of the text is code point N\n"
    "  --follow        read DUMPFILE again and again (another process rewrites it, best by\n"
    "                  renaming a new copy over it) and print each message once, when its\n"
    "                  line end has arrived; waits for a DUMPFILE that does not exist yet;\n"
    "                  starts over when the log was rewritten from the start; reads a dump\n"
    "                  again that was cut short as it was read. Stops on SIGINT or SIGTERM\n"
    "                  (also while waiting for a FIFO's writer), or after --until's message,\n"
    "                  with one last read that also prints an unfinished last message (none\n"
    "                  from a FIFO, whose read could wait)\n"
    "  --interval S    seconds between reads when following (default 0.2)\n"
    "  --until TEXT    when following, stop after a message containing TEXT\n"
    "  --help          this text\n"
    "  --version       the version (the driver's, whose log this reads)\n"
    "\n"
    "Text output: one line per message, printable ASCII as it is, every other byte\n"
    "escaped (\\\\, \\t, \\r, \\xNN); warnings go to standard error.\n"
    "\n"
    "Exit status (of the last read when following; 3 when following stopped before\n"
    "any dump was read):\n"
    "  0  a good log: every byte the write index covers, decoded\n"
    "  1  no log window: the presence word reads 0xFFFFFFFF\n"
    "  2  usage error\n"
    "  3  I/O error: DUMPFILE missing, a directory, unreadable, a short read; or the\n"
    "     output could not be written\n"
    "  4  truncated: the dump ends before the header or before the write index\n"
    "  5  damaged: the write index is above the capacity\n"
    "  6  full: a good log whose window filled up; later messages were dropped\n"
    "A log that is several of these gets the first of 5, 4, 6.\n";

struct Options {
  std::uint8_t               mask     = bmclog::kDefaultMask;
  bool                       json     = false;
  bool                       follow   = false;
  double                     interval = 0.2;
  std::optional<std::string> until;
  std::string                path;
};

int UsageError (const std::string &why)
{
  std::fprintf (stderr, "bmc-log-reader: %s\n%s", why.c_str (), kUsage);
  return bmclog::kExitUsage;
}

std::optional<double> ParseSeconds (std::string_view text)
{
  double value = 0;
  const auto [end, error] =
      std::from_chars (text.data (), text.data () + text.size (), value, std::chars_format::fixed);
  if (text.empty () || error != std::errc{} || end != text.data () + text.size () ||
      !(value >= 0.01 && value <= 60)) {
    return std::nullopt;
  }
  return value;
}

// Parses the command line; an exit code when there is nothing to run.
std::optional<int> Parse (int argc, char **argv, Options &options)
{
  bool havePath       = false;
  bool parsingOptions = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg   = argv[i];
    const auto             value = [&] () -> std::optional<std::string_view> {
      if (i + 1 == argc) {
        return std::nullopt;
      }
      return std::string_view (argv[++i]);
    };
    if (parsingOptions && arg == "--help") {
      std::fputs (kUsage, stdout);
      std::fputs (kHelp, stdout);
      return bmclog::kExitGood;
    } else if (parsingOptions && arg == "--version") {
      std::printf ("bmc-log-reader %s\n", TOLVANE_VERSION);
      return bmclog::kExitGood;
    } else if (parsingOptions && arg == "--mask") {
      const auto text = value ();
      if (!text) {
        return UsageError ("--mask needs a value");
      }
      const auto mask = tools::ParseNumber (*text, 0xFF);
      if (!mask) {
        return UsageError ("bad mask '" + std::string (*text) + "' (one byte, e.g. 0x5A)");
      }
      options.mask = static_cast<std::uint8_t> (*mask);
    } else if (parsingOptions && arg == "--json") {
      options.json = true;
    } else if (parsingOptions && arg == "--follow") {
      options.follow = true;
    } else if (parsingOptions && arg == "--interval") {
      const auto text    = value ();
      const auto seconds = text ? ParseSeconds (*text) : std::nullopt;
      if (!seconds) {
        return UsageError ("--interval takes seconds from 0.01 to 60, e.g. 0.5");
      }
      options.interval = *seconds;
    } else if (parsingOptions && arg == "--until") {
      const auto text = value ();
      if (!text || text->empty ()) {
        return UsageError ("--until needs a text");
      }
      options.until = std::string (*text);
    } else if (parsingOptions && arg == "--") {
      parsingOptions = false;
    } else if (parsingOptions && arg.size () > 1 && arg.starts_with ("-")) {
      return UsageError ("unknown option '" + std::string (arg) + "'");
    } else if (havePath) {
      return UsageError ("one DUMPFILE only");
    } else {
      options.path = std::string (arg);
      havePath     = true;
    }
  }
  if (!havePath) {
    return UsageError ("no DUMPFILE");
  }
  if (!options.follow && options.until) {
    return UsageError ("--until belongs to --follow");
  }
  if (options.follow && options.path == "-") {
    return UsageError ("--follow reads a file, not standard input");
  }
  return std::nullopt;
}

// Set by SIGINT and SIGTERM while following.
volatile std::sig_atomic_t gStop = 0;

enum class Read {
  Ok,
  Missing,
  Short,       // a regular file gave less than it held: rewritten as it was read
  Interrupted, // a stop while it waited, or a read that could wait, skipped
  Error,
};

// Lets the follower's tick (SIGALRM, blocked elsewhere) break the waits of
// a read, and only those: the output's writes are never cut short by it.
class TickBreaksWaits {
public:
  TickBreaksWaits ()
  {
    sigemptyset (&tick_);
    sigaddset (&tick_, SIGALRM);
    sigprocmask (SIG_UNBLOCK, &tick_, nullptr);
  }
  ~TickBreaksWaits ()
  {
    sigprocmask (SIG_BLOCK, &tick_, nullptr);
  }
  TickBreaksWaits (const TickBreaksWaits &)            = delete;
  TickBreaksWaits &operator= (const TickBreaksWaits &) = delete;

private:
  sigset_t tick_;
};

// Reads at most one window's worth of the dump. A read that must not wait
// opens without blocking and skips what is not a regular file (a FIFO).
Read ReadDump (const std::string &path, std::vector<std::uint8_t> &dump, std::string &error,
               bool mayWait = true)
{
  const TickBreaksWaits breakable;
  dump.clear ();
  const bool stdinDump = path == "-";
  int        fd        = 0;
  while (!stdinDump) {
    fd = open (path.c_str (), O_RDONLY | O_CLOEXEC | (mayWait ? 0 : O_NONBLOCK));
    if (fd >= 0 || errno != EINTR) {
      break;
    }
    // A FIFO without a writer holds the open until a signal comes.
    if (gStop != 0) {
      return Read::Interrupted;
    }
  }
  if (fd < 0) {
    error = path + ": " + std::strerror (errno);
    return errno == ENOENT ? Read::Missing : Read::Error;
  }
  struct stat info {};
  const bool  known = fstat (fd, &info) == 0;
  if (!known || S_ISDIR (info.st_mode) || (!mayWait && !S_ISREG (info.st_mode))) {
    const bool skipped = known && !S_ISDIR (info.st_mode);
    error              = path + ": " + (known ? "is a directory" : std::strerror (errno));
    if (!stdinDump) {
      close (fd);
    }
    return skipped ? Read::Interrupted : Read::Error;
  }
  dump.resize (bmclog::kWindowSize);
  std::size_t got    = 0;
  Read        result = Read::Ok;
  while (got < dump.size ()) {
    const ssize_t n = read (fd, dump.data () + got, dump.size () - got);
    if (n < 0 && errno == EINTR) {
      if (gStop != 0) {
        result = Read::Interrupted;
        break;
      }
      continue;
    }
    if (n < 0) {
      error  = path + ": read error: " + std::strerror (errno);
      result = Read::Error;
      break;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t> (n);
  }
  dump.resize (got);
  // A regular file that held more than it gave: it shrank as it was read
  // (rewritten in place), or the device failed.
  const std::size_t expected =
      std::min<std::size_t> (static_cast<std::size_t> (info.st_size), bmclog::kWindowSize);
  if (result == Read::Ok && S_ISREG (info.st_mode) && got < expected) {
    error = path + ": short read: " + std::to_string (got) + " of " + std::to_string (expected) +
            " bytes";
    result = Read::Short;
  }
  if (!stdinDump) {
    close (fd);
  }
  return result;
}

// What is wrong with a log, for standard error.
std::string Warnings (const std::string &path, const bmclog::Decoded &log, std::size_t dumpSize)
{
  char        line[200];
  std::string text;
  const auto  add = [&] (int n) { text.append (line, static_cast<std::size_t> (n)); };
  switch (log.status) {
  case bmclog::Status::ShortDump:
    add (std::snprintf (line, sizeof line,
                        "bmc-log-reader: %s holds %zu bytes, too few for the window header\n",
                        path.c_str (), dumpSize));
    return text;
  case bmclog::Status::NoWindow:
    return "bmc-log-reader: presence word reads 0xFFFFFFFF: no log window\n";
  case bmclog::Status::Ok:
    break;
  }
  if (log.indexOverCapacity) {
    add (std::snprintf (line, sizeof line,
                        "bmc-log-reader: write index 0x%08X is above the capacity 0x%08X; "
                        "reading 0x%08X bytes\n",
                        log.writeIndex, bmclog::kCapacity, bmclog::kCapacity));
  }
  if (log.missing != 0) {
    add (std::snprintf (line, sizeof line,
                        "bmc-log-reader: the dump ends %zu bytes before the write index\n",
                        log.missing));
  }
  if (log.full) {
    text += "bmc-log-reader: the log window is full; later messages were dropped\n";
  }
  return text;
}

void Print (const Options &options, const bmclog::Message &message)
{
  const std::string line = options.json ? bmclog::JsonLine (message) : bmclog::TextLine (message);
  std::fwrite (line.data (), 1, line.size (), stdout);
  std::fputc ('\n', stdout);
}

int Finish (int code)
{
  if (std::fflush (stdout) != 0 || std::ferror (stdout)) {
    std::fprintf (stderr, "bmc-log-reader: cannot write the output: %s\n", std::strerror (errno));
    return bmclog::kExitIoError;
  }
  return code;
}

int ReadOnce (const Options &options)
{
  std::vector<std::uint8_t> dump;
  std::string               error;
  // Read once, a dump cut short as it was read is an I/O error (exit 3).
  if (ReadDump (options.path, dump, error) != Read::Ok) {
    std::fprintf (stderr, "bmc-log-reader: %s\n", error.c_str ());
    return bmclog::kExitIoError;
  }
  const bmclog::Decoded log = bmclog::DecodeBmcLog (dump, options.mask);
  for (const bmclog::Message &message : bmclog::SplitMessages (log.text)) {
    Print (options, message);
  }
  std::fputs (Warnings (options.path, log, dump.size ()).c_str (), stderr);
  return Finish (bmclog::ExitCodeOf (log));
}

void OnStop (int)
{
  gStop = 1;
}

void OnTick (int)
{
}

// Sleeps, unless a stop comes first.
void Sleep (double seconds)
{
  timespec wait{
      static_cast<time_t> (seconds),
      static_cast<long> ((seconds - static_cast<double> (static_cast<time_t> (seconds))) * 1e9)};
  while (nanosleep (&wait, &wait) != 0 && errno == EINTR && gStop == 0) {
  }
}

// How often the last read is tried again when it comes out short.
constexpr int kLastReadTries = 20;

int Follow (const Options &options)
{
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset (&action.sa_mask);
  sigaction (SIGINT, &action, nullptr);
  sigaction (SIGTERM, &action, nullptr);
  // A stop that lands just before a blocking open (a FIFO without a writer)
  // would wait for the next signal: a tick every 0.1 s breaks a read's
  // waits (no SA_RESTART), and the stop is looked at again.
  action.sa_handler = OnTick;
  sigaction (SIGALRM, &action, nullptr);
  sigset_t tick;
  sigemptyset (&tick);
  sigaddset (&tick, SIGALRM);
  sigprocmask (SIG_BLOCK, &tick, nullptr);
  const itimerval every{{0, 100000}, {0, 100000}};
  setitimer (ITIMER_REAL, &every, nullptr);

  std::string shown; // every byte printed so far, to notice a log rewritten from the start
  std::vector<std::uint8_t> dump;
  std::string               lastWarnings;
  std::string               lastShort;
  bool                      waiting   = false;
  bool                      readAny   = false;
  int                       lastTries = 0;
  int                       code      = bmclog::kExitIoError;
  for (bool last = false; !last;) {
    last = gStop != 0;
    std::string error;
    const Read  read = ReadDump (options.path, dump, error, !last);
    if (read == Read::Error) {
      std::fprintf (stderr, "bmc-log-reader: %s\n", error.c_str ());
      return Finish (bmclog::kExitIoError);
    }
    if (read == Read::Interrupted) {
      continue; // stopping: the last read comes next, or was this one
    }
    if (read == Read::Short) {
      // Rewritten in place as it was read: a later read finds it whole.
      if (error != lastShort) {
        lastShort = error;
        std::fprintf (stderr, "bmc-log-reader: %s; reading it again\n", error.c_str ());
      }
      if (last && ++lastTries == kLastReadTries) {
        return Finish (bmclog::kExitIoError);
      }
      last = false;
      Sleep (options.interval);
      continue;
    }
    if (read == Read::Missing) {
      if (!waiting) {
        std::fprintf (stderr, "bmc-log-reader: waiting for %s\n", options.path.c_str ());
        waiting = true;
      }
      code = bmclog::kExitIoError;
    } else {
      readAny                   = true;
      const bmclog::Decoded log = bmclog::DecodeBmcLog (dump, options.mask);
      code                      = bmclog::ExitCodeOf (log);
      bool       stop           = false;
      const bool sound          = code == bmclog::kExitGood || code == bmclog::kExitFull;
      const bool continues =
          log.text.size () >= shown.size () && log.text.compare (0, shown.size (), shown) == 0;
      if (!continues && sound) {
        if (!shown.empty ()) {
          std::fprintf (stderr, "bmc-log-reader: the log was rewritten from the start\n");
        }
        shown.clear ();
      }
      // A dump that does not continue what was shown and is not sound may be
      // half written: wait for the next one.
      if (continues || sound) {
        for (const bmclog::Message &message : bmclog::SplitMessages (log.text, shown.size ())) {
          if (!message.complete && !last) {
            break; // its line end is still to come
          }
          Print (options, message);
          shown += message.text;
          stop = stop || (options.until && message.text.find (*options.until) != std::string::npos);
        }
      }
      std::fflush (stdout);
      // Each complaint once, not at every read.
      const std::string warnings = Warnings (options.path, log, dump.size ());
      if (warnings != lastWarnings) {
        lastWarnings = warnings;
        std::fputs (warnings.c_str (), stderr);
      }
      if (stop && !last) {
        gStop = 1;
        continue; // one last read
      }
    }
    if (!last && gStop == 0) {
      Sleep (options.interval);
    }
  }
  if (!readAny) {
    std::fprintf (stderr, "bmc-log-reader: stopped before any dump of %s was read\n",
                  options.path.c_str ());
  }
  return Finish (code);
}

} // namespace

int main (int argc, char **argv)
{
  Options options;
  if (const auto code = Parse (argc, argv, options)) {
    return *code;
  }
  return options.follow ? Follow (options) : ReadOnce (options);
}
