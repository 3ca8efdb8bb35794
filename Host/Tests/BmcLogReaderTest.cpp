// The BMC side: decoding a dump of the log window, and the command that
// prints it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DebugBench.h"
#include "Tools/BmcLog.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

using namespace debugbench;

namespace {

constexpr uint32_t kCapacity = 0x003FFFF0;

// A dump as the BMC would take it: presence word, write index, then
// `dataBytes` bytes of which the first are `text`, scrambled.
std::vector<uint8_t> Dump (uint32_t presence, uint32_t index, const std::string &text,
                           size_t dataBytes)
{
  std::vector<uint8_t> dump = Le32 (presence) + Le32 (index);
  dump.resize (BMC_LOG_DATA_OFFSET + dataBytes, BMC_LOG_SCRAMBLE_MASK);
  for (size_t i = 0; i < text.size (); ++i) {
    dump[BMC_LOG_DATA_OFFSET + i] = static_cast<uint8_t> (text[i]) ^ BMC_LOG_SCRAMBLE_MASK;
  }
  return dump;
}

constexpr uint32_t kPresent = board::BmcMemory::kPresenceSignature;

const std::string kFullText (kCapacity, 'x');

// A dump file of this process, removed with what the reader printed.
struct TempDump {
  explicit TempDump (const std::string &name)
      : path (testing::TempDir () + "bmc-log-" + std::to_string (getpid ()) + "-" + name + ".bin")
  {
  }
  ~TempDump ()
  {
    for (const char *suffix : {"", ".out", ".err"}) {
      std::remove ((path + suffix).c_str ());
    }
  }
  TempDump (const TempDump &)            = delete;
  TempDump &operator= (const TempDump &) = delete;

