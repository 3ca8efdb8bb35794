// The host tools' command lines: strict numbers, usage errors, --help.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tools/BootCommand.h"
#include "Tools/Numbers.h"

#include <cstdio>
#include <optional>
#include <string>
#include <sys/wait.h>

namespace {
namespace TOLVANE_TEST_UNIT {

// Tests number parsing by direct calls and the boot tool in two ways. RunBoot starts the built
// program through the shell, which shows its real exit code and its output with both streams
// merged. RunBootCommand calls the same command inside the test process, so a test can hand it
// changed symbol names and look at stdout and stderr separately. In a NumberCase an empty value
// means that the text must be refused.
struct NumberCase {
  const char                  *text;
  std::uint64_t                max;
  std::optional<std::uint64_t> value;
};

TEST (ToolNumbers, TakeDecimalOrHexAndNothingElse)
{
  // The maximum is inclusive: with 0xFF, 255 is taken and 256 is not. The seventeen-digit hex row
  // is 2^64, one more than 64 bits hold, so it must be refused and not wrap to 0.
  const NumberCase cases[] = {
      {"0", 0xFF, 0},
      {"255", 0xFF, 255},
      {"0xff", 0xFF, 0xFF},
      {"0X80000042", 0xFFFFFFFF, 0x80000042},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
      {"256", 0xFF, std::nullopt},   // above the range
      {"0x1FF", 0xFF, std::nullopt}, // was cut to 0xFF
      {"0x10000000000000000", UINT64_MAX, std::nullopt},
      {"", 0xFF, std::nullopt},
      {"zz", 0xFF, std::nullopt}, // was 0
      {"0x", 0xFF, std::nullopt},
      {"12abc", 0xFF, std::nullopt}, // trailing text
      {" 1", 0xFF, std::nullopt},
      {"-1", 0xFF, std::nullopt},
      {"0x-1", 0xFF, std::nullopt},
      {"+1", 0xFF, std::nullopt},
      {"010", 0xFF, std::nullopt}, // octal or decimal: neither
  };
  for (const NumberCase &c : cases) {
    EXPECT_EQ (tools::ParseNumber (c.text, c.max), c.value) << "'" << c.text << "'";
  }
}

struct BootRun {
  int         exitCode;
  std::string output;
};

// The shell splits the arguments, so "--level zz" arrives as two words, and 2>&1 brings error
// messages into the same pipe.
BootRun RunBoot (const std::string &arguments)
{
  std::string output;
  FILE *pipe = popen ((std::string (TOLVANE_BOOT_PATH) + " " + arguments + " 2>&1").c_str (), "r");
  char  chunk[4096];
  // Read to the end before pclose, so the child can finish writing and no output is lost.
  for (size_t n; (n = std::fread (chunk, 1, sizeof chunk, pipe)) > 0;) {
    output.append (chunk, n);
  }
  const int status = pclose (pipe);
  // A child ended by a signal has no exit status; -1 matches none of the codes expected here.
  return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, output};
}

TEST (TolvaneBootCommandLine, RefusesWhatDoesNotParseBeforeBooting)
{
  const std::pair<const char *, const char *> cases[] = {
      {"--level zz", "bad value 'zz' for --level"},
      {"--sio-kind abc", "bad value 'abc' for --sio-kind"},
      {"--usb-serial maybe", "--usb-serial takes on or off"},
      {"--identity 0x1FF", "bad value '0x1FF' for --identity"},
      {"--level", "--level needs a value"},
      {"--frobnicate", "unknown argument '--frobnicate'"},
  };
  for (const auto &[arguments, message] : cases) {
    const BootRun run = RunBoot (arguments);
    EXPECT_EQ (run.exitCode, 2) << arguments;
    EXPECT_THAT (run.output, testing::HasSubstr (message)) << arguments;
    // The board heading must be missing, which shows that the argument was refused before the
    // report began.
    EXPECT_THAT (run.output, testing::Not (testing::HasSubstr ("== Board"))) << arguments;
  }
}

struct InProcessRun {
  int         exitCode;
  std::string out;
  std::string err;
};

// Builds the argument list as main would get it: one writable name and a closing null, so the
// command runs with its defaults.
InProcessRun RunBootCommand (const tools::SetUpSymbols &symbols)
{
  char  name[] = "tolvane-boot";
  char *argv[] = {name, nullptr};
  testing::internal::CaptureStdout ();
  testing::internal::CaptureStderr ();
  const int exitCode = tools::BootCommand (1, argv, symbols);
  // GoogleTest keeps one capture per stream: take both before asserting.
  std::string out = testing::internal::GetCapturedStdout ();
  std::string err = testing::internal::GetCapturedStderr ();
  return {exitCode, out, err};
}

// The set-up report reads the image's globals by name: a name the image
// does not export (a renamed global) is reported by name and fails the run,
// and no half report shows it as merely not set.
TEST (TolvaneBootSetUpReport, ASymbolTheImageLacksIsNamedAndFailsTheRun)
{
  // The default names must work first; otherwise the failures below could have another cause than
  // the renamed symbol.
  const InProcessRun good = RunBootCommand ({});
  ASSERT_EQ (good.exitCode, 0) << good.err;
  EXPECT_THAT (good.out, testing::HasSubstr ("   9 system-info interface set\n"));

  // Pointers to members let one loop rename one field at a time while the others keep their
  // defaults.
  const char *tools::SetUpSymbols::*const fields[] = {
      &tools::SetUpSymbols::printLevel,
      &tools::SetUpSymbols::printLevelSettled,
      &tools::SetUpSymbols::runtimeServices,
      &tools::SetUpSymbols::bootServices,
      &tools::SetUpSymbols::hobList,
      &tools::SetUpSymbols::dxeServices,
      &tools::SetUpSymbols::hostData,
      &tools::SetUpSymbols::systemInfo,
      &tools::SetUpSymbols::staticPointerTable,
      &tools::SetUpSymbols::setupPointers,
      &tools::SetUpSymbols::setupArea,
  };
  for (const auto field : fields) {
    tools::SetUpSymbols renamed;
    // Has to outlive the run, because the field below keeps a pointer into this string and not a
    // copy.
    const std::string   name = std::string (renamed.*field) + "Renamed";
    renamed.*field           = name.c_str ();

    const InProcessRun run = RunBootCommand (renamed);

    EXPECT_EQ (run.exitCode, 4) << name;
    // Compared whole, so a second complaint or any other text on stderr fails the test too.
    EXPECT_EQ (run.err, "tolvane-boot: the image has no symbol " + name + "\n");
    EXPECT_THAT (run.out, testing::Not (testing::HasSubstr ("== Set-up steps"))) << name;
  }
}

TEST (TolvaneBootCommandLine, HelpExitsZero)
{
  const BootRun run = RunBoot ("--help");
  EXPECT_EQ (run.exitCode, 0);
  EXPECT_THAT (run.output, testing::HasSubstr ("--bmc-dump FILE"));
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
