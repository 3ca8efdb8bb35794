// The BMC side: decoding a dump of the log window, and the command that
// prints it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DebugRig.h"
#include "BmcLog/BmcLog.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace debugbench;

// Capacity of the log's data area in bytes: 16 short of 4 MiB. A write index equal to it means a
// full log, and a larger one is out of range.
constexpr uint32_t kCapacity = 0x003FFFF0;

// A dump as the BMC would take it: presence word, write index, then
// `dataBytes` bytes of which the first are `text`, scrambled.
std::vector<uint8_t> Dump (uint32_t presence, uint32_t index, const std::string &text,
                           size_t dataBytes)
{
  // The two header words go in first and `resize` then extends the vector. The filler equals the
  // mask, so each filler byte decodes to zero (mask ^ mask = 0).
  std::vector<uint8_t> dump = Le32 (presence) + Le32 (index);
  dump.resize (BMC_LOG_DATA_OFFSET + dataBytes, BMC_LOG_SCRAMBLE_MASK);
  // `text` may not be longer than `dataBytes`, since the loop writes through `operator[]` without
  // growing the dump. `index` is free to disagree with both, which is how the tables below build
  // cut and overfull dumps.
  for (size_t i = 0; i < text.size (); ++i) {
    dump[BMC_LOG_DATA_OFFSET + i] = static_cast<uint8_t> (text[i]) ^ BMC_LOG_SCRAMBLE_MASK;
  }
  return dump;
}

constexpr uint32_t kPresent = model::BmcMemory::kPresenceSignature;

// One string shared by the rows that need a full log. It holds exactly `kCapacity` bytes, so
// whatever a dump carries after it must not be decoded.
const std::string kFullText (kCapacity, 'x');

// A dump file of this process, removed with what the reader printed.
struct TempDump {
  // The process ID in the name keeps test processes that run side by side from sharing a file. Two
  // objects with one `name` in the same process would share one.
  explicit TempDump (const std::string &name)
      : path (testing::TempDir () + "bmc-log-" + std::to_string (getpid ()) + "-" + name + ".bin")
  {
  }
  ~TempDump ()
  {
    // The suffixes match the files that `RunReader` and the follow tests create beside the dump.
    // `std::remove` also takes away an empty directory or a FIFO, which some cases put at `path`,
    // and its failure on a file that was never made is ignored.
    for (const char *suffix : {"", ".out", ".err"}) {
      std::remove ((path + suffix).c_str ());
    }
  }
  // A copy would delete the files a second time, perhaps while the first object's test still uses
  // them.
  TempDump (const TempDump &)            = delete;
  TempDump &operator= (const TempDump &) = delete;

  const std::string path;
};

