// The setup data cache: the eleven configuration sets copied from their
// HOBs into the module's own area, back to back, one slot each.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataRig.h"

extern "C" {
#include <Library/SetupLib.h>
}

#include <string>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace platformbench;

TEST (SetupCache, EverySetLiesAtItsOffsetAndHoldsItsHob)
{
  NormalBoard m;

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  const auto *table = &m.LoadedImage ().Global<const SETUP_DATA_TABLE_ENTRY> ("mSetupDataTable");
  for (size_t row = 0; row < fw::kSetupRows.size (); ++row) {
    const fw::SetupRow &r = fw::kSetupRows[row];
    ASSERT_NE (table[row].Guid, nullptr) << "row " << row;
    EXPECT_TRUE (fw::SameGuid (*table[row].Guid, r.hob)) << "row " << row;
    EXPECT_EQ (table[row].Size, r.size) << "row " << row;
    EXPECT_EQ (std::u16string (reinterpret_cast<const char16_t *> (table[row].Name)), r.name);
  }
  EXPECT_EQ (table[fw::kSetupRows.size ()].Guid, nullptr) << "the terminating row";

  ExpectSetupCache (m, All (Shape::Exact));
  uint8_t *const      area  = SetupArea (m);
  void **const        slots = SetupSlots (m);
  const fw::SetupRow &last  = fw::kSetupRows.back ();
  EXPECT_EQ (static_cast<uint8_t *> (slots[fw::kSetupRows.size () - 1]) + last.size - area,
             static_cast<ptrdiff_t> (fw::kSetupAreaSize))
      << "the last set ends the area";
  EXPECT_EQ (Transcript (m), kBiosDoneEvent);
}

class SetupShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P (SetupShapes, EachSetTakesAtMostItsSizeFromTheFirstHobOfItsNameAndMissingOnesStayZero)
{
  const auto shape = GetParam ().shape;
  Board      b ({.setup = shape});
  // The area starts zero at load anyway; stale bytes show that the step
  // itself leaves zeros wherever a HOB gave none.
  b.m.beforeEntry = [] (host::Image &image) {
    std::memset (&image.Global<uint8_t> ("mSetupDataArea"), 0xA5, fw::kSetupAreaSize);
  };

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  ExpectSetupCache (b.m, shape);
  std::string assertions;
  size_t      missing = 0;
  for (size_t row = 0; row < fw::kSetupRows.size (); ++row) {
    if (shape (row) == Shape::Missing) {
      assertions += AssertLine (kSetupLib, "HobData != ((void *) 0)");
      ++missing;
    }
  }
  EXPECT_EQ (Transcript (b.m), assertions + kBiosDoneEvent) << "the step itself succeeds";
  EXPECT_EQ (b.m.breakpoints.size (), missing);
}

INSTANTIATE_TEST_SUITE_P (HandOffs, SetupShapes,
                          testing::Values (ShapeCase{{"NoHobs"}, All (Shape::Missing)},
                                           ShapeCase{{"Longer"}, All (Shape::Longer)},
                                           ShapeCase{{"FirstOfTwo"}, All (Shape::FirstOfTwo)},
                                           ShapeCase{{"Shorter"}, All (Shape::Shorter)},
                                           // A long set must not spill into a missing neighbour.
                                           ShapeCase{{"LongerNextToMissing"},
                                                     [] (size_t row) {
                                                       return row % 2 ? Shape::Missing
                                                                      : Shape::Longer;
                                                     }}),
                          CaseName ());

} // namespace TOLVANE_TEST_UNIT
} // namespace