  const std::string path;
};

std::vector<uint8_t> ReadFile (const std::string &path)
{
  std::ifstream        in (path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes (static_cast<size_t> (std::max<std::streamoff> (in.tellg (), 0)));
  in.seekg (0);
  in.read (reinterpret_cast<char *> (bytes.data ()), static_cast<std::streamsize> (bytes.size ()));
  return bytes;
}

void WriteFile (const std::string &path, const std::vector<uint8_t> &bytes)
{
  std::ofstream out (path, std::ios::binary);
  out.write (reinterpret_cast<const char *> (bytes.data ()),
             static_cast<std::streamsize> (bytes.size ()));
}

// The log the firmware leaves after one boot and two reports, as dumped.
std::vector<uint8_t> FirmwareDump (const std::string &path)
{
  Bench b ({.cmosLevel = 0});
  b.Boot ();
  b.Print (kError, "DIMM_A1 failed training\n");
  b.Print (kWarn, "Fan %d slow\n", 2);
  b.m.server.bmcMemory.Dump (path);
  return ReadFile (path);
}

const std::string kFirmwareText =
    "Bios Done Event Success\r\nDIMM_A1 failed training\r\nFan 2 slow\r\n";

TEST (BmcLogReader, DecodesTheWindowTheFirmwareWrote)
{
  const TempDump             file ("firmware");
  const std::vector<uint8_t> dump = FirmwareDump (file.path);

  const bmclog::Decoded log = bmclog::DecodeBmcLog (dump);

  EXPECT_EQ (log.status, bmclog::Status::Ok);
  EXPECT_EQ (log.text, kFirmwareText);
  EXPECT_EQ (log.writeIndex, kFirmwareText.size ());
  EXPECT_FALSE (log.full);
  EXPECT_FALSE (log.indexOverCapacity);
  EXPECT_EQ (log.missing, 0u);
}

struct DecodeCase {
  const char *name;
  // Made when the case runs: every test process registers all cases, and
  // two of these dumps are 4 MiB each.
  std::function<std::vector<uint8_t> ()> dump;
  bmclog::Status                         status;
  bool                                   overCapacity;
  bool                                   full;
  size_t                                 missing;
  size_t                                 textSize;
  std::string                            textStart;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P (Decode, ReportsWhatTheHeaderSaysAndReadsNoFurtherThanTheCapacity)
{
  const DecodeCase c = GetParam ();

  const bmclog::Decoded log = bmclog::DecodeBmcLog (c.dump ());

  EXPECT_EQ (log.status, c.status);
  EXPECT_EQ (log.indexOverCapacity, c.overCapacity);
  EXPECT_EQ (log.full, c.full);
  EXPECT_EQ (log.missing, c.missing);
  EXPECT_EQ (log.text.size (), c.textSize);
  EXPECT_THAT (log.text, testing::StartsWith (c.textStart));
}

INSTANTIATE_TEST_SUITE_P (
    Dumps, Decode,
    testing::Values (
        DecodeCase{"NoWindow", [] { return Dump (0xFFFFFFFF, 3, "abc", 3); },
                   bmclog::Status::NoWindow, false, false, 0, 0, ""},
        DecodeCase{"ShorterThanTheHeader", [] { return std::vector<uint8_t> (7, 0); },
                   bmclog::Status::ShortDump, false, false, 0, 0, ""},
        DecodeCase{"Full", [] { return Dump (kPresent, kCapacity, kFullText, kCapacity); },
                   bmclog::Status::Ok, false, true, 0, kCapacity, "xxx"},
        DecodeCase{"IndexAboveCapacity",
                   [] { return Dump (kPresent, kCapacity + 0x20, kFullText, kCapacity + 8); },
                   bmclog::Status::Ok, true, true, 0, kCapacity, "xxx"},
        DecodeCase{"DumpEndsBeforeTheIndex", [] { return Dump (kPresent, 10, "abc", 3); },
                   bmclog::Status::Ok, false, false, 7, 3, "abc"}),
    kCaseName);

struct ReaderRun {
  int         exitCode;
  std::string out;
  std::string err;
};

ReaderRun RunReader (const std::string &dumpPath)
{
  const std::string out = dumpPath + ".out", err = dumpPath + ".err";
  const int         status = std::system (
              (std::string (BMC_LOG_READER_PATH) + " '" + dumpPath + "' >'" + out + "' 2>'" + err + "'")
                  .c_str ());
  const auto text = [] (const std::string &path) {
    const std::vector<uint8_t> bytes = ReadFile (path);
    return std::string (bytes.begin (), bytes.end ());
  };
  return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, text (out), text (err)};
}

struct CommandCase {
  const char                                       *name;
  std::function<void (const std::string &dumpPath)> write;
  int                                               exitCode;
  testing::Matcher<std::string>                     out;
  testing::Matcher<std::string>                     err;
};

class Command : public testing::TestWithParam<CommandCase> {};

TEST_P (Command, PrintsTheTextAndExplainsWhatItCouldNotRead)
{
  const TempDump file (GetParam ().name);
  GetParam ().write (file.path);

  const ReaderRun run = RunReader (file.path);

  EXPECT_EQ (run.exitCode, GetParam ().exitCode);
  EXPECT_THAT (run.out, GetParam ().out);
  EXPECT_THAT (run.err, GetParam ().err);
}

INSTANTIATE_TEST_SUITE_P (
    Dumps, Command,
    testing::Values (
        CommandCase{"FirmwareDump", [] (const std::string &p) { FirmwareDump (p); }, 0,
                    testing::Eq (kFirmwareText), testing::IsEmpty ()},
        CommandCase{"NoWindow",
                    [] (const std::string &p) { WriteFile (p, Dump (0xFFFFFFFF, 0, "", 0)); }, 1,
                    testing::IsEmpty (), testing::HasSubstr ("no log window")},
        CommandCase{"Full",
                    [] (const std::string &p) {
                      WriteFile (p, Dump (kPresent, kCapacity + 0x20, kFullText, kCapacity));
                    },
                    0, testing::Eq (kFullText),
                    testing::AllOf (testing::HasSubstr ("above the capacity"),
                                    testing::HasSubstr ("the log window is full"))}),
    kCaseName);

} // namespace
