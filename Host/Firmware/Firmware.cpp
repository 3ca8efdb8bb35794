// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/Firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

extern "C" {
#include <Library/BaseLib.h>
}

// Orders GUIDs by their raw bytes, not by numeric field values, which is enough for a key in an
// ordered container. It sits in the global namespace, where EFI_GUID lives, so that
// argument-dependent lookup finds it from inside the standard library.
bool operator<(const EFI_GUID &a, const EFI_GUID &b)
{
  return std::memcmp (&a, &b, sizeof a) < 0;
}

namespace fw {

bool SameGuid (const EFI_GUID &a, const EFI_GUID &b)
{
  // EFI_GUID is 16 bytes without padding, so comparing the bytes compares the fields.
  return std::memcmp (&a, &b, sizeof a) == 0;
}

namespace {

// The service tables hold plain C function pointers that carry no object, so the thunks find
// theirs here. A call through an outer Firmware's tables therefore reaches the innermost live one.
Firmware *gCurrent = nullptr;

constexpr EFI_GUID kHobListGuid     = HOB_LIST_GUID;
constexpr EFI_GUID kDxeServicesGuid = DXE_SERVICES_TABLE_GUID;

Firmware &Fw ()
{
  // A service called while no Firmware exists stops the program here and not at a null dereference
  // further on.
  if (gCurrent == nullptr) {
    std::abort ();
  }
  return *gCurrent;
}

// --- Boot services thunks ---------------------------------------------------

EFI_TPL EFIAPI RaiseTplThunk (EFI_TPL NewTpl)
{
  return Fw ().RaiseTpl (NewTpl);
}

VOID EFIAPI RestoreTplThunk (EFI_TPL OldTpl)
{
  Fw ().RestoreTpl (OldTpl);
}

EFI_STATUS EFIAPI AllocatePagesThunk (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                      UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  return Fw ().AllocatePages (Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptorThunk (EFI_PHYSICAL_ADDRESS             BaseAddress,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor)
{
  return Fw ().GetMemorySpaceDescriptor (BaseAddress, Descriptor);
}

EFI_STATUS EFIAPI FreePagesThunk (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  return Fw ().FreePages (Memory, Pages);
}

EFI_STATUS EFIAPI AllocatePoolThunk (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  return Fw ().AllocatePool (PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePoolThunk (VOID *Buffer)
{
  return Fw ().FreePool (Buffer);
}

EFI_STATUS EFIAPI CreateEventExThunk (UINT32 Type, EFI_TPL NotifyTpl,
                                      EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext,
                                      CONST EFI_GUID *EventGroup, EFI_EVENT *Event)
{
  return Fw ().CreateEventEx (Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI CreateEventThunk (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID *NotifyContext, EFI_EVENT *Event)
{
  // The null group tells Firmware::CreateEventEx that this was the plain form, which decides the
  // recorded name and whether an injected failure applies.
  return Fw ().CreateEventEx (Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI InstallProtocolInterfaceThunk (EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  Fw ().Called ("InstallProtocolInterface");
  // Invalid arguments are turned away before the injected failure is looked at, so such a call
  // does not use it up.
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (Fw ().failNextInstall) {
    // Copied out before the reset, which destroys the stored value. The failure hits one call, and
    // the next install goes through.
    EFI_STATUS status = *Fw ().failNextInstall;
    Fw ().failNextInstall.reset ();
    return status;
  }
  return Fw ().Install (Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceThunk (EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                   VOID *Interface)
{
  Fw ().Called ("UninstallProtocolInterface");
  return Protocol == nullptr ? EFI_INVALID_PARAMETER
                             : Fw ().Uninstall (Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocolThunk (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  Fw ().Called ("HandleProtocol");
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Looked up before the fault check because an injected failure still stores what was found in
  // *Interface.
  void *found = Fw ().Find (Handle, *Protocol);
  if (Fw ().failHandleProtocolOn.count (Handle) != 0) {
    *Interface = found;
    return EFI_DEVICE_ERROR;
  }
  if (found == nullptr && Fw ().ProtocolsOn (Handle).empty ()) {
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Interface = found;
  return found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI LocateHandleBufferThunk (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                           VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  return Fw ().LocateHandleBuffer (SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI LocateProtocolThunk (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  Fw ().Called ("LocateProtocol");
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Returns in the first round, so the caller gets the earliest install of the protocol that is
  // still in place. Registration is ignored.
  for (EFI_HANDLE handle : Fw ().HandlesWith (*Protocol)) {
    *Interface = Fw ().Find (handle, *Protocol);
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// Both multiple-interface forms take (GUID *, VOID *) pairs ending in NULL.
std::vector<std::pair<EFI_GUID *, VOID *>> PairsOf (VA_LIST Args)
{
  std::vector<std::pair<EFI_GUID *, VOID *>> pairs;
  for (;;) {
    // Only a null GUID ends the list. A null interface is an ordinary value and is passed on.
    EFI_GUID *guid = VA_ARG (Args, EFI_GUID *);
    if (guid == nullptr) {
      return pairs;
    }
    pairs.emplace_back (guid, VA_ARG (Args, VOID *));
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesThunk (EFI_HANDLE *Handle, ...)
{
  Fw ().Called ("InstallMultipleProtocolInterfaces");
  VA_LIST Args;
  VA_START (Args, Handle);
  // The arguments are read in full before any check, so VA_START and VA_END stay paired on each
  // return path.
  auto pairs = PairsOf (Args);
  VA_END (Args);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Fw ().failNextInstall) {
    EFI_STATUS status = *Fw ().failNextInstall;
    Fw ().failNextInstall.reset ();
    return status;
  }
  // A null *Handle has nothing to collide with, so the lookup is skipped and a new handle is made
  // below.
  for (auto &[guid, iface] : pairs) {
    if (*Handle != nullptr && Fw ().Find (*Handle, *guid) != nullptr) {
      return EFI_ALREADY_STARTED; // nothing installed: the check precedes any install
    }
  }
  // With a null *Handle the first Install creates the handle and writes it back, and the later
  // pairs land on that same handle.
  for (auto &[guid, iface] : pairs) {
    Fw ().Install (Handle, *guid, iface);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesThunk (EFI_HANDLE Handle, ...)
{
  Fw ().Called ("UninstallMultipleProtocolInterfaces");
  VA_LIST Args;
  VA_START (Args, Handle);
  auto pairs = PairsOf (Args);
  VA_END (Args);
  // Checks the whole list before removing anything: with one mismatch among three pairs, all three
  // stay installed.
  for (auto &[guid, iface] : pairs) {
    if (Fw ().Find (Handle, *guid) != iface) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (auto &[guid, iface] : pairs) {
    Fw ().Uninstall (Handle, *guid, iface);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEventThunk (EFI_EVENT Event)
{
  // Only records the call. Notify functions run through SignalGroup or Notify, not from here.
  Fw ().Called ("SignalEvent");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEventThunk (EFI_EVENT Event)
{
  // Only records the call; the Event stays in the events list.
  Fw ().Called ("CloseEvent");
  return EFI_SUCCESS;
}

// --- Runtime services thunks ------------------------------------------------

EFI_STATUS EFIAPI GetVariableThunk (CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                    UINTN *DataSize, VOID *Data)
{
  return Fw ().GetVariable (VariableName, VendorGuid, Attributes, DataSize, Data);
}

void SetHeader (EFI_TABLE_HEADER &header, UINT64 signature, UINT32 revision, UINT32 size)
{
  header.Signature  = signature;
  header.Revision   = revision;
  header.HeaderSize = size;
}

} // namespace

Firmware *Firmware::Current ()
{
  return gCurrent;
}

// Saves the current Firmware so that instances can nest. They must be destroyed in reverse order
// of creation, or gCurrent would end up pointing to the wrong one.
Firmware::Firmware () : previous_ (gCurrent)
{
  gCurrent = this;

  SetHeader (systemTable_.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
             sizeof systemTable_);
  SetHeader (bootServices_.Hdr, EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
             sizeof bootServices_);
  SetHeader (runtimeServices_.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
             sizeof runtimeServices_);
  SetHeader (dxeServices_.Hdr, DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof dxeServices_);

  bootServices_.RaiseTPL                            = RaiseTplThunk;
  bootServices_.RestoreTPL                          = RestoreTplThunk;
  bootServices_.AllocatePages                       = AllocatePagesThunk;
  bootServices_.FreePages                           = FreePagesThunk;
  bootServices_.AllocatePool                        = AllocatePoolThunk;
  bootServices_.FreePool                            = FreePoolThunk;
  bootServices_.CreateEvent                         = CreateEventThunk;
  bootServices_.CreateEventEx                       = CreateEventExThunk;
  bootServices_.SignalEvent                         = SignalEventThunk;
  bootServices_.CloseEvent                          = CloseEventThunk;
  bootServices_.InstallProtocolInterface            = InstallProtocolInterfaceThunk;
  bootServices_.UninstallProtocolInterface          = UninstallProtocolInterfaceThunk;
  bootServices_.HandleProtocol                      = HandleProtocolThunk;
  bootServices_.LocateHandleBuffer                  = LocateHandleBufferThunk;
  bootServices_.LocateProtocol                      = LocateProtocolThunk;
  bootServices_.InstallMultipleProtocolInterfaces   = InstallMultipleProtocolInterfacesThunk;
  bootServices_.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesThunk;
  runtimeServices_.GetVariable                      = GetVariableThunk;
  dxeServices_.GetMemorySpaceDescriptor             = GetMemorySpaceDescriptorThunk;
  // Starts with one descriptor over the whole address space, because SetMemorySpace only splits
  // descriptors that are already there. The two calls below leave three: system memory up to 2
  // GiB, memory-mapped I/O up to 4 GiB, and nonexistent space above.
  memorySpaceMap = {{0, kAddressSpaceEnd, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr}};
  SetMemorySpace (0, 0x80000000, EfiGcdMemoryTypeSystemMemory);
  SetMemorySpace (0x80000000, 0x80000000, EfiGcdMemoryTypeMemoryMappedIo);

  systemTable_.BootServices    = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  imageHandle_                 = NewHandle ();
  // Also publishes the pointer and the count in the system table, so nothing else has to set them.
  SetConfigurationTable (DefaultConfigurationTable ());
}

Firmware::~Firmware ()
{
  // Unmaps what the driver has not freed itself. FreePages removes its block from the list, so no
  // block is unmapped twice; the pool works the same way.
  for (const PageBlock &block : pages) {
    munmap (reinterpret_cast<void *> (block.address), block.pages * EFI_PAGE_SIZE);
  }
  for (void *p : pool) {
    std::free (p);
  }
  gCurrent = previous_;
}

// Gives [base, base + length) a new type by building a second map and swapping it in. It relies on
// the old map being sorted and free of overlaps, and it keeps it so. Retyping 20 to 50 inside a
// single descriptor 0 to 100 yields 0 to 20, 20 to 50 and 50 to 100. The sum base + length must
// not overflow.
void Firmware::SetMemorySpace (uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type)
{
  const uint64_t                               end = base + length;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  for (EFI_GCD_MEMORY_SPACE_DESCRIPTOR d : memorySpaceMap) {
    const uint64_t dEnd = d.BaseAddress + d.Length;
    // Descriptors that merely touch the range are copied unchanged, since the ends are exclusive.
    if (dEnd <= base || d.BaseAddress >= end) {
      map.push_back (d);
      continue;
    }
    if (d.BaseAddress < base) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR before = d;
      before.Length                          = base - d.BaseAddress;
      map.push_back (before);
    }
    // True only for the descriptor that holds base, so the new range is added once and at its full
    // length, even when it covers several old descriptors. Those that start inside the range
    // contribute at most their tail.
    if (d.BaseAddress <= base) {
      // The copy inherits the attributes and handles of the descriptor that holds base; only
      // address, length and type change.
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR inside = d;
      inside.BaseAddress                     = base;
      inside.Length                          = length;
      inside.GcdMemoryType                   = type;
      map.push_back (inside);
    }
    if (dEnd > end) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR after = d;
      after.BaseAddress                     = end;
      after.Length                          = dEnd - end;
      map.push_back (after);
    }
  }
  memorySpaceMap = std::move (map);
}

EFI_STATUS Firmware::GetMemorySpaceDescriptor (EFI_PHYSICAL_ADDRESS             address,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor)
{
  Called ("GetMemorySpaceDescriptor");
  // Notes the violation but still answers, unlike AllocatePool and LocateHandleBuffer, which
  // refuse the call.
  if (tpl > TPL_NOTIFY) {
    violations.push_back ("GetMemorySpaceDescriptor above TPL_NOTIFY");
  }
  if (descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A preset answer replaces the map for every address and is not cleared by use.
  if (memorySpaceAnswer) {
    *descriptor = *memorySpaceAnswer;
    return EFI_SUCCESS;
  }
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : memorySpaceMap) {
    // Subtracts instead of adding base and length, so a descriptor that ends at the top of the
    // address space cannot overflow the test.
    if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) {
      *descriptor = d;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void Firmware::SetRevision (UINT32 revision)
{
  // Changes the system table alone; the boot and runtime services headers keep their revision.
  systemTable_.Hdr.Revision = revision;
}

std::vector<EFI_CONFIGURATION_TABLE> Firmware::DefaultConfigurationTable () const
{
  // The entries are a copy that the caller may edit and hand to SetConfigurationTable, but the
  // second one points into this object and must not outlive it. The casts are needed because the
  // table type has no const pointers.
  return {{kHobListGuid, const_cast<void *> (hobList_)},
          {kDxeServicesGuid, const_cast<DXE_SERVICES *> (&dxeServices_)}};
}

void Firmware::SetConfigurationTable (std::vector<EFI_CONFIGURATION_TABLE> entries)
{
  // The system table holds a raw pointer into this vector, so count and pointer are refreshed each
  // time the content is replaced. An empty table is published as null.
  configurationTable_               = std::move (entries);
  systemTable_.NumberOfTableEntries = configurationTable_.size ();
  systemTable_.ConfigurationTable =
      configurationTable_.empty () ? nullptr : configurationTable_.data ();
}

void Firmware::SetHobList (const void *hobList)
{
  hobList_ = hobList;
  // hobList_ serves later default tables, while the loop patches the table already published. It
  // edits in place, so the system table's pointer stays valid, and it adds no entry if the table
  // has none for the HOB list.
  for (EFI_CONFIGURATION_TABLE &entry : configurationTable_) {
    if (SameGuid (entry.VendorGuid, kHobListGuid)) {
      entry.VendorTable = const_cast<void *> (hobList);
    }
  }
}

// --- TPL and events -----------------------------------------------------------

EFI_TPL Firmware::RaiseTpl (EFI_TPL newTpl)
{
  Called ("RaiseTPL");
  EFI_TPL old = tpl;
  if (newTpl < old) {
    violations.push_back ("RaiseTPL below the current TPL"); // a DXE core asserts here
  }
  // The level changes even after a violation, so the run goes on and the test finds the problem in
  // the list.
  tpl = newTpl;
  return old;
}

void Firmware::RestoreTpl (EFI_TPL oldTpl)
{
  Called ("RestoreTPL");
  // Lowering, or staying at the same level, is what a restore may do. Going from 8 to 16 is
  // recorded as a violation.
  if (oldTpl > tpl) {
    violations.push_back ("RestoreTPL above the current TPL");
  }
  tpl = oldTpl;
}

EFI_STATUS Firmware::CreateEventEx (UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                                    CONST VOID *context, CONST EFI_GUID *group, EFI_EVENT *event)
{
  Called (group != nullptr ? "CreateEventEx" : "CreateEvent");
  // Plain CreateEvent calls pass by without using up the injected failure. It comes before the
  // argument checks, so even a call with bad arguments consumes it.
  if (group != nullptr && failNextCreateEventEx) {
    const EFI_STATUS status = *failNextCreateEventEx;
    failNextCreateEventEx.reset ();
    return status;
  }
  // A signal event needs a notify function, and SignalGroup relies on that when it calls Notify.
  if (event == nullptr || ((type & EVT_NOTIFY_SIGNAL) != 0 && notify == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The notify level is checked only for events that have a notification; for other types its
  // value is ignored.
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 &&
      (notifyTpl != TPL_APPLICATION && notifyTpl != TPL_CALLBACK && notifyTpl != TPL_NOTIFY &&
       notifyTpl != TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  // The handle given to the caller is the address of this object. Holding it by unique_ptr keeps
  // that address stable while the events vector grows.
  auto e       = std::make_unique<Event> ();
  e->type      = type;
  e->notifyTpl = notifyTpl;
  e->notify    = notify;
  e->context   = const_cast<VOID *> (context);
  if (group != nullptr) {
    // Copies the GUID, so the caller's own need not last beyond the call.
    e->group = *group;
  }
  *event = e.get ();
  events.push_back (std::move (e));
  return EFI_SUCCESS;
}

std::vector<Event *> Firmware::EventsInGroup (const EFI_GUID &group) const
{
  std::vector<Event *> out;
  for (const auto &e : events) {
    if (e->group && SameGuid (*e->group, group)) {
      out.push_back (e.get ());
    }
  }
  return out;
}

void Firmware::Notify (Event &event)
{
  EFI_TPL old = tpl;
  // Sets the level directly, so neither the call list nor the violations show a raise the driver
  // did not make. The old level is put back afterwards even if the handler left another one
  // behind.
  tpl         = event.notifyTpl;
  ++event.notifications;
  event.notify (&event, event.context);
  tpl = old;
}

void Firmware::SignalGroup (const EFI_GUID &group)
{
  // Higher TPLs run first, as the DXE core dispatches them.
  std::vector<Event *> members = EventsInGroup (group);
  // The sort is stable, so events of equal level keep their creation order: A at 8, B at 16 and C
  // at 8 run as B, A, C. The list was taken beforehand, so an event that a handler creates does
  // not run in this round.
  std::stable_sort (members.begin (), members.end (),
                    [] (Event *a, Event *b) { return a->notifyTpl > b->notifyTpl; });
  for (Event *e : members) {
    if ((e->type & EVT_NOTIFY_SIGNAL) != 0) {
      Notify (*e);
    }
  }
}

// --- Protocol database ----------------------------------------------------------

EFI_HANDLE Firmware::NewHandle ()
{
  // A handle is just a number and must not be dereferenced. The counter only moves up here, so
  // each handle gets its own value.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE> (nextHandle_);
  nextHandle_ += 0x10;
  handles_.push_back ({handle, {}});
  return handle;
}

EFI_STATUS Firmware::Install (EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface)
{
  // Must precede the loop, since NewHandle appends to handles_ and could invalidate references
  // held while walking it.
  if (*handle == nullptr) {
    *handle = NewHandle ();
  }
  for (auto &[h, protocols] : handles_) {
    if (h != *handle) {
      continue;
    }
    for (auto &[guid, iface] : protocols) {
      if (SameGuid (guid, protocol)) {
        // A handle carries a protocol at most once; Find and Uninstall can therefore stop at the
        // first match.
        return EFI_INVALID_PARAMETER;
      }
    }
    protocols.emplace_back (protocol, interface);
    // Recorded a second time, across all handles, because HandlesWith needs the order of
    // installation and handles_ has only the order of creation.
    installs_.emplace_back (protocol, *handle);
    return EFI_SUCCESS;
  }
  // Reached when the caller passes a handle that NewHandle did not hand out.
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Firmware::Uninstall (EFI_HANDLE handle, const EFI_GUID &protocol, void *interface)
{
  for (auto &[h, protocols] : handles_) {
    if (h != handle) {
      continue;
    }
    for (auto it = protocols.begin (); it != protocols.end (); ++it) {
      // Both the GUID and the interface pointer must match; the right protocol with another
      // pointer is reported as not found.
      if (SameGuid (it->first, protocol) && it->second == interface) {
        // Erasing invalidates the iterator, so the function returns without continuing the loop.
        // The handle keeps its entry even when its last protocol goes.
        protocols.erase (it);
        // Keeps the installation list in step, or HandlesWith would still report the handle.
        std::erase_if (installs_, [&] (const auto &install) {
          return install.second == handle && SameGuid (install.first, protocol);
        });
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

void *Firmware::Find (EFI_HANDLE handle, const EFI_GUID &protocol) const
{
  for (const auto &[h, protocols] : handles_) {
    if (h != handle) {
      continue;
    }
    for (const auto &[guid, iface] : protocols) {
      if (SameGuid (guid, protocol)) {
        return iface;
      }
    }
  }
  // Null can also come from a protocol installed with a null interface, so callers can't tell the
  // two cases apart.
  return nullptr;
}

std::vector<EFI_GUID> Firmware::ProtocolsOn (EFI_HANDLE handle) const
{
  std::vector<EFI_GUID> out;
  for (const auto &[h, protocols] : handles_) {
    if (h == handle) {
      for (const auto &[guid, iface] : protocols) {
        out.push_back (guid);
      }
    }
  }
  // Empty for an unknown handle and for one without protocols alike.
  return out;
}

std::vector<EFI_HANDLE> Firmware::HandlesWith (const EFI_GUID &protocol) const
{
  std::vector<EFI_HANDLE> out;
  // Follows installation order. A protocol put on the second handle first lists that handle first,
  // and removing and reinstalling it moves the handle to the end.
  for (const auto &[guid, h] : installs_) {
    if (SameGuid (guid, protocol)) {
      out.push_back (h);
    }
  }
  return out;
}

EFI_STATUS Firmware::LocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID *protocol,
                                         VOID *searchKey, UINTN *count, EFI_HANDLE **buffer)
{
  Called ("LocateHandleBuffer");
  if (count == nullptr || buffer == nullptr || searchType != ByProtocol || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked ahead of the outputs, so count and buffer stay untouched when the level is too high.
  if (tpl > TPL_NOTIFY) {
    violations.push_back ("LocateHandleBuffer above TPL_NOTIFY"); // it allocates pool
    return EFI_OUT_OF_RESOURCES;
  }
  std::vector<EFI_HANDLE> found = HandlesWith (*protocol);
  *count                        = 0;
  *buffer                       = nullptr;
  if (found.empty ()) {
    return EFI_NOT_FOUND;
  }
  VOID *memory = nullptr;
  // Goes through the pool service, so the call list gains an AllocatePool entry and the caller
  // releases the buffer with FreePool.
  AllocatePool (EfiBootServicesData, found.size () * sizeof (EFI_HANDLE), &memory);
  std::memcpy (memory, found.data (), found.size () * sizeof (EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *> (memory);
  *count  = found.size ();
  return EFI_SUCCESS;
}

// --- Memory ---------------------------------------------------------------------

EFI_STATUS Firmware::AllocatePages (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                                    EFI_PHYSICAL_ADDRESS *memory)
{
  Called ("AllocatePages");
  if (memory == nullptr || count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (failNextAllocatePages) {
    EFI_STATUS status = *failNextAllocatePages;
    failNextAllocatePages.reset ();
    return status;
  }
  // *memory is input and output, so the requested address is kept before the result overwrites it.
  const EFI_PHYSICAL_ADDRESS requested = *memory;
  const size_t               bytes     = count * EFI_PAGE_SIZE;
  int                        flags     = MAP_PRIVATE | MAP_ANONYMOUS;
  void                      *hint      = nullptr;
  if (type == AllocateAddress) {
    hint = reinterpret_cast<void *> (*memory);
    // Makes the mapping fail if something already occupies the address, where MAP_FIXED would
    // silently replace it.
    flags |= MAP_FIXED_NOREPLACE;
  } else if (type == AllocateMaxAddress && *memory < 0x7FFFFFFF) {
    return EFI_OUT_OF_RESOURCES; // the model only places pages below 2 GiB or anywhere
  } else if (type == AllocateMaxAddress && *memory <= 0xFFFFFFFF) {
    flags |= MAP_32BIT; // the low 2 GiB: below any limit of 2 GiB or more
  }
  void *p = mmap (hint, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) {
    return EFI_OUT_OF_RESOURCES;
  }
  *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS> (p);
  // The count is stored because FreePages and the destructor need the exact size of the mapping.
  pages.push_back ({*memory, count, memoryType, type, requested});
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::FreePages (EFI_PHYSICAL_ADDRESS memory, UINTN count)
{
  Called ("FreePages");
  // Only a whole block can be freed, by its start and full count. Freeing 2 pages of a 4-page
  // block returns EFI_NOT_FOUND and leaves it mapped.
  auto it = std::find_if (pages.begin (), pages.end (), [&] (const PageBlock &b) {
    return b.address == memory && b.pages == count;
  });
  if (it == pages.end ()) {
    return EFI_NOT_FOUND;
  }
  munmap (reinterpret_cast<void *> (memory), count * EFI_PAGE_SIZE);
  pages.erase (it);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::AllocatePool (EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
  Called ("AllocatePool");
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (tpl > TPL_NOTIFY) {
    violations.push_back ("AllocatePool above TPL_NOTIFY");
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = std::malloc (size == 0 ? 1 : size);
  // A request for zero bytes was rounded up to one, so it too has an address of its own to free.
  // Membership in this set is what makes a pointer valid for FreePool.
  pool.insert (*buffer);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::FreePool (VOID *buffer)
{
  Called ("FreePool");
  // A foreign or already freed pointer is not in the set, so it is refused before it can reach
  // free.
  if (pool.erase (buffer) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::free (buffer);
  return EFI_SUCCESS;
}

void Firmware::Called (const std::string &name)
{
  // Recorded before the hook runs, so onCall sees the current call in CallCount. The services call
  // this first, which lets the hook change the level or inject a failure for the very call it is
  // told about.
  calls.push_back (name);
  if (onCall) {
    onCall (name);
  }
}

unsigned Firmware::CallCount (const std::string &name) const
{
  // Matches whole names, so CreateEvent does not count CreateEventEx.
  return static_cast<unsigned> (std::count (calls.begin (), calls.end (), name));
}

// --- Variables ------------------------------------------------------------------

EFI_STATUS Firmware::GetVariable (CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                  VOID *data)
{
  Called ("GetVariable");
  if (tpl > TPL_CALLBACK) {
    violations.push_back ("GetVariable above TPL_CALLBACK");
    return EFI_UNSUPPORTED;
  }
  // A forced status applies to each call until it is cleared, and it wins over the argument
  // checks.
  if (getVariableStatus) {
    return *getVariableStatus;
  }
  if (name == nullptr || guid == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name must end in a null character. Name and vendor GUID form the key together, so equal
  // names under two GUIDs are separate variables.
  std::u16string key (reinterpret_cast<const char16_t *> (name));
  auto           it = variables.find ({key, *guid});
  if (it == variables.end ()) {
    return EFI_NOT_FOUND;
  }
  // Filled in before the size check, so a caller whose buffer is too small still learns the
  // attributes.
  if (attributes != nullptr) {
    *attributes = it->second.attributes;
  }
  // Supports the usual two-step read: a 4-byte variable asked for with *size 0 reports 4 and
  // EFI_BUFFER_TOO_SMALL, and the second call with 4 gets the data.
  if (*size < it->second.data.size ()) {
    *size = it->second.data.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = it->second.data.size ();
  // An empty variable may be read with a null data pointer, which memcpy must not be given even
  // for zero bytes.
  if (!it->second.data.empty ()) {
    std::memcpy (data, it->second.data.data (), it->second.data.size ());
  }
  return EFI_SUCCESS;
}

} // namespace fw