// Opens at the end so that `tellg` gives the size, then rewinds and reads it all in one go. When
// the file can't be opened `tellg` returns -1, which is clamped to 0, so a missing file gives an
// empty vector rather than a huge allocation.
std::vector<uint8_t> ReadFile (const std::string &path)
{
  std::ifstream        in (path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes (static_cast<size_t> (std::max<std::streamoff> (in.tellg (), 0)));
  in.seekg (0);
  in.read (reinterpret_cast<char *> (bytes.data ()), static_cast<std::streamsize> (bytes.size ()));
  return bytes;
}

// Truncates the file and rewrites it in place, so another process reading it meanwhile can see an
// empty or partial dump. `Replace` avoids that with a rename; the in-place follow test depends on
// it.
void WriteFile (const std::string &path, const std::vector<uint8_t> &bytes)
{
  std::ofstream out (path, std::ios::binary);
  out.write (reinterpret_cast<const char *> (bytes.data ()),
             static_cast<std::streamsize> (bytes.size ()));
}

// The log the firmware leaves after one boot and two reports, as dumped.
std::vector<uint8_t> FirmwareDump (const std::string &path)
{
  // Print level 0, with which the log still takes every message. Booting itself stores the first
  // one, "Bios Done Event Success", ahead of the two printed here.
  Rig b ({.cmosLevel = 0});
  b.Boot ();
  b.Print (DEBUG_ERROR, "DIMM_A1 failed training\n");
  b.Print (DEBUG_WARN, "Fan %d slow\n", 2);
  // The dump stays on disk at `path` after the return, and the caller has to remove it; the
  // command rows use only that file and drop the returned bytes.
  b.m.server.bmcMemory.Dump (path);
  return ReadFile (path);
}

// Each "\n" the firmware printed is stored as "\r\n". The three messages are 25, 25 and 12 bytes
// long, so the write index ends at 62.
const std::string kFirmwareText =
    "Bios Done Event Success\r\nDIMM_A1 failed training\r\nFan 2 slow\r\n";

// XOR with the same mask undoes itself, so this turns plain text into its stored form and back. It
// works on its own copy of the argument.
std::string Scrambled (std::string text)
{
  for (char &c : text) {
    c = static_cast<char> (c ^ BMC_LOG_SCRAMBLE_MASK);
  }
  return text;
}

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

// One dump and the decoder's full answer to it. Rows are filled in by position after the case
// name, so a new field has to be added to every row in the same place.
struct DecodeCase : support::Case {
  // Made when the case runs: every test process registers all cases, and
  // two of these dumps are 4 MiB each.
  std::function<std::vector<uint8_t> ()> dump;
  bmclog::Status                         status;
  bool                                   overCapacity;
  bool                                   full;
  // Bytes the write index promises but the dump doesn't hold.
  size_t                                 missing;
  size_t                                 textSize;
  // Only a prefix is compared, with `textSize` fixing the length. An empty prefix matches any
  // text, so in those rows the size of 0 is the real check.
  std::string                            textStart;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P (Decode, ReportsWhatTheHeaderSaysAndReadsNoFurtherThanTheCapacity)
{
  const DecodeCase c = GetParam ();

  // The dump is built here, on the call, and lives only as long as the decoding does.
  const bmclog::Decoded log = bmclog::DecodeBmcLog (c.dump ());

  EXPECT_EQ (log.status, c.status);
  EXPECT_EQ (log.indexOverCapacity, c.overCapacity);
  EXPECT_EQ (log.full, c.full);
  EXPECT_EQ (log.missing, c.missing);
  EXPECT_EQ (log.text.size (), c.textSize);
  EXPECT_THAT (log.text, testing::StartsWith (c.textStart));
}

// A missing window or a dump shorter than the header yields no text, whatever else the bytes say.
// An index equal to the capacity is full but not over it; 0x20 more sets both flags, and the text
// still stops at the capacity although the dump goes on for 8 bytes. With index 10 and 3 data
// bytes, 3 are decoded and 10 - 3 = 7 are missing.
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
    support::CaseName ());

// What one finished run of the command left behind; `exitCode` is -1 when no normal exit was seen.
struct ReaderRun {
  int         exitCode;
  std::string out;
  std::string err;
};

std::string Slurp (const std::string &path)
{
  const std::vector<uint8_t> bytes = ReadFile (path);
  return std::string (bytes.begin (), bytes.end ());
}

// Runs the reader with `options` before the dump's path.
ReaderRun RunReader (const std::string &dumpPath, const std::string &options = "")
{
  // Both outputs go to files beside the dump, under names that `TempDump` removes.
  const std::string out = dumpPath + ".out", err = dumpPath + ".err";
  // The shell splits `options` at blanks, so "--mask 0x00" arrives as two arguments. The paths are
  // in single quotes and so must not contain one. The reader is the only command in the line, so
  // its exit status becomes the shell's.
  const int status = std::system ((std::string (BMC_LOG_READER_PATH) + " " + options + " '" +
                                   dumpPath + "' >'" + out + "' 2>'" + err + "'")
                                      .c_str ());
  return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, Slurp (out), Slurp (err)};
}

struct CommandCase : support::Case {
  // Puts whatever the case needs at `dumpPath`: a dump, a directory, or nothing at all.
  std::function<void (const std::string &dumpPath)> write;
  // The rows fix these statuses: 0 for success or help, 1 for no log window, 2 for a bad command
  // line, 3 for a path that can't be read, 4 for a dump that is too short, 5 for an index above
  // the capacity and 6 for a full log.
  int                                               exitCode;
  testing::Matcher<std::string>                     out;
  testing::Matcher<std::string>                     err;
  std::string                                       options = "";
};

class Command : public testing::TestWithParam<CommandCase> {};

TEST_P (Command, PrintsTheTextAndExitsWithWhatItFound)
{
  // The case name becomes part of the file name, so it has to be usable as one inside the shell's
  // single quotes.
  const TempDump file (GetParam ().name);
  GetParam ().write (file.path);

  const ReaderRun run = RunReader (file.path, GetParam ().options);

  EXPECT_EQ (run.exitCode, GetParam ().exitCode);
  EXPECT_THAT (run.out, GetParam ().out);
  EXPECT_THAT (run.err, GetParam ().err);
}

