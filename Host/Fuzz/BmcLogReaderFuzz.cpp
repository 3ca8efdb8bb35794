// The BMC-side reader on any byte string taken as a dump of the log window:
// every byte it shows is a data byte unscrambled, it never shows more than
// the write index covers or the dump holds, and it says what it left out.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "BmcLog/BmcLog.h"

#include <cstdio>
#include <cstdlib>

namespace {

void Check (bool holds, const char *what)
{
  if (!holds) {
    std::fprintf (stderr, "invariant broken: %s\n", what);
    std::abort ();
  }
}

uint32_t Le32 (const uint8_t *p)
{
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  // The first byte picks the mask, the rest is the dump.
  const uint8_t                  mask = size > 0 ? data[0] : bmclog::kDefaultMask;
  const std::span<const uint8_t> dump (size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);

  const bmclog::Decoded d = bmclog::DecodeBmcLog (dump, mask);

  if (dump.size () < BMC_LOG_DATA_OFFSET) {
    Check (d.status == bmclog::Status::ShortDump && d.text.empty (), "a short dump shows nothing");
    return 0;
  }
  if (Le32 (dump.data () + BMC_LOG_PRESENCE_OFFSET) == BMC_LOG_ABSENT) {
    Check (d.status == bmclog::Status::NoWindow && d.text.empty (), "no window shows nothing");
    return 0;
  }
  Check (d.status == bmclog::Status::Ok, "a window with a presence word decodes");
  const uint32_t index = Le32 (dump.data () + BMC_LOG_INDEX_OFFSET);
  Check (d.writeIndex == index, "the index is reported as found");
  Check (d.indexOverCapacity == (index > bmclog::kCapacity), "an index over capacity is flagged");
  const size_t used = std::min<size_t> (index, bmclog::kCapacity);
  Check (d.full == (used == bmclog::kCapacity), "a full log is flagged");
  Check (d.text.size () + d.missing == used, "shown and missing bytes make up the index");
  Check (d.text.size () <= dump.size () - BMC_LOG_DATA_OFFSET, "nothing shown past the dump");
  for (size_t i = 0; i < d.text.size (); ++i) {
    Check (static_cast<uint8_t> (d.text[i]) == (dump[BMC_LOG_DATA_OFFSET + i] ^ mask),
           "every byte shown is its data byte unscrambled");
  }
  return 0;
}
