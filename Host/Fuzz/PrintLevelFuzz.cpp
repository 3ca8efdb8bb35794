// The print level's sources in any combination, queried at any TPL: a level
// HOB of any size, the "EFIDebug" variable of any size and contents or a
// variable service that answers any status, CMOS bytes that change, the
// debug mask protocol, messages in between.
//
// Every answer equals what the level's rules give: a level HOB that holds a
// level settles it; otherwise, at TPL_CALLBACK or below, every status but
// EFI_NOT_AVAILABLE_YET settles it and a success takes the variable's low
// half; CMOS fills a zero level; above TPL_CALLBACK nothing is read. The
// TPL is the caller's again after every query, no service is called where a
// DXE core would refuse it, and a message reaches the UARTs exactly when its
// level passes.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include <Library/DebugPrintErrorLevelLib.h>

#include <cstring>
#include <optional>
#include <vector>

using namespace fuzz;

namespace {

constexpr EFI_TPL kTpls[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};

constexpr EFI_STATUS kStatuses[] = {EFI_NOT_AVAILABLE_YET, EFI_DEVICE_ERROR, EFI_NOT_FOUND,
                                    EFI_SECURITY_VIOLATION, EFI_SUCCESS};

const std::u16string kVariable = u"EFIDebug";

// The fallback word's mark that it holds a level.
constexpr uint64_t kFallbackValid = uint64_t{1} << 63;

// The rules, kept apart from the image.
struct Level {
  uint32_t value   = 0;
  bool     settled = false;

  void Query (host::Machine &m, EFI_TPL tpl, const std::vector<uint8_t> &cmos)
  {
    // Without boot services the TPL reads as high: nothing is looked up.
    if (settled || tpl > TPL_CALLBACK || m.firmware.SystemTable ()->BootServices == nullptr) {
      return;
    }
    if (m.firmware.SystemTable ()->RuntimeServices == nullptr) { // no variable yet: ask again
      if (value == 0) {
        std::memcpy (&value, cmos.data (), sizeof value);
      }
      return;
    }
    EFI_STATUS status = EFI_NOT_FOUND;
    uint64_t   data   = 0;
    auto       it     = m.firmware.variables.find ({kVariable, kGenericVariableGuid});
    if (m.firmware.getVariableStatus) {
      status = *m.firmware.getVariableStatus;
    } else if (it != m.firmware.variables.end ()) {
      status = it->second.data.size () > sizeof data ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
      if (!it->second.data.empty ()) {
        std::memcpy (&data, it->second.data.data (),
                     std::min (sizeof data, it->second.data.size ()));
      }
    }
    if (status != EFI_NOT_AVAILABLE_YET) {
      settled = true;
      if (status == EFI_SUCCESS) {
        value = static_cast<uint32_t> (data);
      }
    }
    if (value == 0) {
      std::memcpy (&value, cmos.data (), sizeof value);
    }
  }
};

std::vector<uint8_t> Cmos (FuzzedDataProvider &in, host::Machine &m)
{
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t> (4);
  bytes.resize (4, 0);
  for (size_t i = 0; i < 4; ++i) {
    m.server.cmos.bytes[0x7A + i] = bytes[i];
  }
  return bytes;
}

void SetVariable (FuzzedDataProvider &in, host::Machine &m)
{
  m.firmware.variables.erase ({kVariable, kGenericVariableGuid});
  m.firmware.getVariableStatus.reset ();
  switch (in.ConsumeIntegralInRange (0, 2)) {
  case 0:
    m.firmware.variables[{kVariable, kGenericVariableGuid}] = {
        0, in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange (0, 12))};
    break;
  case 1:
    m.firmware.getVariableStatus = in.PickValueInArray (kStatuses);
    break;
  default:
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider   in (data, size);
  FuzzMachine          m (false);
  std::vector<uint8_t> cmos = Cmos (in, m);
  SetVariable (in, m);

  Level expected;
  if (in.ConsumeBool ()) { // a level HOB of any size, first in the list
    const std::vector<uint8_t> level = in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange (0, 8));
    std::vector<uint8_t>       body (sizeof (EFI_GUID));
    std::memcpy (body.data (), &kGenericVariableGuid, sizeof (EFI_GUID));
    body.insert (body.end (), level.begin (), level.end ());
    m.hobs.Raw (EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t> (8 + body.size ()), body);
    if (level.size () >= sizeof (UINT32)) {
      std::memcpy (&expected.value, level.data (), sizeof (UINT32));
      expected.settled = true;
    }
  }
  fw::AddPlatformHobs (m.hobs);

