// A whole boot on a HOB list made from the fuzzer's bytes, then the
// after-console signal and a few messages.
//
// The list is a well-formed part (HOBs of any type and honest length, GUID
// HOBs named from the module's own GUIDs with any amount of data, GUID HOBs
// too short for their name), then possibly a HOB the walk cannot step over
// followed by junk; now and then it lacks its hand-off HOB, or there is no
// list at all. Whatever the junk, the boot publishes exactly what the
// well-formed part holds: the first HOB of each name, as much of its data as
// its slot takes, zeros for the rest; the level from the first level HOB
// that holds one, else CMOS. Both UARTs receive the same bytes.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include "Firmware/PlatformData.h"

#include <cstring>
#include <optional>
#include <vector>

using namespace fuzz;

namespace {

struct Name {
  EFI_GUID guid;
  size_t   size; // what its reader takes
};

std::vector<Name> ModuleNames ()
{
  std::vector<Name> names;
  for (const fw::HostDataPart &part : fw::kHostDataParts) {
    names.push_back ({part.hob, part.size});
  }
  names.push_back ({fw::kStaticPointerTableHobGuid, fw::kStaticPointerTableSize});
  for (const fw::SetupRow &row : fw::kSetupRows) {
    names.push_back ({row.hob, row.size});
  }
  names.push_back ({kGenericVariableGuid, sizeof (UINT32)});
  names.push_back ({{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}}, 16}); // nobody's
  return names;
}

const std::vector<Name> kNames = ModuleNames ();

// A GUID HOB of the well-formed part that a lookup may find.
struct Entry {
  EFI_GUID             name;
  std::vector<uint8_t> data;  // as many bytes as its length says
  size_t               index; // among the HOBs after the hand-off HOB
};

std::vector<uint8_t> Data (FuzzedDataProvider &in, size_t wanted)
{
  size_t size = 0;
  switch (in.ConsumeIntegralInRange (0, 3)) {
  case 0:
    size = wanted;
    break;
  case 1:
    size = wanted + in.ConsumeIntegralInRange<size_t> (1, 64);
    break;
  case 2:
    size = in.ConsumeIntegralInRange<size_t> (0, wanted);
    break;
  default:
    size = in.ConsumeIntegralInRange<size_t> (0, 8);
    break;
  }
  if (size <= 8) {
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t> (size);
    bytes.resize (size, 0);
    return bytes;
  }
  return fw::Pattern (in.ConsumeIntegral<uint8_t> (), size);
}

std::vector<uint8_t> Bytes (const void *p, size_t size)
{
  const auto *b = static_cast<const uint8_t *> (p);
  return {b, b + size};
}

const Entry *First (const std::vector<Entry> &entries, const EFI_GUID &name, size_t minData = 0)
{
  for (const Entry &e : entries) {
    if (fw::SameGuid (e.name, name) && e.data.size () >= minData) {
      return &e;
    }
  }
  return nullptr;
}

