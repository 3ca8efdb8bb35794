// Boards for the platform data libraries: a hand-off from the earlier boot
// phase in which each HOB can be exact, longer, shorter, doubled or absent,
// the UART transcript of a boot, and the image's copies of the data.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tests/Support/Rig.h"
#include "Tests/Support/Cases.h"

#include <Library/DebugLib.h>

#include <cstring>
#include <ostream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace platformbench {

using support::Case;
using support::CaseName;

// Source files as their assertion lines name them.
inline const std::string kHostDataLib    = "ZintraHostDataLibDxe.cpp";
inline const std::string kSystemInfoLib  = "SystemInfoLibDxe.cpp";
inline const std::string kHostPointerLib = "SysHostPointerLibGlobalVariable.cpp";
inline const std::string kSetupLib       = "DxeSetupLib.cpp";
inline const std::string kStartUp        = "AutoGen.c";

inline const std::string kBiosDoneEvent = "Bios Done Event Success\r\n";

// An assertion line as Transcript() shows it.
inline std::string AssertLine (const std::string &file, const std::string &expression)
{
  return "ASSERT [TolvaneDxe] " + file + ": " + expression + "\r\n";
}

// The report of a failed status check, `status` as %r prints it.
inline std::string EfiReport (const std::string &status)
{
  return "\r\nASSERT_EFI_ERROR (Status = " + status + ")\r\n";
}

inline std::string ReturnReport (const std::string &status)
{
  return "\r\nASSERT_RETURN_ERROR (Status = " + status + ")\r\n";
}