// Bytes a message can carry that a terminal or a JSON parser must not get raw.
const std::string kAwkwardText = std::string ("say \"hi\"\\ \x01\xE9\tend\r\n") + "cut";

// A random 4 KiB file: whatever its header says, the output stays printable.
std::vector<uint8_t> Noise ()
{
  std::vector<uint8_t> bytes (4096);
  // The seed is fixed, so each run writes the same bytes. The "RandomFile" row needs that, as it
  // expects the status for an index above the capacity.
  uint32_t             x = 12345;
  for (uint8_t &b : bytes) {
    x = x * 1103515245 + 12345;
    // Takes bits 16 to 23, because the lowest bits of a generator that wraps at a power of two
    // repeat after a few steps.
    b = static_cast<uint8_t> (x >> 16);
  }
  return bytes;
}

// Accepts newlines and 0x20 to 0x7E. Bytes from 0x80 up fail either way: as a signed char they are
// below 0x20, as an unsigned one above 0x7E. Tabs and carriage returns fail too, and so must come
// out escaped; empty output passes.
const auto kPrintable = testing::Truly ([] (const std::string &text) {
  return std::all_of (text.begin (), text.end (),
                      [] (char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
});

INSTANTIATE_TEST_SUITE_P (
    Dumps, Command,
    testing::Values (
        CommandCase{"FirmwareDump", [] (const std::string &p) { FirmwareDump (p); }, 0,
                    testing::Eq ("Bios Done Event Success\nDIMM_A1 failed training\nFan 2 slow\n"),
                    testing::IsEmpty ()},
        CommandCase{"FirmwareDumpAsJson", [] (const std::string &p) { FirmwareDump (p); }, 0,
                    testing::Eq ("{\"offset\":0,\"length\":25,\"text\":\"Bios Done Event "
                                 "Success\\r\\n\",\"complete\":true}\n"
                                 "{\"offset\":25,\"length\":25,\"text\":\"DIMM_A1 failed "
                                 "training\\r\\n\",\"complete\":true}\n"
                                 "{\"offset\":50,\"length\":12,\"text\":\"Fan 2 slow\\r\\n\","
                                 "\"complete\":true}\n"),
                    testing::IsEmpty (), "--json"},
        CommandCase{"EscapesWhatIsNotPrintable",
                    [] (const std::string &p) {
                      // The text is 21 bytes, so the index is 21 and the rest of the 64 data bytes
                      // must not be printed. Text output doubles the backslash, leaves the quotes
                      // alone and ends the unfinished "cut" with a newline.
                      WriteFile (p, Dump (kPresent, static_cast<uint32_t> (kAwkwardText.size ()),
                                          kAwkwardText, 64));
                    },
                    0, testing::Eq ("say \"hi\"\\\\ \\x01\\xE9\\tend\ncut\n"), testing::IsEmpty ()},
        CommandCase{
            "JsonKeepsEveryByte",
            [] (const std::string &p) {
              // Same dump as above. JSON offsets and lengths count stored bytes, not escaped ones:
              // the first message is 18 bytes including "\r\n", so "cut" starts at offset 18 with
              // length 3 and is marked incomplete.
              WriteFile (p, Dump (kPresent, static_cast<uint32_t> (kAwkwardText.size ()),
                                  kAwkwardText, 64));
            },
            0,
            testing::Eq ("{\"offset\":0,\"length\":18,\"text\":\"say \\\"hi\\\"\\\\ "
                         "\\u0001\\u00e9\\tend\\r\\n\",\"complete\":true}\n"
                         "{\"offset\":18,\"length\":3,\"text\":\"cut\",\"complete\":false}\n"),
            testing::IsEmpty (), "--json"},
        CommandCase{"NoWindow",
                    [] (const std::string &p) { WriteFile (p, Dump (0xFFFFFFFF, 0, "", 0)); }, 1,
                    testing::IsEmpty (), testing::HasSubstr ("no log window")},
        CommandCase{"Missing", [] (const std::string &) {}, 3, testing::IsEmpty (),
                    testing::HasSubstr ("No such file or directory")},
        CommandCase{"Directory",
                    [] (const std::string &p) { ASSERT_EQ (mkdir (p.c_str (), 0700), 0); }, 3,
                    testing::IsEmpty (), testing::HasSubstr ("is a directory")},
        CommandCase{"ShorterThanTheHeader",
                    [] (const std::string &p) { WriteFile (p, std::vector<uint8_t> (7, 0)); }, 4,
                    testing::IsEmpty (), testing::HasSubstr ("too few for the window header")},
        CommandCase{
            "EndsBeforeTheIndex",
            [] (const std::string &p) { WriteFile (p, Dump (kPresent, 10, "ab\r\ncd", 6)); }, 4,
            testing::Eq ("ab\ncd\n"), testing::HasSubstr ("4 bytes before the write index")},
        // The firmware stores the zero of a "%c" of 0x100: data, not damage.
        CommandCase{"ZeroBytesAreData",
                    [] (const std::string &p) {
                      // The explicit length 4 is needed: built from the literal alone, the string
                      // would end at the zero and lose the "c".
                      WriteFile (p, Dump (kPresent, 4, std::string ("ab\0c", 4), 4));
                    },
                    0, testing::Eq ("ab\\x00c\n"), testing::IsEmpty ()},
        // No mask is told wrong: 0x00 shows the bytes as stored, the line
        // ends among them, as one unfinished message.
        CommandCase{"MaskZeroShowsTheStoredBytes", [] (const std::string &p) { FirmwareDump (p); },
                    0,
                    testing::Eq (bmclog::TextLine ({0, Scrambled (kFirmwareText), false}) + "\n"),
                    testing::IsEmpty (), "--mask 0x00"},
        CommandCase{"RandomFile", [] (const std::string &p) { WriteFile (p, Noise ()); }, 5,
                    kPrintable, testing::HasSubstr ("above the capacity")},
        CommandCase{"Full",
                    [] (const std::string &p) {
                      // Index equal to the capacity: nothing is lost from the dump, yet the
                      // command warns and exits with 6 instead of 0.
                      WriteFile (p, Dump (kPresent, kCapacity, kFullText, kCapacity));
                    },
                    6, testing::Eq (kFullText + "\n"),
                    testing::HasSubstr ("the log window is full")},
        CommandCase{"IndexAboveCapacity",
                    [] (const std::string &p) {
                      // The log is both over its capacity and full. Both warnings appear, but the
                      // status is 5: the bad index outranks the full window.
                      WriteFile (p, Dump (kPresent, kCapacity + 0x20, kFullText, kCapacity));
                    },
                    5, testing::Eq (kFullText + "\n"),
                    testing::AllOf (testing::HasSubstr ("above the capacity"),
                                    testing::HasSubstr ("the log window is full"))},
        CommandCase{"Help", [] (const std::string &) {}, 0,
                    testing::AllOf (testing::HasSubstr ("usage: bmc-log-reader"),
                                    testing::HasSubstr ("Exit status")),
                    testing::IsEmpty (), "--help"},
        CommandCase{"BadMask", [] (const std::string &p) { FirmwareDump (p); }, 2,
                    testing::IsEmpty (), testing::HasSubstr ("bad mask '0x15A'"), "--mask 0x15A"},
        CommandCase{"UnknownOption", [] (const std::string &p) { FirmwareDump (p); }, 2,
                    testing::IsEmpty (), testing::HasSubstr ("unknown option '--jsn'"), "--jsn"}),
    support::CaseName ());

// The reader as a child whose output this process reads line by line.
class FollowingReader {
public:
  FollowingReader (const std::string &path, const std::string &until,
                   const std::string &errPath = "/dev/null")
  {
    // The pipe must exist before the fork, so that both processes hold its ends.
    int fds[2];
    EXPECT_EQ (pipe (fds), 0);
    pid_ = fork ();
    if (pid_ == 0) {
      // Standard output becomes the pipe's write end before the original descriptors are closed.
      // Standard error goes to `errPath`, which is /dev/null unless a test wants to look at it.
      dup2 (fds[1], 1);
      const int err = open (errPath.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2 (err, 2);
      close (fds[0]);
      close (fds[1]);
      // The reader polls every 10 ms. The list holds bare pointers into `path` and `until`, which
      // live until `execv` replaces the process.
      std::vector<const char *> argv = {BMC_LOG_READER_PATH, "--follow", "--interval", "0.01"};
      if (!until.empty ()) {
        argv.insert (argv.end (), {"--until", until.c_str ()});
      }
      argv.insert (argv.end (), {path.c_str (), nullptr});
      execv (argv[0], const_cast<char *const *> (argv.data ()));
      // Reached only if `execv` fails. `_exit` leaves without running the test process's exit
      // handlers or flushing its copied buffers, and `Wait` then reports 127.
      _exit (127);
    }
    // The parent has to drop its own write end; with it open, `Line` would block for good after
    // the child exits instead of seeing the end of the output.
    close (fds[1]);
    out_ = fdopen (fds[0], "r");
  }
  ~FollowingReader ()
  {
    if (out_ != nullptr) {
      std::fclose (out_);
    }
    // Covers tests that end early: the child is killed and then reaped so that no zombie stays.
    // After `Wait`, or after a failed fork, `pid_` is -1 and there is nothing to do.
    if (pid_ > 0) {
      kill (pid_, SIGKILL);
      waitpid (pid_, nullptr, 0);
    }
  }
  FollowingReader (const FollowingReader &)            = delete;
  FollowingReader &operator= (const FollowingReader &) = delete;

  // The next line, or "" at the end of its output.
  std::string Line ()
  {
    // Blocks until a line or the end of the output arrives. A blank line would come back as "\n",
    // so "" can't be mistaken for one. Lines of 256 bytes or more would arrive in pieces.
    char line[256];
    return std::fgets (line, sizeof line, out_) != nullptr ? line : "";
  }
  // Call it before `Wait`, which sets `pid_` to -1: `kill` takes -1 as every process the caller
  // may signal.
  void Stop (int signal = SIGTERM)
  {
    kill (pid_, signal);
  }
  // Its exit status; -1 when it was killed, or still ran after 20 s.
  int Wait ()
  {
    int status = 0;
    // With WNOHANG `waitpid` returns 0 while the child runs. 2000 polls of 10 ms make up the 20 s;
    // after that the kill leaves a status that is no normal exit, hence -1.
    for (int polls = 0; waitpid (pid_, &status, WNOHANG) == 0; ++polls) {
      if (polls == 2000) {
        kill (pid_, SIGKILL);
        waitpid (pid_, &status, 0);
        break;
      }
      usleep (10000);
    }
    pid_ = -1;
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  }

private:
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
};

// As the live view rewrites the dump: a new copy renamed over the old one.
void Replace (const std::string &path, const std::string &text)
{
  // The new dump is complete before the rename, so the reader finds the old file or the new one,
  // never a half-written one. `text` must fit in the 256 data bytes.
  WriteFile (path + ".new", Dump (kPresent, static_cast<uint32_t> (text.size ()), text, 256));
  ASSERT_EQ (std::rename ((path + ".new").c_str (), path.c_str ()), 0);
}

TEST (BmcLogReaderFollow, PrintsEachMessageOnceWhenItsLineEndHasArrived)
{
  const TempDump  file ("follow");
  // The reader starts with no dump at the path, so it has to wait for the first one rather than
  // give up.
  FollowingReader reader (file.path, "");
  Replace (file.path, "one\r\ntwo\r\n");
  EXPECT_EQ (reader.Line (), "one\n");
  EXPECT_EQ (reader.Line (), "two\n");

  // The reader has seen the unfinished message once it prints the line before it.
  Replace (file.path, "one\r\ntwo\r\nthree\r\nfou");
  // Waiting for this line before replacing the dump again matters: otherwise the reader could miss
  // this version and never meet "fou" on its own. Had it printed the fragment, the next line read
  // would not be "four".
  EXPECT_EQ (reader.Line (), "three\n");
  Replace (file.path, "one\r\ntwo\r\nthree\r\nfour\r\nfive");
  EXPECT_EQ (reader.Line (), "four\n");

  // Stopped, it reads once more and shows the unfinished message too.
  reader.Stop ();
  EXPECT_EQ (reader.Line (), "five\n");
  EXPECT_EQ (reader.Line (), "");
  EXPECT_EQ (reader.Wait (), 0);
}

TEST (BmcLogReaderFollow, StartsOverOnARewrittenLogAndStopsAfterTheAwaitedMessage)
{
  const TempDump  file ("follow-until");
  // Follows until a message with "BIOS done" arrives; the test never sends a stop, so the reader
  // must end by itself.
  FollowingReader reader (file.path, "BIOS done");
  Replace (file.path, "first boot\r\n");
  EXPECT_EQ (reader.Line (), "first boot\n");

  // The index grows from 12 to 26 bytes, so a rewritten log can't be told by a shrinking index.
  // The reader has to notice that the earlier text changed and print from the start again.
  Replace (file.path, "second\r\nBIOS done\r\nlater\r\n");
  EXPECT_EQ (reader.Line (), "second\n");
  EXPECT_EQ (reader.Line (), "BIOS done\n");
  // The last read after the awaited message still shows what came with it.
  EXPECT_EQ (reader.Line (), "later\n");
  EXPECT_EQ (reader.Line (), "");
  EXPECT_EQ (reader.Wait (), 0);
}

// As a careless live view rewrites it: truncated and written again in
// place, over and over, so that reads come out short now and then.
TEST (BmcLogReaderFollow, ReadsAgainADumpCutShortAsItWasRead)
{
  const TempDump             file ("follow-in-place");
  const std::string          text = "one\r\ntwo\r\n";
  // The data area is full size although the text is 10 bytes: a rewrite of some 4 MiB takes long
  // enough for polls to land in the middle of it.
  const std::vector<uint8_t> dump =
      Dump (kPresent, static_cast<uint32_t> (text.size ()), text, kCapacity);
  WriteFile (file.path, dump);
  FollowingReader reader (file.path, "", file.path + ".err");
  EXPECT_EQ (reader.Line (), "one\n");
  EXPECT_EQ (reader.Line (), "two\n");

  // Every rewrite carries the same bytes, so a read that comes out short must neither end the
  // reader nor make it print the two messages again.
  for (int i = 0; i < 200; ++i) {
    WriteFile (file.path, dump);
  }

  reader.Stop ();
  EXPECT_EQ (reader.Line (), "");
  // The reader's error output is added to a failure, as it says which read went wrong.
  EXPECT_EQ (reader.Wait (), 0) << Slurp (file.path + ".err");
}

struct FifoCase : support::Case {
  bool        written; // a writer came and went before the stop
  int         signal;
  int         exitCode;
  // Text that must occur in the error output; "" matches anything and so demands nothing.
  std::string err;
};

class FollowFifo : public testing::TestWithParam<FifoCase> {};

// A FIFO holds the reader's open until a writer comes: a stop there ends
// it at once, with the status of the last dump read, or 3 and a word when
// none was.
TEST_P (FollowFifo, AStopWhileWaitingForAWriterEndsItCleanly)
{
  const FifoCase c = GetParam ();
  const TempDump file (c.name);
  // `mkfifo` fails if the path already exists, so nothing may have been left there under this
  // name.
  ASSERT_EQ (mkfifo (file.path.c_str (), 0600), 0);
  FollowingReader reader (file.path, "", file.path + ".err");
  if (c.written) {
    const int fd = open (file.path.c_str (), O_WRONLY); // waits for the reader
    ASSERT_GE (fd, 0);
    const std::string          text = "via fifo\r\n";
    const std::vector<uint8_t> dump =
        Dump (kPresent, static_cast<uint32_t> (text.size ()), text, 64);
    // The whole dump is far below what a pipe holds, so a single write takes it all. The `close`
    // after it is what marks the end of the dump for the reader.
    ASSERT_EQ (write (fd, dump.data (), dump.size ()), static_cast<ssize_t> (dump.size ()));
    close (fd);
    EXPECT_EQ (reader.Line (), "via fifo\n");
  }
  // 300 ms is about 30 polling intervals. In the row without a writer it also gives the child time
  // to start and reach its first open.
  usleep (300000); // back in an open that waits for a writer

  reader.Stop (c.signal);
  EXPECT_EQ (reader.Line (), "");
  EXPECT_EQ (reader.Wait (), c.exitCode);
  const std::string err = Slurp (file.path + ".err");
  EXPECT_THAT (err, testing::HasSubstr (c.err));
  // The signal interrupts the blocked open, and that must be handled as a stop, not reported as a
  // failure of the file.
  EXPECT_THAT (err, testing::Not (testing::HasSubstr ("Interrupted system call")));
}

// The two rows cover both stop signals and both outcomes: nothing read gives 3 and a message, one
// dump read gives 0.
INSTANTIATE_TEST_SUITE_P (Stops, FollowFifo,
                          testing::Values (FifoCase{"NeverWritten", false, SIGTERM, 3,
                                                    "stopped before any dump"},
                                           FifoCase{"WrittenOnce", true, SIGINT, 0, ""}),
                          support::CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
