// A boot whose services fail where the fuzzer says (an allocation, an
// install or the event at any of their first calls, a firmware revision
// without event groups, no system-info interface), then the debug and serial libraries' entry
// points that other modules call, in any order and with any arguments, NULL ones among them, and
// the debug library's tear-down step last. (A dead loop is left to the host suite: only the
// watchdog's timer ends it, milliseconds a run.)
//
// The entry point succeeds whatever failed, and no page is left allocated
// but a published host-data block; each entry point answers as the build
// settings (read from the image) and its contract say: BASE_LIST messages
// show as their VA_LIST twins, a cleared buffer holds the setting's byte
// and nothing past it changes, the property and level tests follow their
// masks, NULL arguments are refused, the tear-down step takes the debug
// mask protocol off the image handle.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include <Library/PlatformBootManagerHookLib.h>
#include <Library/SerialPortLib.h>

#include <cstring>
#include <tuple>
#include <vector>

using namespace fuzz;

namespace {

constexpr const char *kFailing[] = {"AllocatePages", "InstallProtocolInterface",
                                    "InstallMultipleProtocolInterfaces", "CreateEventEx"};

const EFI_GUID kDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

VOID EFIAPI Ignore (EFI_EVENT, VOID *)
{
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  FuzzMachine        m (true);
  m.server.SetCmosPrintLevel (in.ConsumeBool () ? 0xFFFFFFFF : DEBUG_ERROR);

  // One service fails at one of its first calls.
  const std::string failing = in.PickValueInArray (kFailing);
  const unsigned    at      = in.ConsumeIntegralInRange (1, 6);
  const EFI_STATUS  status  = in.ConsumeBool () ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
  unsigned          calls   = 0;
  if (failing == "CreateEventEx") {
    m.firmware.failNextCreateEventEx = status;
  } else {
    m.firmware.onCall = [&] (const std::string &name) {
      if (name == failing && ++calls == at) {
        (failing == "AllocatePages" ? m.firmware.failNextAllocatePages
                                    : m.firmware.failNextInstall) = status;
      }
    };
  }
  const bool oldRevision = in.ConsumeIntegralInRange (0, 7) == 0;
  if (oldRevision) {
    m.firmware.SetRevision ((1 << 16) | 10); // EFI 1.10
  }

  // Now and then no system-info interface: its producer did not run.
  const bool noSystemInfo = in.ConsumeIntegralInRange (0, 7) == 0;
  if (noSystemInfo) {
    for (const EFI_GUID &guid : m.firmware.ProtocolsOn (m.systemInfo.handle)) {
      m.firmware.Uninstall (m.systemInfo.handle, guid, m.firmware.Find (m.systemInfo.handle, guid));
    }
  }

  Check (m.Boot () == EFI_SUCCESS, "the entry point succeeds whatever failed");
  Check ((m.LoadedImage ().Global<void *> ("mSystemInfo") == nullptr) == noSystemInfo,
         "the system-info interface is kept exactly when it is there");
  m.firmware.onCall  = nullptr;
  host::Image &image = m.LoadedImage ();
  void *const  block = image.Global<void *> ("mZintraHostData");
  Check (m.firmware.pages.size () == (block != nullptr ? 1u : 0u),
         "no page is left allocated but a published host-data block");

  const uint8_t propertyMask =
      image.Global<const UINT8> ("_gPcd_FixedAtBuild_PcdDebugPropertyMask");
  const uint8_t clearValue =
      image.Global<const UINT8> ("_gPcd_FixedAtBuild_PcdDebugClearMemoryValue");
  const uint32_t fixedLevel =
      image.Global<const UINT32> ("_gPcd_FixedAtBuild_PcdFixedDebugPrintErrorLevel");
  auto *const mask = &image.Global<EFI_DEBUG_MASK_PROTOCOL> ("mDebugMaskProtocol");

  for (size_t op = in.ConsumeIntegralInRange (1, 8); op > 0; --op) {
    switch (in.ConsumeIntegralInRange (0, 9)) {
    case 0: { // a BASE_LIST message shows as its VA_LIST twin
      const std::string text   = MessageText (in);
      const UINTN       level  = MessageLevel (in);
      UINT64            args[] = {reinterpret_cast<uintptr_t> (text.c_str ())};
      const size_t      was    = m.Com1 ().size ();
      auto             *bprint = image.Function<decltype (DebugBPrint)> ("DebugBPrint");
      Check (m.Run ([&] { bprint (level, "%a", reinterpret_cast<BASE_LIST> (args)); }),
             "a BASE_LIST message ends");
      const std::string got  = m.Com1 ().substr (was);
      const size_t      twin = m.Com1 ().size ();
      m.watch.Print (level, text);
      Check (got == m.Com1 ().substr (twin), "a BASE_LIST message shows as its VA_LIST twin");
      break;
    }
    case 1: { // a cleared buffer holds the setting's byte, nothing past it changes
      const size_t         length = in.ConsumeIntegralInRange<size_t> (0, 64);
      std::vector<uint8_t> buffer (length + 8, 0x5A);
      auto                *clear = image.Function<decltype (DebugClearMemory)> ("DebugClearMemory");
      VOID                *result = nullptr;
      Check (m.Run ([&] { result = clear (buffer.data (), length); }), "a clear ends");
      Check (result == buffer.data (), "a clear returns its buffer");
      for (size_t i = 0; i < buffer.size (); ++i) {
        Check (buffer[i] == (i < length ? clearValue : 0x5A), "a clear fills exactly its buffer");
      }
      Check (m.Run ([&] { result = clear (nullptr, length); }) && result == nullptr,
             "a NULL buffer is not cleared");
      break;
    }
    case 2: { // the property tests follow the property mask
      struct Test {
        const char *name;
        uint8_t     bit;
      };
      constexpr Test kTests[] = {{"DebugAssertEnabled", DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED},
                                 {"DebugPrintEnabled", DEBUG_PROPERTY_DEBUG_PRINT_ENABLED},
                                 {"DebugCodeEnabled", DEBUG_PROPERTY_DEBUG_CODE_ENABLED},
                                 {"DebugClearMemoryEnabled", DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED}};
      for (const Test &t : kTests) {
        auto *test = image.Function<BOOLEAN EFIAPI (VOID)> (t.name);
        Check ((test () != FALSE) == ((propertyMask & t.bit) != 0), t.name);
      }
      break;
    }
    case 3: { // the level test follows the fixed level
      const auto level = in.ConsumeIntegral<uint64_t> ();
      auto *enabled = image.Function<decltype (DebugPrintLevelEnabled)> ("DebugPrintLevelEnabled");
      Check ((enabled (level) != FALSE) == ((level & fixedLevel) != 0), "DebugPrintLevelEnabled");
      break;
    }
    case 4: { // NULL arguments are refused
      Check (mask->GetDebugMask (mask, nullptr) == EFI_INVALID_PARAMETER,
             "GetDebugMask refuses a NULL level");
      auto        *print  = image.Function<decltype (DebugPrint)> ("DebugPrint");
      const size_t before = m.breakpoints.size ();
      Check (m.Run ([&] { print (DEBUG_ERROR, nullptr); }) && m.breakpoints.size () == before + 1,
             "a NULL format is refused, asserting");
      using Step                          = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
      auto                   *constructor = image.Function<Step> ("DebugPrintLevelConstructor");
      Check (constructor (m.firmware.ImageHandle (), nullptr) == EFI_INVALID_PARAMETER,
             "the level's set-up step refuses a NULL system table");
      { // a table without boot services: nothing to install the protocol with
        EFI_SYSTEM_TABLE bare = *m.firmware.SystemTable ();
        bare.BootServices     = nullptr;
        auto        &kept     = image.Global<EFI_SYSTEM_TABLE *> ("mDebugSystemTable");
        auto        &level    = image.Global<UINT32> ("mPrintLevel");
        auto        &settled  = image.Global<BOOLEAN> ("mPrintLevelSettled");
        const auto   was      = std::make_tuple (kept, level, settled);
        const size_t installs = m.firmware.CallCount ("InstallMultipleProtocolInterfaces");
        Check (constructor (m.firmware.ImageHandle (), &bare) == EFI_INVALID_PARAMETER &&
                   m.firmware.CallCount ("InstallMultipleProtocolInterfaces") == installs,
               "the level's set-up step installs nothing without boot services");
        std::tie (kept, level, settled) = was;
      }
      auto *write = image.Function<decltype (SerialPortWrite)> ("SerialPortWrite");
      UINTN sent  = 1;
      Check (m.Run ([&] { sent = write (nullptr, in.ConsumeIntegralInRange<UINTN> (0, 64)); }) &&
                 sent == 0,
             "SerialPortWrite refuses a NULL buffer");
      auto *create = image.Function<decltype (CreateAfterConsoleEvent)> ("CreateAfterConsoleEvent");
      EFI_STATUS   made   = EFI_SUCCESS;
      const size_t breaks = m.breakpoints.size ();
      Check (m.Run ([&] { made = create (TPL_CALLBACK, Ignore, nullptr, nullptr); }) &&
                 made == EFI_INVALID_PARAMETER && m.breakpoints.size () == breaks + 1,
             "CreateAfterConsoleEvent refuses a NULL event, asserting");
      break;
    }
    case 5: { // a second event: refused on an old revision, made otherwise
      auto *create = image.Function<decltype (CreateAfterConsoleEvent)> ("CreateAfterConsoleEvent");
      EFI_EVENT  event = nullptr;
      EFI_STATUS made  = EFI_SUCCESS;
      Check (m.Run ([&] { made = create (TPL_CALLBACK, Ignore, nullptr, &event); }),
             "an event is made");
      Check ((made == EFI_UNSUPPORTED) == oldRevision,
             "an event group needs a revision that has them");
      break;
    }
    case 6:
      m.SignalAfterConsole ();
      break;
    case 9: { // a "%c" of 0x100 puts a zero in the text: the consoles end it there
      const std::string before = MessageText (in).substr (0, 100);
      const std::string after  = MessageText (in).substr (0, 100);
      auto             *print  = image.Function<decltype (DebugPrint)> ("DebugPrint");
      const size_t      was    = m.Com1 ().size ();
      Check (m.Run ([&] { print (DEBUG_ERROR, "%a%c%a", before.c_str (), 0x100, after.c_str ()); }),
             "a message with a zero character ends");
      const std::string got  = m.Com1 ().substr (was);
      const size_t      twin = m.Com1 ().size ();
      m.watch.Print (DEBUG_ERROR, before);
      Check (got == m.Com1 ().substr (twin), "the consoles take a text up to its zero character",
             [&] { return "[" + got + "] [" + m.Com1 ().substr (twin) + "]"; });
      break;
    }
    case 7: { // on an application processor the BMC log takes nothing
      m.server.RunOnApplicationProcessor ();
      const uint32_t index = m.server.bmcMemory.WriteIndex ();
      m.watch.Print (DEBUG_ERROR, MessageText (in));
      Check (m.server.bmcMemory.WriteIndex () == index,
             "an application processor leaves the BMC log alone");
      m.board.msrs[model::Board::kMsrApicBase] |= model::Board::kApicBaseBspFlag;
      break;
    }
    default: {
      const auto value = in.ConsumeIntegral<uint64_t> ();
      UINTN      level = 0;
      Check (mask->SetDebugMask (mask, value) == EFI_SUCCESS &&
                 mask->GetDebugMask (mask, &level) == EFI_SUCCESS &&
                 level == static_cast<uint32_t> (value),
             "the mask protocol keeps the level's low half");
      break;
    }
    }
  }

  // The tear-down step: refused without a system table, then takes the
  // protocol off the image handle.
  using Step                         = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto                   *destructor = image.Function<Step> ("DebugPrintLevelDestructor");
  Check (destructor (m.firmware.ImageHandle (), nullptr) == EFI_INVALID_PARAMETER,
         "the tear-down step refuses a NULL system table");
  EFI_SYSTEM_TABLE bare = *m.firmware.SystemTable ();
  bare.BootServices     = nullptr;
  Check (destructor (m.firmware.ImageHandle (), &bare) == EFI_INVALID_PARAMETER,
         "the tear-down step refuses a table without boot services");
  const bool installed =
      m.firmware.Find (m.firmware.ImageHandle (), kDebugMaskProtocolGuid) != nullptr;
  const EFI_STATUS removed = destructor (m.firmware.ImageHandle (), m.firmware.SystemTable ());
  Check ((removed == EFI_SUCCESS) == installed, "the tear-down step removes what was installed");
  Check (m.firmware.Find (m.firmware.ImageHandle (), kDebugMaskProtocolGuid) == nullptr,
         "no debug mask protocol after the tear-down step");

  Check (m.Com1 () == m.Com2 (), "both UARTs receive the same bytes");
  return 0;
}
