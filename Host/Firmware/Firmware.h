// Model of the firmware the driver runs on: the system table, boot and
// runtime services with a current TPL, event groups, a protocol database,
// page and pool memory, a variable store and the configuration table.
// A plain object: tests set it up, boot the image, then inspect it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <PiDxe.h>
#include <Guid/HobList.h>
#include <Guid/DxeServices.h>
}

// GUIDs order the variable store's keys.
bool operator<(const EFI_GUID &a, const EFI_GUID &b);

namespace fw {

bool SameGuid (const EFI_GUID &a, const EFI_GUID &b);

struct Event {
  UINT32                  type;
  EFI_TPL                 notifyTpl;
  EFI_EVENT_NOTIFY        notify;
  VOID                   *context;
  std::optional<EFI_GUID> group;
  unsigned                notifications = 0;
};

struct PageBlock {
  EFI_PHYSICAL_ADDRESS address;
  UINTN                pages;
  EFI_MEMORY_TYPE      type;
  // How the caller asked: the allocation type and the address it passed in
  // (the limit, for AllocateMaxAddress).
  EFI_ALLOCATE_TYPE    allocateType;
  EFI_PHYSICAL_ADDRESS requested;
};

struct Variable {
  UINT32               attributes = 0;
  std::vector<uint8_t> data;
};

class Firmware {
public:
  Firmware ();
  ~Firmware ();
  Firmware (const Firmware &)            = delete;
  Firmware &operator= (const Firmware &) = delete;

  EFI_SYSTEM_TABLE *SystemTable ()
  {
    return &systemTable_;
  }
  EFI_HANDLE ImageHandle () const
  {
    return imageHandle_;
  }

  // --- System table --------------------------------------------------------
  void SetRevision (UINT32 revision);
  void SetConsoleOutHandle (EFI_HANDLE handle)
  {
    systemTable_.ConsoleOutHandle = handle;
  }
  // Replaces the configuration table. By default it holds the HOB list and
  // the DXE services table.
  void SetConfigurationTable (std::vector<EFI_CONFIGURATION_TABLE> entries);
  void SetHobList (const void *hobList);
  std::vector<EFI_CONFIGURATION_TABLE> DefaultConfigurationTable () const;

  // --- TPL and events ------------------------------------------------------
  EFI_TPL                             tpl = TPL_APPLICATION;
  std::vector<std::unique_ptr<Event>> events;
  // Failure injection: the next CreateEventEx fails with this, creating nothing.
  std::optional<EFI_STATUS> failNextCreateEventEx;
  // Signals an event group as the boot manager would: each member's notify
  // function runs once, at its TPL.
  void                 SignalGroup (const EFI_GUID &group);
  std::vector<Event *> EventsInGroup (const EFI_GUID &group) const;

  // --- Protocol database ---------------------------------------------------
  EFI_HANDLE            NewHandle ();
  EFI_STATUS            Install (EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface);
  EFI_STATUS            Uninstall (EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  void                 *Find (EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<EFI_GUID> ProtocolsOn (EFI_HANDLE handle) const;
  // In the order the protocol was installed on them.
  std::vector<EFI_HANDLE> HandlesWith (const EFI_GUID &protocol) const;

  // --- Memory --------------------------------------------------------------
  std::vector<PageBlock> pages;
  std::set<void *>       pool;
  // Failure injection: the next AllocatePages / install (either form)
  // fails with this.
  std::optional<EFI_STATUS> failNextAllocatePages;
  std::optional<EFI_STATUS> failNextInstall;
  // HandleProtocol on these handles fails (EFI_DEVICE_ERROR), though it
  // still leaves the interface in *Interface, as a careless firmware might.
  std::set<EFI_HANDLE> failHandleProtocolOn;

  // --- Memory space map (GCD) ---------------------------------------------
  // What the DXE services table's GetMemorySpaceDescriptor answers:
  // descriptors back to back from 0 to kAddressSpaceEnd. By default RAM
  // below 2 GiB, memory-mapped I/O from there to 4 GiB (the ECAM and the
  // PCI aperture), nothing above.
  static constexpr uint64_t                    kAddressSpaceEnd = uint64_t{1} << 48;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memorySpaceMap;
  // A broken map: every lookup answers this descriptor, whatever it holds
  // (no length, a base above the address asked, a length past the end).
  std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memorySpaceAnswer;
  // Gives [base, base + length) the type, splitting the descriptors it cuts.
  void SetMemorySpace (uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type);

  // --- Variables -----------------------------------------------------------
  std::map<std::pair<std::u16string, EFI_GUID>, Variable> variables;
  // Answers every GetVariable with this status instead (e.g. before the
  // variable service is up: EFI_NOT_AVAILABLE_YET).
  std::optional<EFI_STATUS> getVariableStatus;

  // Calls a DXE core would refuse or assert on (pool above TPL_NOTIFY...).
  std::vector<std::string> violations;

  // --- Service calls, in order, by name ------------------------------------
  std::vector<std::string> calls;
  unsigned                 CallCount (const std::string &name) const;
  // Called on every service call, before the service acts.
  std::function<void (const std::string &)> onCall;
  void                                      Called (const std::string &name);

  // The firmware whose services the thunks currently serve.
  static Firmware *Current ();

  // Implementation of the services; public so the thunks can reach them.
  EFI_TPL    RaiseTpl (EFI_TPL newTpl);
  void       RestoreTpl (EFI_TPL oldTpl);
  EFI_STATUS AllocatePages (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                            EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages (EFI_PHYSICAL_ADDRESS memory, UINTN count);
  EFI_STATUS AllocatePool (EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool (VOID *buffer);
  EFI_STATUS CreateEventEx (UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                            CONST VOID *context, CONST EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS LocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID *protocol,
                                 VOID *searchKey, UINTN *count, EFI_HANDLE **buffer);
  EFI_STATUS GetVariable (CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                          VOID *data);
  EFI_STATUS GetMemorySpaceDescriptor (EFI_PHYSICAL_ADDRESS             address,
                                       EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);

private:
  void Notify (Event &event);

  EFI_SYSTEM_TABLE                     systemTable_{};
  EFI_BOOT_SERVICES                    bootServices_{};
  EFI_RUNTIME_SERVICES                 runtimeServices_{};
  DXE_SERVICES                         dxeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;
  const void                          *hobList_ = nullptr;
  EFI_HANDLE                           imageHandle_;
  uintptr_t                            nextHandle_ = 0x1000;
  // Handles in creation order, each with its protocols in install order.
  std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void *>>>> handles_;
  // Every installed protocol in install order: a DXE core lists the handles
  // of a protocol in the order it was installed on them, not in the order
  // the handles were made.
  std::vector<std::pair<EFI_GUID, EFI_HANDLE>> installs_;
  Firmware                                    *previous_;
};

} // namespace fw
