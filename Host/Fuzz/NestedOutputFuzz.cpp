// A message, or an assertion, printed from inside another message: injected
// at a fuzzed bus access of a fuzzed message, as a notify function or an
// interrupted debugger would.
//
// Both UARTs receive the same bytes in the same order, and those bytes are
// the outer message's and the nested one's, each whole and in its own
// order: nothing is lost, nothing doubled. The BMC log keeps to its data
// area and write index throughout (the watch).
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include <vector>

using namespace fuzz;

namespace {

// Whether got is outer and nested merged, each kept in order.
bool Interleaves (const std::string &got, const std::string &outer, const std::string &nested)
{
  if (got.size () != outer.size () + nested.size ()) {
    return false;
  }
  // can[j]: got's first i + j bytes merge outer's first i and nested's first j.
  std::vector<char> can (nested.size () + 1, 0);
  for (size_t i = 0; i <= outer.size (); ++i) {
    for (size_t j = 0; j <= nested.size (); ++j) {
      if (i == 0 && j == 0) {
        can[0] = 1;
        continue;
      }
      const char k          = got[i + j - 1];
      const bool fromOuter  = i > 0 && can[j] && outer[i - 1] == k;
      const bool fromNested = j > 0 && can[j - 1] && nested[j - 1] == k;
      can[j]                = fromOuter || fromNested;
    }
  }
  return can[nested.size ()] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  FuzzMachine        m (true);
  m.server.SetCmosPrintLevel (0xFFFFFFFF);
  Check (m.Boot () == EFI_SUCCESS, "the boot finishes");
  if (in.ConsumeBool ()) {
    m.server.ConfigureBmcPath ();
  }
  m.SignalAfterConsole ();

  host::Image &image  = m.LoadedImage ();
  auto *const  print  = image.Function<decltype (DebugPrint)> ("DebugPrint");
  auto *const  assert = image.Function<decltype (DebugAssert)> ("DebugAssert");

  // What the nested output shows on its own, printed once outside any
  // message: the reference it must keep when nested.
  const bool        asAssertion = in.ConsumeIntegralInRange (0, 3) == 0;
  const std::string nested      = MessageText (in);
  const UINTN       line        = in.ConsumeIntegralInRange (1, 99999);
  auto              emit        = [&] {
    if (asAssertion) {
      assert ("Nested.c", line, nested.c_str ());
    } else {
      print (DEBUG_ERROR, "%a", nested.c_str ());
    }
  };
  size_t was = m.Com1 ().size ();
  Check (m.Run (emit), "the nested output ends on its own");
  const std::string alone = m.Com1 ().substr (was);

  const std::string outer = MessageText (in);
  const UINTN       level = in.ConsumeBool () ? DEBUG_ERROR : DEBUG_INFO;
  const uint64_t    at    = in.ConsumeIntegralInRange<uint64_t> (0, 4 * 255 + 64);
  uint64_t          seen  = 0;
  bool              done  = false;
  m.watch.also            = [&] (const model::Access &) {
    if (!done && seen++ == at) {
      done = true;
      emit ();
    }
  };
  was               = m.Com1 ().size ();
  const size_t was2 = m.Com2 ().size ();
  m.watch.Print (level, outer);
  m.watch.also = nullptr;

  const std::string got = m.Com1 ().substr (was);
  Check (got == m.Com2 ().substr (was2), "both UARTs receive the same bytes in the same order");
  const std::string shown = outer.substr (0, 255);
  Check (done ? Interleaves (got, shown, alone) : got == shown,
         "the UARTs show both outputs whole, nothing lost or doubled", [&] {
           return std::to_string (got.size ()) + " bytes for " + std::to_string (shown.size ()) +
                  " + " + std::to_string (alone.size ());
         });
  return 0;
}