inline std::string StatusAssert (const std::string &file)
{
  return AssertLine (file, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
}

// A failed status check on the UARTs: its report, then its assertion.
inline std::string EfiCheck (const std::string &status, const std::string &file)
{
  return EfiReport (status) + StatusAssert (file);
}

inline std::string ReturnCheck (const std::string &status, const std::string &file)
{
  return ReturnReport (status) + StatusAssert (file);
}

// Line numbers and build paths say nothing about behaviour and move with
// every edit: an assertion line keeps only its file's name.
inline std::string WithoutPlaces (const std::string &text)
{
  static const std::regex place (
      "ASSERT \\[TolvaneDxe\\] (?:[^\r\n(]*/)?([^/\r\n(]+)\\([0-9]+\\): ");
  return std::regex_replace (text, place, "ASSERT [TolvaneDxe] $1: ");
}

// The normal hand-off: every platform HOB, the system-info interface
// installed before the load; errors and information on the UARTs.
struct NormalBoard : host::Machine {
  explicit NormalBoard (host::ImageKind kind = host::ImageKind::Firmware) : host::Machine (kind)
  {
    server.SetCmosPrintLevel (DEBUG_ERROR | DEBUG_INFO);
  }
};

// How the earlier boot phase left one HOB.
enum class Shape {
  Exact,      // as much data as its slice takes
  Longer,     // 64 bytes more
  Shorter,    // half its slice, in whole 8-byte units so no padding follows
  FirstOfTwo, // a decoy of the same name comes later in the list
  Missing,
};

inline std::function<Shape (size_t)> All (Shape shape)
{
  return [shape] (size_t) { return shape; };
}

// A hand-off in which part or row i has shape (i).
struct ShapeCase : Case {
  std::function<Shape (size_t)> shape;
};

inline size_t ShortSize (size_t size)
{
  return (size / 2) & ~size_t{7};
}

// What a slice of `size` holds once copied from a HOB of that shape: the
// HOB's bytes, and zeros where it had none (fresh pages and the module's
// area both start zero).
inline std::vector<uint8_t> ExpectedSlice (uint8_t seed, size_t size, Shape shape)
{
  switch (shape) {
  case Shape::Missing:
    return std::vector<uint8_t> (size, 0);
  case Shape::Shorter: {
    std::vector<uint8_t> bytes = fw::Pattern (seed, ShortSize (size));
    bytes.resize (size, 0);
    return bytes;
  }
  default:
    return fw::Pattern (seed, size);
  }
}

// The hand-off, built HOB by HOB; the system-info interface is installed
// before the load unless the test leaves it for later.
struct HandOff {
  std::function<Shape (size_t)> hostData            = All (Shape::Exact);
  unsigned                      staticPointerTables = 1;
  std::function<Shape (size_t)> setup               = All (Shape::Exact);
  bool                          systemInfo          = true;
};

class Board : public support::Rig {
public:
  explicit Board (const HandOff &handOff, UINT32 printLevel = DEBUG_ERROR | DEBUG_INFO)
      : support::Rig (host::MachineOptions{.platformData = false})
  {
    m.server.SetCmosPrintLevel (printLevel);
    AddShaped (fw::kHostDataParts, fw::HostDataSeed, handOff.hostData);
    for (unsigned i = 0; i < handOff.staticPointerTables; ++i) {
      staticPointerHobs.push_back (count_);
      Add (fw::kStaticPointerTableHobGuid,
           fw::Pattern (static_cast<uint8_t> (fw::kStaticPointerTableSeed + i),
                        fw::kStaticPointerTableSize));
    }
    AddShaped (fw::kSetupRows, fw::SetupSeed, handOff.setup);
    if (handOff.systemInfo) {
      m.systemInfo.Install (m.firmware);
    }
  }

  // Positions of the static pointer table HOBs in the list.
  std::vector<size_t> staticPointerHobs;

private:
  void Add (const EFI_GUID &name, const std::vector<uint8_t> &data)
  {
    m.hobs.Guid (name, data);
    ++count_;
  }

  template <class Parts>
  void AddShaped (const Parts                         &parts, uint8_t (*seed) (size_t),
                  const std::function<Shape (size_t)> &shape)
  {
    for (size_t i = 0; i < parts.size (); ++i) {
      const size_t size = parts[i].size;
      switch (shape (i)) {
      case Shape::Missing:
        break;
      case Shape::Longer:
        Add (parts[i].hob, fw::Pattern (seed (i), size + 64));
        break;
      case Shape::Shorter:
        Add (parts[i].hob, fw::Pattern (seed (i), ShortSize (size)));
        break;
      default:
        Add (parts[i].hob, fw::Pattern (seed (i), size));
        break;
      }
    }
    for (size_t i = 0; i < parts.size (); ++i) {
      if (shape (i) == Shape::FirstOfTwo) {
        Add (parts[i].hob, fw::Pattern (static_cast<uint8_t> (~seed (i)), parts[i].size));
      }
    }
  }

  size_t count_ = 0;
};

// COM1 as the board's terminal shows it, assertion places dropped.
inline std::string Transcript (host::Machine &m)
{
  return WithoutPlaces (m.Com1 ());
}

inline std::vector<uint8_t> Bytes (const void *start, size_t offset, size_t size)
{
  const auto *p = static_cast<const uint8_t *> (start) + offset;
  return {p, p + size};
}

inline void *HostData (host::Machine &m)
{
  return m.LoadedImage ().Global<void *> ("mZintraHostData");
}

inline uint8_t *SetupArea (host::Machine &m)
{
  return &m.LoadedImage ().Global<uint8_t> ("mSetupDataArea");
}

inline void **SetupSlots (host::Machine &m)
{
  return &m.LoadedImage ().Global<void *> ("mSetupDataPointers");
}

using fw::kHostDataBlockSize;
constexpr size_t kHostDataUsed = fw::kHostDataSize; // the three slices

// The block's three slices against what each HOB's shape leaves there, and
// the rest of its pages as allocated.
inline void ExpectHostDataBlock (const void *block, const std::function<Shape (size_t)> &shape)
{
  ASSERT_NE (block, nullptr);
  for (size_t i = 0; i < fw::kHostDataParts.size (); ++i) {
    const fw::HostDataPart &part = fw::kHostDataParts[i];
    EXPECT_EQ (Bytes (block, part.offset, part.size),
               ExpectedSlice (fw::HostDataSeed (i), part.size, shape (i)))
        << "part " << i + 1;
  }
  EXPECT_EQ (Bytes (block, kHostDataUsed, kHostDataBlockSize - kHostDataUsed),
             std::vector<uint8_t> (kHostDataBlockSize - kHostDataUsed, 0))
      << "nothing lands past the third slice";
}

// Every slot at its row's offset, and the row's bytes as its HOB left them.
inline void ExpectSetupCache (host::Machine &m, const std::function<Shape (size_t)> &shape)
{
  uint8_t *const area  = SetupArea (m);
  void **const   slots = SetupSlots (m);
  for (size_t row = 0; row < fw::kSetupRows.size (); ++row) {
    const fw::SetupRow &r = fw::kSetupRows[row];
    EXPECT_EQ (static_cast<uint8_t *> (slots[row]) - area, static_cast<ptrdiff_t> (r.offset))
        << "slot " << row;
    EXPECT_EQ (Bytes (area, r.offset, r.size),
               ExpectedSlice (fw::SetupSeed (row), r.size, shape (row)))
        << "row " << row;
  }
  EXPECT_EQ (slots[fw::kSetupRows.size ()], nullptr) << "the terminating row's slot";
}

// A function of the loaded image, by its C name.
template <class F> F *Function (host::Machine &m, const char *name)
{
  return m.LoadedImage ().Function<F> (name);
}

using EfiStep    = EFI_STATUS       EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
using ReturnStep = RETURN_STATUS EFIAPI (VOID);
using Check      = VOID               EFIAPI (VOID);

} // namespace platformbench
