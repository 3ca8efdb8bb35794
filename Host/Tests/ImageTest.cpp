// The firmware image EDK II's build produced: what a DXE dispatcher checks
// before it loads a driver.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tests/Support/Cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace TOLVANE_TEST_UNIT {

// Checks the PE headers of every firmware build named in the configured list. Builds splits the
// list into target and tool chain, the test turns each pair into a path, and ReadFile and Parse
// reduce the image there to the few fields compared. The list is read while the tests are being
// registered, before any of them runs.
struct PeHeader {
  uint16_t machine;
  uint16_t optionalMagic;
  uint16_t subsystem;
  uint32_t entryPoint;
};

std::vector<uint8_t> ReadFile (const std::filesystem::path &path)
{
  std::ifstream in (path, std::ios::binary);
  return {std::istreambuf_iterator<char> (in), {}};
}

// Copies with memcpy because header offsets need not be aligned for T. A read that would pass the
// end gives zero, so a truncated or empty image fails the expectations in Parse instead of reading
// out of bounds.
template <class T> T At (const std::vector<uint8_t> &bytes, size_t offset)
{
  T value{};
  if (offset + sizeof value <= bytes.size ()) {
    std::memcpy (&value, &bytes[offset], sizeof value);
  }
  return value;
}

PeHeader Parse (const std::vector<uint8_t> &image)
{
  EXPECT_EQ (At<uint16_t> (image, 0), 0x5A4D) << "no MZ header";
  const uint32_t pe = At<uint32_t> (image, 0x3C);
  EXPECT_EQ (At<uint32_t> (image, pe), 0x00004550u) << "no PE signature";
  // Skips the 4-byte signature and the 20-byte COFF header: with pe at 0x80 the optional header
  // starts at 0x98 and its subsystem field is at 0xDC.
  const size_t optional = pe + 4 + 20;
  return {At<uint16_t> (image, pe + 4), At<uint16_t> (image, optional),
          At<uint16_t> (image, optional + 68), At<uint32_t> (image, optional + 16)};
}

struct Build : support::Case {
  std::string target;
  std::string toolChain;
};

class FirmwareImage : public testing::TestWithParam<Build> {};

TEST_P (FirmwareImage, IsAPe32PlusBootServiceDriverForX64)
{
  const Build          &build = GetParam ();
  std::filesystem::path dir   = TOLVANE_FIRMWARE_BUILD_DIR; // .../DEBUG_GCC5/X64
  // Two steps up leave the directory that holds all builds. The macro must not end in a slash,
  // which would use up one step.
  dir = dir.parent_path ().parent_path () / (build.target + "_" + build.toolChain) / "X64";
  const auto path = dir / "TolvaneDxe.efi";
  ASSERT_TRUE (std::filesystem::exists (path))
      << path << ": run tools/build/build-firmware.sh " << build.target << " " << build.toolChain;

  const auto     image  = ReadFile (path);
  const PeHeader header = Parse (image);

  EXPECT_EQ (header.machine, 0x8664) << "machine is not x64";
  EXPECT_EQ (header.optionalMagic, 0x020B) << "not PE32+";
  EXPECT_EQ (header.subsystem, 11) << "not an EFI boot service driver";
  EXPECT_NE (header.entryPoint, 0u);
  RecordProperty ("ImageBytes", std::to_string (image.size ()));
}

// The builds tools/lib/paths.sh names (TARGET_TOOLCHAIN, comma-separated).
std::vector<Build> Builds ()
{
  // Static, so the strings behind the c_str() pointers handed to each Build outlive this call.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> found;
    std::stringstream        list (TOLVANE_FIRMWARE_BUILDS);
    for (std::string name; std::getline (list, name, ',');) {
      found.push_back (name);
    }
    return found;
  }();
  std::vector<Build> builds;
  for (const std::string &name : names) {
    // Splits at the first underscore: DEBUG_GCC5 gives DEBUG and GCC5. Each name needs one;
    // without it both halves are the whole name.
    const size_t split = name.find ('_');
    builds.push_back ({{name.c_str ()}, name.substr (0, split), name.substr (split + 1)});
  }
  return builds;
}

INSTANTIATE_TEST_SUITE_P (Builds, FirmwareImage, testing::ValuesIn (Builds ()),
                          support::CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