// A slot filled from the first HOB of its name: its bytes, then zeros.
std::vector<uint8_t> Expected (const Entry *e, size_t size)
{
  std::vector<uint8_t> bytes (size, 0);
  if (e != nullptr) {
    std::copy_n (e->data.begin (), std::min (size, e->data.size ()), bytes.begin ());
  }
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  // Now and then the image built with assertions off: the same walk, and
  // no assertion stops it. Told by the first byte, not consumed, so that
  // every input reads as it did before the choice was added.
  const bool     assertionsOff = size > 0 && (data[0] & 7) == 5;
  FuzzMachine    m (false, {},
                 assertionsOff ? host::ImageKind::AssertionsOff : host::ImageKind::Firmware);
  const uint32_t cmosLevel = in.ConsumeIntegral<uint32_t> ();
  m.server.SetCmosPrintLevel (cmosLevel);

  // Rarely a list without its hand-off HOB (one that states no end), or no
  // list at all.
  const unsigned listKind = in.ConsumeIntegralInRange (0, 15);
  const bool     handoff  = listKind != 1;
  const bool     noList   = listKind == 0;
  if (!handoff) {
    m.hobs.WithoutHandoff ();
  }

  std::vector<Entry> entries;
  size_t             count = 0;
  const size_t       hobs  = in.ConsumeIntegralInRange<size_t> (0, 24);
  for (size_t i = 0; i < hobs; ++i, ++count) {
    const Name &name = kNames[in.ConsumeIntegralInRange<size_t> (0, kNames.size () - 1)];
    switch (in.ConsumeIntegralInRange (0, 3)) {
    case 0:
    case 1: { // a GUID HOB of honest length, as the boot phase builds them or not
      std::vector<uint8_t> body = Data (in, name.size);
      const size_t length = std::min<size_t> (sizeof (EFI_HOB_GUID_TYPE) + body.size (), 0xFFF8);
      body.resize (length - sizeof (EFI_HOB_GUID_TYPE));
      std::vector<uint8_t> raw (sizeof (EFI_GUID) + body.size ());
      std::memcpy (raw.data (), &name.guid, sizeof (EFI_GUID));
      std::copy (body.begin (), body.end (), raw.begin () + sizeof (EFI_GUID));
      m.hobs.Raw (EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t> (length), raw);
      entries.push_back ({name.guid, body, count});
      break;
    }
    case 2: { // too short for its name: the part of a name that fits
      const auto           length = in.ConsumeIntegralInRange<uint16_t> (8, 23);
      std::vector<uint8_t> body (reinterpret_cast<const uint8_t *> (&name.guid),
                                 reinterpret_cast<const uint8_t *> (&name.guid) + length - 8u);
      m.hobs.Raw (EFI_HOB_TYPE_GUID_EXTENSION, length, body);
      break;
    }
    default: { // another type, honest length, whatever it holds
      auto type = in.ConsumeIntegral<uint16_t> ();
      if (type == EFI_HOB_TYPE_GUID_EXTENSION || type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
        type = EFI_HOB_TYPE_MEMORY_POOL;
      }
      const auto length = in.ConsumeIntegralInRange<uint16_t> (8, 64);
      m.hobs.Raw (type, length, std::vector<uint8_t> (length - 8u, in.ConsumeIntegral<uint8_t> ()));
      break;
    }
    }
  }

  // What the walk cannot step over, and junk behind it that must not count.
  switch (in.ConsumeIntegralInRange (0, 3)) {
  case 1: // shorter than its header
  case 2: // an end-of-list HOB before the list's end
    if (in.ConsumeBool ()) {
      m.hobs.Raw (in.ConsumeIntegral<uint16_t> (), in.ConsumeIntegralInRange<uint16_t> (0, 7),
                  in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange (0, 32)));
    } else {
      m.hobs.End ();
    }
    for (size_t junk = in.ConsumeIntegralInRange (0, 4); junk > 0; --junk) {
      m.hobs.Raw (in.ConsumeIntegral<uint16_t> (), in.ConsumeIntegral<uint16_t> (),
                  in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange (0, 64)));
    }
    break;
  case 3: // reaching past the end the hand-off HOB states: only the end-of-list HOB follows
    if (!handoff) {
      break; // a list that states no end has no "past" to reach
    }
    // 24 bytes are there: from 25 it ends inside the end-of-list HOB's
    // header (less than a header left before the list's limit), from 33
    // beyond the limit.
    m.hobs.Raw (in.ConsumeIntegral<uint16_t> (), in.ConsumeIntegralInRange<uint16_t> (25, 0xFFFF),
                [&] {
                  std::vector<uint8_t> body = in.ConsumeBytes<uint8_t> (16);
                  body.resize (16, 0);
                  return body;
                }());
    break;
  default:
    break;
  }

  if (noList) {
    m.firmware.SetConfigurationTable ({m.firmware.DefaultConfigurationTable ()[1]});
    entries.clear (); // nothing to be found
  }

  const std::optional<EFI_STATUS> status = m.Boot ();
  Check (status == EFI_SUCCESS, "the boot finishes");
  host::Image &image = m.LoadedImage ();

  const bool allParts = First (entries, fw::kHostDataParts[0].hob) != nullptr &&
                        First (entries, fw::kHostDataParts[1].hob) != nullptr &&
                        First (entries, fw::kHostDataParts[2].hob) != nullptr;
  void *const block = image.Global<void *> ("mZintraHostData");
  Check ((block != nullptr) == allParts, "host data is published when all three parts are there");
  if (block != nullptr) {
    for (const fw::HostDataPart &part : fw::kHostDataParts) {
      Check (Bytes (static_cast<uint8_t *> (block) + part.offset, part.size) ==
                 Expected (First (entries, part.hob), part.size),
             "each host-data slice holds its first HOB's bytes");
    }
  }

  const Entry *table = First (entries, fw::kStaticPointerTableHobGuid);
  void *const  found = image.Global<void *> ("mStaticPointerTable");
  Check (found == (table ? m.hobs.HobAt (table->index) + sizeof (EFI_HOB_GUID_TYPE) : nullptr),
         "the static pointer table is the first table HOB's data");

  auto *const area  = &image.Global<uint8_t> ("mSetupDataArea");
  auto *const slots = &image.Global<void *> ("mSetupDataPointers");
  for (const fw::SetupRow &row : fw::kSetupRows) {
    Check (Bytes (area + row.offset, row.size) == Expected (First (entries, row.hob), row.size),
           "each setup set holds its first HOB's bytes");
  }
  for (size_t row = 0; row < fw::kSetupRows.size (); ++row) {
    Check (slots[row] == area + fw::kSetupRows[row].offset, "each setup slot points at its set");
  }

  const Entry   *levelHob = First (entries, kGenericVariableGuid, sizeof (UINT32));
  const uint32_t level    = image.Global<UINT32> ("mPrintLevel");
  uint32_t       expected = cmosLevel;
  if (levelHob != nullptr) {
    std::memcpy (&expected, levelHob->data.data (), sizeof expected);
  }
  Check (level == expected, "the level comes from the first level HOB that holds one, else CMOS");

  m.firmware.SetConsoleOutHandle (m.firmware.NewHandle ());
  m.SignalAfterConsole ();
  const size_t messages = in.ConsumeIntegralInRange (0, 3);
  for (size_t i = 0; i < messages; ++i) {
    const UINTN       messageLevel = MessageLevel (in);
    const std::string text         = MessageText (in);
    m.watch.Print (messageLevel, text);
  }
  Check (m.Com1 () == m.Com2 (), "both UARTs receive the same bytes");
  Check (!assertionsOff || m.breakpoints.empty (), "with assertions off nothing asserts");
  return 0;
}
