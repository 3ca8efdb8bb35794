// The USB-serial sink on fuzzed Serial I/O handle sets: instances of any
// revision (a revision 1.0 instance really ends ahead of DeviceTypeGuid, so
// a read past it is a sanitizer report), device type, Write answer and
// handed-back size, with or without a Write; handles that vanish or appear
// between the lookup and the interface queries, HandleProtocol failing on
// some, a Write that prints a message of its own; the setting on or off or
// its PCD protocol gone, a console or none, messages at any TPL.
//
// After every message the handle buffer is freed, no Write reached an
// instance that was not installed at the time, each lookup's text went to
// the first matching handle of its buffer that still answered and to no
// other, and both UARTs show every message, the one printed from Write
// after the one that called it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FuzzBoard.h"

#include "Firmware/Protocols.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

using namespace fuzz;

namespace {

constexpr EFI_GUID kOtherDeviceType = {
    0x2C3B1F5A, 0x77D0, 0x4E1C, {0x8A, 0x01, 0x5B, 0x6E, 0x90, 0x12, 0x34, 0x56}};

struct Adapter {
  std::unique_ptr<uint8_t[]> storage; // as long as its revision's instance
  EFI_SERIAL_IO_PROTOCOL    *protocol = nullptr;
  EFI_GUID                   type{};
  EFI_HANDLE                 handle   = nullptr;
  bool                       matches  = false; // a USB-serial instance the sink may take
  EFI_STATUS                 status   = EFI_SUCCESS;
  unsigned                   sizeBack = 0; // what Write hands back: the size, 0, half, more
  bool                       prints   = false;
  std::vector<std::string>   received;
};

struct Run {
  host::Machine                                      *m = nullptr;
  std::vector<std::unique_ptr<Adapter>>               adapters;
  std::map<const EFI_SERIAL_IO_PROTOCOL *, Adapter *> byProtocol;
  std::vector<std::string>                            texts; // messages under way, outermost first
  std::vector<std::pair<std::string, Adapter *>>      expected; // each lookup's text and receiver
  std::vector<EFI_HANDLE>                             snapshot; // the lookup's handles
  bool                                                looking = false;
  std::function<void ()>                              between; // the handle set changing
  std::string                                         nested;  // what a printing Write prints
  std::string                                         shown;   // what the UARTs should show
};

Run *gRun = nullptr;

bool Installed (const Adapter &a)
{
  return a.handle != nullptr &&
         gRun->m->firmware.Find (a.handle, fw::kSerialIoProtocolGuid) == a.protocol;
}

EFI_STATUS EFIAPI Write (EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
  Adapter *a = gRun->byProtocol.at (This);
  Check (Installed (*a), "no call on an instance that is not installed");
  a->received.emplace_back (static_cast<const char *> (Buffer), *BufferSize);
  switch (a->sizeBack) {
  case 1:
    *BufferSize = 0;
    break;
  case 2:
    *BufferSize /= 2;
    break;
  case 3:
    *BufferSize += 100;
    break;
  default:
    break;
  }
  if (a->prints && gRun->texts.size () == 1) {
    auto *print = gRun->m->LoadedImage ().Function<decltype (DebugPrint)> ("DebugPrint");
    gRun->texts.push_back (gRun->nested);
    gRun->shown += gRun->nested.substr (0, 255);
    print (DEBUG_ERROR, "%a", gRun->nested.c_str ());
    gRun->texts.pop_back ();
  }
  return a->status;
}

std::unique_ptr<Adapter> MakeAdapter (FuzzedDataProvider &in)
{
  auto         a           = std::make_unique<Adapter> ();
  const UINT32 revisions[] = {EFI_SERIAL_IO_PROTOCOL_REVISION, EFI_SERIAL_IO_PROTOCOL_REVISION1p1,
                              0x00020000, in.ConsumeIntegral<UINT32> ()};
  const UINT32 revision    = in.PickValueInArray (revisions);
  const bool   full        = revision >= EFI_SERIAL_IO_PROTOCOL_REVISION1p1;
  const size_t size =
      full ? sizeof (EFI_SERIAL_IO_PROTOCOL) : offsetof (EFI_SERIAL_IO_PROTOCOL, DeviceTypeGuid);
  a->storage            = std::make_unique<uint8_t[]> (size);
  a->protocol           = reinterpret_cast<EFI_SERIAL_IO_PROTOCOL *> (a->storage.get ());
  a->protocol->Revision = revision;
  const bool hasWrite   = in.ConsumeIntegralInRange (0, 7) != 0;
  a->protocol->Write    = hasWrite ? Write : nullptr;
  bool usb              = false;
  if (full) {
    switch (in.ConsumeIntegralInRange (0, 4)) {
    case 0:
      a->protocol->DeviceTypeGuid = nullptr;
      break;
    case 1:
      a->type                     = kOtherDeviceType;
      a->protocol->DeviceTypeGuid = &a->type;
      break;
    case 2: { // a near miss: the adapter's type with one byte changed
      a->type   = fw::kUsbSerialDeviceTypeGuid;
      auto *raw = reinterpret_cast<uint8_t *> (&a->type);
      raw[in.ConsumeIntegralInRange<size_t> (0, sizeof (EFI_GUID) - 1)] ^=
          in.ConsumeIntegralInRange<uint8_t> (1, 0xFF);
      a->protocol->DeviceTypeGuid = &a->type;
      break;
    }
    default:
      a->type                     = fw::kUsbSerialDeviceTypeGuid;
      a->protocol->DeviceTypeGuid = &a->type;
      usb                         = true;
      break;
    }
  }
  a->matches                  = usb;
  const EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_TIMEOUT};
  a->status                   = in.PickValueInArray (statuses);
  a->sizeBack                 = in.ConsumeIntegralInRange (0, 3);
  a->prints                   = in.ConsumeIntegralInRange (0, 5) == 0;
  return a;
}