  // The build's preset level and fallback word (patched into the image, as
  // a build sets them), and the system table: whole, without configuration
  // tables (no HOB list: the fallback word counts), or without runtime
  // services (no variable: CMOS fills a zero level, and the level stays
  // unsettled).
  const uint32_t preset =
      in.ConsumeIntegralInRange (0, 15) == 0 ? in.ConsumeIntegral<uint32_t> () : 0;
  const uint64_t fallback = in.ConsumeBool () ? kFallbackValid | in.ConsumeIntegral<uint32_t> ()
                                              : in.ConsumeIntegral<uint32_t> ();
  m.beforeEntry           = [&] (host::Image &image) {
    image.Global<UINT32> ("_gPcd_BinaryPatch_PcdDebugPrintErrorLevel") = preset;
    image.Global<UINT64> ("mFallbackPrintLevel")                       = fallback;
  };
  const unsigned table = in.ConsumeIntegralInRange (0, 7);
  if (table == 1) {
    m.firmware.SetConfigurationTable ({});
    expected = {};
    if ((fallback & kFallbackValid) != 0) {
      expected = {static_cast<uint32_t> (fallback), true};
    }
  } else if (table == 2) {
    m.firmware.SystemTable ()->RuntimeServices = nullptr;
  }
  if (preset != 0) {
    expected = {preset, true};
  }

  const EFI_TPL loadTpl = in.PickValueInArray (kTpls);
  m.firmware.tpl        = loadTpl;
  Check (m.Boot () == EFI_SUCCESS, "the boot finishes");
  expected.Query (m, loadTpl, cmos);

  host::Image &image = m.LoadedImage ();
  auto *const  getLevel =
      image.Function<decltype (GetDebugPrintErrorLevel)> ("GetDebugPrintErrorLevel");
  auto *const protocol = &image.Global<EFI_DEBUG_MASK_PROTOCOL> ("mDebugMaskProtocol");
  Check (image.Global<UINT32> ("mPrintLevel") == expected.value, "the level after the load",
         std::to_string (image.Global<UINT32> ("mPrintLevel")) + " " +
             std::to_string (expected.value));

  for (size_t op = in.ConsumeIntegralInRange (0, 8); op > 0; --op) {
    const EFI_TPL tpl = in.PickValueInArray (kTpls);
    m.firmware.tpl    = tpl;
    switch (in.ConsumeIntegralInRange (0, 7)) {
    case 6: { // a query while the boot services are gone: nothing is looked up
      EFI_BOOT_SERVICES *const services       = m.firmware.SystemTable ()->BootServices;
      m.firmware.SystemTable ()->BootServices = nullptr;
      UINT32 answer                           = 0;
      Check (m.Run ([&] { answer = getLevel (); }), "a query ends");
      expected.Query (m, tpl, cmos);
      m.firmware.SystemTable ()->BootServices = services;
      Check (answer == expected.value, "without boot services the level is not looked up");
      break;
    }
    case 7: { // a query before the set-up step kept the system table: the preset
      EFI_SYSTEM_TABLE      *&kept = image.Global<EFI_SYSTEM_TABLE *> ("mDebugSystemTable");
      EFI_SYSTEM_TABLE *const was  = kept;
      kept                         = nullptr;
      UINT32 answer                = 0;
      Check (m.Run ([&] { answer = getLevel (); }), "a query ends");
      kept = was;
      Check (answer == preset, "before the set-up step a query answers the preset");
      break;
    }
    case 0: {
      UINT32 answer = 0;
      Check (m.Run ([&] { answer = getLevel (); }), "a query ends");
      expected.Query (m, tpl, cmos);
      Check (answer == expected.value, "a query answers the level's rules",
             std::to_string (answer) + " " + std::to_string (expected.value));
      break;
    }
    case 1: {
      const auto value = in.ConsumeIntegral<uint64_t> ();
      Check (protocol->SetDebugMask (protocol, value) == EFI_SUCCESS, "SetDebugMask succeeds");
      expected.value = static_cast<uint32_t> (value);
      break;
    }
    case 2: {
      UINTN level = 0;
      Check (protocol->GetDebugMask (protocol, &level) == EFI_SUCCESS && level == expected.value,
             "GetDebugMask answers the level without a lookup");
      break;
    }
    case 3:
      cmos = Cmos (in, m);
      break;
    case 4:
      SetVariable (in, m);
      break;
    default: {
      const UINTN       level = MessageLevel (in);
      const std::string text  = MessageText (in);
      const size_t      was   = m.Com1 ().size ();
      m.watch.Print (level, text);
      expected.Query (m, tpl, cmos);
      const bool passes = (level & expected.value) != 0;
      Check ((m.Com1 ().size () > was) == (passes && !text.empty ()),
             "a message reaches the UARTs exactly when its level passes");
      break;
    }
    }
    Check (m.firmware.tpl == tpl, "the caller's TPL is restored");
  }
  Check (m.firmware.violations.empty (), "no service is called where the DXE core refuses it",
         m.firmware.violations.empty () ? "" : m.firmware.violations.front ());
  Check (m.Com1 () == m.Com2 (), "both UARTs receive the same bytes");
  return 0;
}
