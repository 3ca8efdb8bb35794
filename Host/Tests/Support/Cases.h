// Rows of parameterised tests: a row carries a name, which names its test
// case and is what GoogleTest prints for it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>

namespace support {

// The base of every row: `struct FillCase : support::Case { ... }`, written
// {"Name", fields...}. The name is a valid test name: letters, digits, _.
struct Case {
  const char *name;
};

template <class Row>
concept NamedRow = std::derived_from<Row, Case>;

// Found by argument-dependent lookup for every row type derived from Case.
template <NamedRow Row> void PrintTo (const Row &row, std::ostream *os)
{
  *os << row.name;
}

// Names each case after its row, or after the number that is its
// parameter; a combined parameter (testing::Combine of rows) joins its rows'
// names.
struct CaseName {
  template <class Param> std::string operator() (const testing::TestParamInfo<Param> &info) const
  {
    if constexpr (NamedRow<Param>) {
      return info.param.name;
    } else if constexpr (requires { std::tuple_size<Param>::value; }) {
      return std::apply (
          [] (const NamedRow auto &...rows) { return (std::string (rows.name) + ...); },
          info.param);
    } else {
      static_assert (std::is_integral_v<Param> && !std::is_same_v<Param, bool>,
                     "a parameter is a row derived from support::Case, rows combined, or a number");
      return std::to_string (info.param);
    }
  }
};

} // namespace support