void Plug (Run &run, Adapter &a)
{
  a.handle = nullptr;
  run.m->firmware.Install (&a.handle, fw::kSerialIoProtocolGuid, a.protocol);
}

void Unplug (Run &run, Adapter &a)
{
  if (Installed (a)) {
    run.m->firmware.Uninstall (a.handle, fw::kSerialIoProtocolGuid, a.protocol);
  }
}

// The handle set changes: one adapter goes, comes back on a new handle, or
// a new one appears; HandleProtocol starts failing on one.
void Change (FuzzedDataProvider &in, Run &run)
{
  switch (in.ConsumeIntegralInRange (0, 4)) {
  case 0:
    if (!run.adapters.empty ()) {
      Unplug (run, *run.adapters[in.ConsumeIntegralInRange<size_t> (0, run.adapters.size () - 1)]);
    }
    break;
  case 1:
    if (!run.adapters.empty ()) {
      Adapter &a = *run.adapters[in.ConsumeIntegralInRange<size_t> (0, run.adapters.size () - 1)];
      Unplug (run, a);
      Plug (run, a);
    }
    break;
  case 2:
    if (run.adapters.size () < 6) {
      run.adapters.push_back (MakeAdapter (in));
      run.byProtocol[run.adapters.back ()->protocol] = run.adapters.back ().get ();
      Plug (run, *run.adapters.back ());
    }
    break;
  case 3:
    if (!run.adapters.empty () && run.adapters.front ()->handle != nullptr) {
      run.m->firmware.failHandleProtocolOn.insert (
          run.adapters[in.ConsumeIntegralInRange<size_t> (0, run.adapters.size () - 1)]->handle);
    }
    break;
  default:
    break;
  }
}

