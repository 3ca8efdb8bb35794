// Parameterised tests show their rows by name: a row type that GoogleTest
// can only print as raw bytes (one not derived from support::Case) fails
// here, before its cases read as "N-byte object <...>" in every listing.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {
namespace TOLVANE_TEST_UNIT {

TEST (CaseNames, EveryParameterPrintsAsWhatItIs)
{
  const testing::UnitTest &all   = *testing::UnitTest::GetInstance ();
  size_t                   cases = 0;
  for (int s = 0; s < all.total_test_suite_count (); ++s) {
    const testing::TestSuite &suite = *all.GetTestSuite (s);
    for (int t = 0; t < suite.total_test_count (); ++t) {
      const testing::TestInfo &test = *suite.GetTestInfo (t);
      if (test.value_param () == nullptr) {
        continue;
      }
      ++cases;
      EXPECT_THAT (test.value_param (), testing::Not (testing::HasSubstr ("-byte object <")))
          << suite.name () << "." << test.name ();
    }
  }
  EXPECT_GT (cases, 0u) << "no parameterised test seen";
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