// Whom the lookup that saw `handles` must pick, as things stand now.
Adapter *FirstMatch (Run &run, const std::vector<EFI_HANDLE> &handles)
{
  for (EFI_HANDLE h : handles) {
    if (run.m->firmware.failHandleProtocolOn.count (h) != 0) {
      continue;
    }
    auto *p =
        static_cast<EFI_SERIAL_IO_PROTOCOL *> (run.m->firmware.Find (h, fw::kSerialIoProtocolGuid));
    if (p == nullptr) {
      continue;
    }
    Adapter *a = run.byProtocol.at (p);
    if (a->matches) {
      return a->protocol->Write != nullptr ? a : nullptr;
    }
  }
  return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  FuzzMachine        m (true);
  Run                run;
  run.m = &m;
  gRun  = &run;
  m.server.SetCmosPrintLevel (0xFFFFFFFF);
  const bool enabled = in.ConsumeIntegralInRange (0, 5) != 0;
  m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] = enabled;
  const bool noPcd = in.ConsumeIntegralInRange (0, 15) == 0;

  for (size_t i = in.ConsumeIntegralInRange (0, 4); i > 0; --i) {
    run.adapters.push_back (MakeAdapter (in));
    run.byProtocol[run.adapters.back ()->protocol] = run.adapters.back ().get ();
    Plug (run, *run.adapters.back ());
  }
  run.nested = MessageText (in);

  Check (m.Boot () == EFI_SUCCESS, "the boot finishes");
  if (noPcd) {
    for (EFI_HANDLE h : m.firmware.HandlesWith (fw::kPcdProtocolGuid)) {
      m.firmware.Uninstall (h, fw::kPcdProtocolGuid, &m.pcd.protocol);
    }
  }
  for (auto &a : run.adapters) {
    a->received.clear (); // the boot's own messages: the console was not there
  }

  // The lookup's buffer as the service hands it out, and a change of the
  // handle set before the first interface query.
  bool changeInLookup = false;
  m.firmware.onCall   = [&] (const std::string &name) {
    if (name == "LocateHandleBuffer") {
      run.snapshot = m.firmware.HandlesWith (fw::kSerialIoProtocolGuid);
      run.looking  = true;
      if (run.snapshot.empty ()) {
        run.expected.emplace_back (run.texts.back (), nullptr);
        run.looking = false;
      }
    } else if (name == "HandleProtocol" && run.looking) {
      run.looking = false;
      if (changeInLookup) {
        Change (in, run);
      }
      run.expected.emplace_back (run.texts.back (), FirstMatch (run, run.snapshot));
    }
  };

  const std::string before1 = m.Com1 ();
  for (size_t i = in.ConsumeIntegralInRange (1, 4); i > 0; --i) {
    if (in.ConsumeBool ()) {
      m.firmware.SetConsoleOutHandle (
          in.ConsumeIntegralInRange (0, 5) != 0 ? m.firmware.NewHandle () : nullptr);
    }
    if (in.ConsumeBool ()) {
      Change (in, run);
    }
    changeInLookup         = in.ConsumeBool ();
    const EFI_TPL tpls[]   = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};
    m.firmware.tpl         = in.PickValueInArray (tpls);
    const std::string text = MessageText (in);
    const size_t      pool = m.firmware.pool.size ();
    run.texts              = {text};
    run.shown += text.substr (0, 255);
    m.watch.Print (DEBUG_ERROR, text);
    run.texts.clear ();
    run.looking = false;
    Check (m.firmware.pool.size () == pool, "the handle buffer is freed");
  }
  m.firmware.onCall = nullptr;

  // Each lookup's receiver got its text, with the terminating zero; nobody
  // else got anything.
  std::map<Adapter *, std::vector<std::string>> wanted;
  for (const auto &[text, receiver] : run.expected) {
    if (receiver != nullptr) {
      wanted[receiver].push_back (text.substr (0, 255) + '\0');
    }
  }
  for (auto &a : run.adapters) {
    Check (a->received == wanted[a.get ()], "only the first matching handle receives", [&] {
      return std::to_string (a->received.size ()) + " " + std::to_string (wanted[a.get ()].size ());
    });
  }
  Check (!noPcd || run.expected.empty (), "without the setting's protocol the sink stays off");
  Check (enabled || run.expected.empty (), "a sink that is off looks nothing up");
  Check (m.Com1 () == m.Com2 (), "both UARTs receive the same bytes");
  Check (m.Com1 ().substr (before1.size ()) == run.shown, "the UARTs show every message");
  Check (m.firmware.violations.empty (), "no service is called where the DXE core refuses it",
         [&] { return m.firmware.violations.front (); });
  gRun = nullptr;
  return 0;
}
