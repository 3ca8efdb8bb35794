/** @file
  Checks, inside the guest, what only the guest can see of the BMC driver,
  once the after-console group has been signalled and the driver has handled
  it: the debug mask protocol on the driver's image handle and the host-data
  block against the HOB slices it was built from, in the layout the host
  passes in fw_cfg.

  Each result is a line on the report port: "check NAME pass|FAIL" for what
  the guest can judge alone, "fact NAME=VALUE" for what the host judges
  against its scenario, and "done" last. The virtual server then powers off,
  unless the scenario keeps it running for a person at its console.
  A scenario may add a plug script, run after the checks: it waits for the
  USB-serial adapters, signals the after-console group again so that the
  driver prints, asks the host ("request unplug|plug PORT") to remove or
  plug back an adapter, and moves the BMC device's BAR0 over RAM it filled
  with a pattern and back, checking the pattern.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <PiDxe.h>
#include <Guid/DebugMask.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SerialIo.h>
#include <Protocol/UsbIo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciLib.h>
#include <Library/PcdLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}
#include <BmcLogWindow.h>
#include <QemuBoard.h>

namespace {

// EFIAPI: EDK II's VA_LIST is the Microsoft one and needs that ABI.
VOID
EFIAPI
Report (
  CONST CHAR8  *Format,
  ...
  )
{
  CHAR8   Line[160];
  VA_LIST Marker;

  VA_START (Marker, Format);
  const UINTN Length = AsciiVSPrint (Line, sizeof (Line), Format, Marker);
  VA_END (Marker);

  for (UINTN Index = 0; Index < Length; Index++) {
    IoWrite8 (QEMU_BOARD_CHECK_REPORT_PORT, static_cast<UINT8> (Line[Index]));
  }
}

VOID
Check (
  CONST CHAR8  *Name,
  BOOLEAN      Passed
  )
{
  Report ("check %a %a\n", Name, Passed ? "pass" : "FAIL");
}

EFI_TPL
CurrentTpl (
  VOID
  )
{
  const EFI_TPL Tpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);

  gBS->RestoreTPL (Tpl);
  return Tpl;
}

// The FV file an image was loaded from, when its file path names one.
CONST EFI_GUID *
FvFileOf (
  CONST EFI_LOADED_IMAGE_PROTOCOL  *Image
  )
{
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Image->FilePath;

  if ((Node == nullptr) || (Node->Type != MEDIA_DEVICE_PATH) ||
      (Node->SubType != MEDIA_PIWG_FW_FILE_DP)) {
    return nullptr;
  }

  return &reinterpret_cast<CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *> (Node)->FvFileName;
}

VOID
CheckDebugMask (
  VOID
  )
{
  UINTN       Count   = 0;
  EFI_HANDLE *Handles = nullptr;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiDebugMaskProtocolGuid, nullptr, &Count,
                                          &Handles))) {
    Count = 0;
  }

  Report ("fact debug-mask-handles=%u\n", static_cast<UINT32> (Count));
  Check ("debug-mask-single-handle", Count == 1);
  if (Count == 0) {
    return;
  }

  const EFI_HANDLE Handle = Handles[0];
  FreePool (Handles);

  // The protocol belongs on the image handle: that handle carries the image.
  EFI_LOADED_IMAGE_PROTOCOL *Image         = nullptr;
  const BOOLEAN              OnImageHandle = !EFI_ERROR (gBS->HandleProtocol (
                   Handle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **> (&Image)));
  Check ("debug-mask-on-image-handle", OnImageHandle);
  if (OnImageHandle) {
    CONST EFI_GUID *File   = FvFileOf (Image);
    VOID           *Fv     = nullptr;
    const BOOLEAN   FromFv = (File != nullptr) &&
                           !EFI_ERROR (gBS->HandleProtocol (Image->DeviceHandle,
                                                            &gEfiFirmwareVolume2ProtocolGuid, &Fv));

    Check ("image-from-firmware-volume", FromFv);
    if (File != nullptr) {
      Report ("fact debug-mask-image=%g\n", File);
    }
  }

  EFI_DEBUG_MASK_PROTOCOL *Mask = nullptr;
  if (EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiDebugMaskProtocolGuid,
                                      reinterpret_cast<VOID **> (&Mask)))) {
    Check ("debug-mask-interface", FALSE);
    return;
  }

  UINTN         Level    = 0;
  const BOOLEAN GotLevel = !EFI_ERROR (Mask->GetDebugMask (Mask, &Level));
  Check ("debug-mask-get", GotLevel);
  Report ("fact debug-mask=0x%08x\n", static_cast<UINT32> (Level));

  // Another module changes the level and reads it back, then puts it back.
  const UINTN   Changed  = Level ^ DEBUG_VERBOSE;
  UINTN         ReadBack = 0;
  UINTN         Restored = 0;
  const BOOLEAN SetGet   = !EFI_ERROR (Mask->SetDebugMask (Mask, Changed)) &&
                         !EFI_ERROR (Mask->GetDebugMask (Mask, &ReadBack)) &&
                         (ReadBack == Changed) && !EFI_ERROR (Mask->SetDebugMask (Mask, Level)) &&
                         !EFI_ERROR (Mask->GetDebugMask (Mask, &Restored)) && (Restored == Level);
  Check ("debug-mask-set-get", SetGet);
}

// The block's layout comes from the host's own description of it: checked
// against a copy of the firmware's table, a wrong table would pass.
constexpr UINTN kMaxHostDataSlices = 8;

static_assert (sizeof (QEMU_BOARD_HOST_DATA_SLICE) == 24, "the host packs GUID, offset and size");

struct HostDataLayout {
  UINT32                     BlockSize;
  UINTN                      SliceCount;
  QEMU_BOARD_HOST_DATA_SLICE Slices[kMaxHostDataSlices];
};

BOOLEAN
LoadHostDataLayout (
  HostDataLayout  *Layout
  )
{
  FIRMWARE_CONFIG_ITEM Item;
  UINTN                Size;

  if (!QemuFwCfgIsAvailable () ||
      RETURN_ERROR (QemuFwCfgFindFile (QEMU_BOARD_FW_CFG_HOST_DATA_LAYOUT, &Item, &Size)) ||
      (Size < sizeof (Layout->BlockSize)) ||
      ((Size - sizeof (Layout->BlockSize)) % sizeof (QEMU_BOARD_HOST_DATA_SLICE) != 0) ||
      (Size - sizeof (Layout->BlockSize) > sizeof (Layout->Slices))) {
    return FALSE;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (sizeof (Layout->BlockSize), &Layout->BlockSize);
  Layout->SliceCount = (Size - sizeof (Layout->BlockSize)) / sizeof (QEMU_BOARD_HOST_DATA_SLICE);
  QemuFwCfgReadBytes (Size - sizeof (Layout->BlockSize), Layout->Slices);

  // A slice past the block would have the comparison read past it.
  for (UINTN Index = 0; Index < Layout->SliceCount; Index++) {
    if ((Layout->Slices[Index].Offset > Layout->BlockSize) ||
        (Layout->Slices[Index].Size > Layout->BlockSize - Layout->Slices[Index].Offset)) {
      return FALSE;
    }
  }

  return Layout->SliceCount != 0;
}

UINT32
MemoryTypeAt (
  EFI_PHYSICAL_ADDRESS  Address
  )
{
  UINTN                  Size = 0;
  UINTN                  Key;
  UINTN                  DescriptorSize;
  UINT32                 DescriptorVersion;
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  EFI_STATUS             Status;

  Status = gBS->GetMemoryMap (&Size, Map, &Key, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EfiMaxMemoryType;
  }

  // The pool for the map may split a descriptor or two.
  Size += 4 * DescriptorSize;
  Map = static_cast<EFI_MEMORY_DESCRIPTOR *> (AllocatePool (Size));
  if (Map == nullptr) {
    return EfiMaxMemoryType;
  }

  UINT32 Type = EfiMaxMemoryType;
  if (!EFI_ERROR (gBS->GetMemoryMap (&Size, Map, &Key, &DescriptorSize, &DescriptorVersion))) {
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      CONST EFI_MEMORY_DESCRIPTOR *Entry = reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *> (
          reinterpret_cast<CONST UINT8 *> (Map) + Offset);
      if ((Address >= Entry->PhysicalStart) &&
          (Address - Entry->PhysicalStart < EFI_PAGES_TO_SIZE (Entry->NumberOfPages))) {
        Type = Entry->Type;
        break;
      }
    }
  }

  FreePool (Map);
  return Type;
}

VOID
CheckHostData (
  VOID
  )
{
  HostDataLayout Layout;
  const BOOLEAN  Known = LoadHostDataLayout (&Layout);

  Check ("host-data-layout", Known);
  if (!Known) {
    return;
  }

  VOID *Block = nullptr;
  Check ("host-data-published",
         !EFI_ERROR (gBS->LocateProtocol (&gZintraHostDataProtocolGuid, nullptr, &Block)) &&
             (Block != nullptr));
  if (Block == nullptr) {
    return;
  }

  const EFI_PHYSICAL_ADDRESS Address = reinterpret_cast<UINTN> (Block);
  Report ("fact host-data-address=0x%lx\n", Address);
  Check ("host-data-below-4g", Address + Layout.BlockSize <= BASE_4GB);
  Report ("fact host-data-memory-type=%u\n", MemoryTypeAt (Address));

  for (UINTN Index = 0; Index < Layout.SliceCount; Index++) {
    const QEMU_BOARD_HOST_DATA_SLICE &Slice = Layout.Slices[Index];
    CONST EFI_HOB_GUID_TYPE          *Hob =
        static_cast<CONST EFI_HOB_GUID_TYPE *> (GetFirstGuidHob (&Slice.Hob));
    CHAR8 Name[32];

    AsciiSPrint (Name, sizeof (Name), "host-data-slice-%u", static_cast<UINT32> (Index + 1));
    if (Hob == nullptr) {
      Check (Name, FALSE);
      continue;
    }

    // A HOB shorter than its slice fills only its own length of it.
    const UINTN Compared = MIN (static_cast<UINTN> (Slice.Size), GET_GUID_HOB_DATA_SIZE (Hob));
    Report ("fact %a-bytes=%u\n", Name, static_cast<UINT32> (Compared));
    Check (Name, CompareMem (static_cast<CONST UINT8 *> (Block) + Slice.Offset,
                             GET_GUID_HOB_DATA (Hob), Compared) == 0);
  }
}

BOOLEAN
StayOn (
  VOID
  )
{
  FIRMWARE_CONFIG_ITEM Item;
  UINTN                Size;
  UINT8                Value = 0;

  if (!QemuFwCfgIsAvailable () ||
      RETURN_ERROR (QemuFwCfgFindFile (QEMU_BOARD_FW_CFG_STAY_ON, &Item, &Size)) || (Size != 1)) {
    return FALSE;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (1, &Value);
  return Value != 0;
}

VOID
PowerOff (
  VOID
  )
{
  Report ("done\n");
  if (StayOn ()) {
    DEBUG ((DEBUG_INFO, "%a: checks done, staying on\n", gEfiCallerBaseName));
    return;
  }

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

// The USB-serial adapters: each Serial I/O instance of the USB-serial device
// type, in the order the debug library's lookup sees them.
UINTN
UsbSerialHandles (
  EFI_HANDLE  **Handles
  )
{
  UINTN Count = 0;

  *Handles = nullptr;
  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Count,
                                          Handles))) {
    return 0;
  }

  UINTN Kept = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_SERIAL_IO_PROTOCOL *SerialIo = nullptr;
    if (!EFI_ERROR (gBS->HandleProtocol ((*Handles)[Index], &gEfiSerialIoProtocolGuid,
                                         reinterpret_cast<VOID **> (&SerialIo))) &&
        (SerialIo->Revision >= EFI_SERIAL_IO_PROTOCOL_REVISION1p1) &&
        (SerialIo->DeviceTypeGuid != nullptr) &&
        CompareGuid (SerialIo->DeviceTypeGuid, &gUsbSerialDeviceTypeGuid)) {
      (*Handles)[Kept++] = (*Handles)[Index];
    }
  }

  return Kept;
}

// The root port of the USB device whose interface is the Serial I/O child's
// parent (the child itself has no device path), counted from 1; 0: unknown.
UINT32
UsbPortOf (
  EFI_HANDLE  Child
  )
{
  UINTN       Count   = 0;
  EFI_HANDLE *Handles = nullptr;
  UINT32      Port    = 0;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiUsbIoProtocolGuid, nullptr, &Count,
                                          &Handles))) {
    return 0;
  }

  for (UINTN Index = 0; (Index < Count) && (Port == 0); Index++) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens     = nullptr;
    UINTN                                OpenCount = 0;
    BOOLEAN                              Parent    = FALSE;

    if (EFI_ERROR (gBS->OpenProtocolInformation (Handles[Index], &gEfiUsbIoProtocolGuid, &Opens,
                                                 &OpenCount))) {
      continue;
    }

    for (UINTN Open = 0; Open < OpenCount; Open++) {
      Parent = Parent || (((Opens[Open].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) &&
                          (Opens[Open].ControllerHandle == Child));
    }

    FreePool (Opens);
    EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    if (!Parent || EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid,
                                                   reinterpret_cast<VOID **> (&Node)))) {
      continue;
    }

    for (; !IsDevicePathEnd (Node); Node = NextDevicePathNode (Node)) {
      if ((DevicePathType (Node) == MESSAGING_DEVICE_PATH) &&
          (DevicePathSubType (Node) == MSG_USB_DP)) {
        Port = reinterpret_cast<USB_DEVICE_PATH *> (Node)->ParentPortNumber + 1u;
      }
    }
  }

  FreePool (Handles);
  return Port;
}

// A scenario's plug script: (operation, argument) byte pairs, run one step
// a tick once the checks are done, while the boot goes on.
enum UsbStep : UINT8 {
  // Until exactly argument adapters are bound.
  kWaitForAdapters = QEMU_BOARD_USB_STEP_WAIT,
  // The after-console group again: the driver prints.
  kSignal = QEMU_BOARD_USB_STEP_SIGNAL,
  // The host removes the adapter on root port argument, or plugs it back.
  kAskUnplug = QEMU_BOARD_USB_STEP_UNPLUG,
  kAskPlug   = QEMU_BOARD_USB_STEP_PLUG,
  // BAR0 and the bridges' windows over a RAM pattern, then back.
  kMoveBmcBar    = QEMU_BOARD_USB_STEP_MOVE_BMC_BAR,
  kRestoreBmcBar = QEMU_BOARD_USB_STEP_RESTORE_BMC_BAR,
};

// The BMC's path as the platform numbered it: upstream bridge 00:0E.0, the
// bridge on its secondary bus, the BMC device on that one's.
constexpr UINT8  kBmcRootPort       = BMC_LOG_BRIDGE_DEVICE;
constexpr UINT32 kBridgeSecondary   = 0x19;
constexpr UINT32 kBridgeMemoryRange = 0x20;
constexpr UINT32 kBar0              = 0x10;
constexpr UINT64 kBmcBarSize        = SIZE_16MB;
constexpr UINT64 kLogWindowOffset   = BMC_LOG_WINDOW_OFFSET;
constexpr UINT64 kLogWindowSize     = BMC_LOG_WINDOW_DECODED;
constexpr UINT32 kRamPattern        = 0xA5C3F00F;

struct BmcPathSave {
  UINTN                Upstream;
  UINTN                Downstream;
  UINTN                Bmc;
  UINT32               Bar0;
  UINT32               UpstreamWindow;
  UINT32               DownstreamWindow;
  EFI_PHYSICAL_ADDRESS Ram; // 0: nothing moved
};

BmcPathSave mBmcPathSave;

UINT32
MemoryRange (
  EFI_PHYSICAL_ADDRESS  Base,
  UINT64                Size
  )
{
  return static_cast<UINT32> ((((Base + Size - 1) >> 16) & 0xFFF0) << 16) |
         static_cast<UINT32> ((Base >> 16) & 0xFFF0);
}

VOID
MoveBmcBar (
  VOID
  )
{
  BmcPathSave &Save = mBmcPathSave;

  Save.Upstream   = PCI_LIB_ADDRESS (0, kBmcRootPort, 0, 0);
  Save.Downstream = PCI_LIB_ADDRESS (PciRead8 (Save.Upstream + kBridgeSecondary), 0, 0, 0);
  Save.Bmc        = PCI_LIB_ADDRESS (PciRead8 (Save.Downstream + kBridgeSecondary), 0, 0, 0);

  // RAM where a log window can lie: 12 MiB into a 16 MiB-aligned BAR.
  Save.Ram = 0;
  for (EFI_PHYSICAL_ADDRESS Bar = SIZE_256MB; Bar < SIZE_2GB - kBmcBarSize; Bar += kBmcBarSize) {
    EFI_PHYSICAL_ADDRESS Window = Bar + kLogWindowOffset;
    if (!EFI_ERROR (gBS->AllocatePages (AllocateAddress, EfiBootServicesData,
                                        EFI_SIZE_TO_PAGES (kLogWindowSize), &Window))) {
      Save.Ram = Window;
      break;
    }
  }

  if (Save.Ram == 0) {
    Report ("check ram-pattern-kept FAIL\n");
    return;
  }

  SetMem32 (reinterpret_cast<VOID *> (Save.Ram), kLogWindowSize, kRamPattern);

  const EFI_PHYSICAL_ADDRESS Bar = Save.Ram - kLogWindowOffset;
  Save.Bar0                      = PciRead32 (Save.Bmc + kBar0);
  Save.UpstreamWindow            = PciRead32 (Save.Upstream + kBridgeMemoryRange);
  Save.DownstreamWindow          = PciRead32 (Save.Downstream + kBridgeMemoryRange);
  PciWrite32 (Save.Upstream + kBridgeMemoryRange, MemoryRange (Bar, kBmcBarSize));
  PciWrite32 (Save.Downstream + kBridgeMemoryRange, MemoryRange (Bar, kBmcBarSize));
  PciWrite32 (Save.Bmc + kBar0, static_cast<UINT32> (Bar) | (Save.Bar0 & 0xF));
  Report ("fact bmc-bar-moved-to=0x%lx\n", Bar);
}

VOID
RestoreBmcBar (
  VOID
  )
{
  BmcPathSave &Save = mBmcPathSave;

  if (Save.Ram == 0) {
    return;
  }

  PciWrite32 (Save.Bmc + kBar0, Save.Bar0);
  PciWrite32 (Save.Downstream + kBridgeMemoryRange, Save.DownstreamWindow);
  PciWrite32 (Save.Upstream + kBridgeMemoryRange, Save.UpstreamWindow);

  const UINT32 *Words = reinterpret_cast<const UINT32 *> (Save.Ram);
  UINTN         Kept  = 0;
  for (UINTN Word = 0; Word < kLogWindowSize / sizeof (UINT32); Word++) {
    Kept += (Words[Word] == kRamPattern) ? 1 : 0;
  }

  Report ("fact ram-pattern-words-kept=%u\n", static_cast<UINT32> (Kept));
  Report ("check ram-pattern-kept %a\n",
          (Kept == kLogWindowSize / sizeof (UINT32)) ? "pass" : "FAIL");
  gBS->FreePages (Save.Ram, EFI_SIZE_TO_PAGES (kLogWindowSize));
  Save.Ram = 0;
}

constexpr UINTN  kMaxUsbSteps          = 32;
constexpr UINT64 kUsbStepInterval      = 20 * 10000; // 20 ms in 100 ns units
constexpr UINTN  kSlowStepMicroseconds = 2 * kUsbStepInterval / 10;

UINT8     mUsbSteps[2 * kMaxUsbSteps];
UINTN     mUsbStepCount = 0;
UINTN     mUsbStep      = 0;
UINTN     mSignals      = 0;
EFI_EVENT mUsbStepTimer = nullptr;
EFI_EVENT mUsbStepDone  = nullptr;
BOOLEAN   mSignalOwed   = FALSE;
UINTN     mOvertaken    = 0;

// In the group beside the driver's event: both are queued by one signal,
// so a step that finds this one still owed ran ahead of the driver too.
VOID
EFIAPI
OnScriptSignal (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  mSignalOwed = FALSE;
}

// A one-shot timer, armed again only once a step's own notifications have
// run: a periodic timer that ticks while a slow host is still in a step
// queues the next step ahead of the driver's notify function, which then
// prints after the following step (a BAR already restored, or power off).
VOID
EFIAPI
ArmNextUsbStep (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->SetTimer (mUsbStepTimer, TimerRelative, kUsbStepInterval);
}

BOOLEAN
LoadUsbSteps (
  VOID
  )
{
  FIRMWARE_CONFIG_ITEM Item;
  UINTN                Size;

  if (!QemuFwCfgIsAvailable () ||
      RETURN_ERROR (QemuFwCfgFindFile (QEMU_BOARD_FW_CFG_USB_STEPS, &Item, &Size)) ||
      (Size > sizeof (mUsbSteps)) || (Size % 2 != 0)) {
    return FALSE;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (Size, mUsbSteps);
  mUsbStepCount = Size / 2;
  return TRUE;
}

VOID
EFIAPI
RunUsbStep (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  if (mSignalOwed) {
    mOvertaken++;
  }

  if (mUsbStep == mUsbStepCount) {
    gBS->CloseEvent (Event);
    Check ("usb-steps-after-signals", mOvertaken == 0);
    PowerOff ();
    return;
  }

  const UINT8 Operation = mUsbSteps[2 * mUsbStep];
  const UINT8 Argument  = mUsbSteps[2 * mUsbStep + 1];
  EFI_HANDLE *Handles   = nullptr;
  const UINTN Adapters  = UsbSerialHandles (&Handles);

  switch (Operation) {
  case kWaitForAdapters:
    if (Adapters != Argument) {
      break;
    }

    Report ("fact usb-adapters-bound=%u\n", static_cast<UINT32> (Adapters));
    mUsbStep++;
    break;
  case kSignal:
    // Which adapter the driver's lookup finds first, before it looks.
    Report ("fact usb-signal-%u-first-port=%u\n", static_cast<UINT32> (++mSignals),
            (Adapters != 0) ? UsbPortOf (Handles[0]) : 0u);
    // Outlasts a tick, as a step on a loaded host does: the next tick is
    // due before the group's members are queued, on every host.
    gBS->Stall (kSlowStepMicroseconds);
    mSignalOwed = TRUE;
    EfiEventGroupSignal (&gAfterConsoleEventGroupGuid);
    mUsbStep++;
    break;
  case kMoveBmcBar:
    MoveBmcBar ();
    mUsbStep++;
    break;
  case kRestoreBmcBar:
    RestoreBmcBar ();
    mUsbStep++;
    break;
  case kAskUnplug:
  case kAskPlug:
    Report ("request %a %u\n", (Operation == kAskUnplug) ? "unplug" : "plug",
            static_cast<UINT32> (Argument));
    mUsbStep++;
    break;
  default:
    Report ("check usb-step-known FAIL\n");
    mUsbStep = mUsbStepCount;
    break;
  }

  if (Handles != nullptr) {
    FreePool (Handles);
  }

  // Queued behind whatever this step signalled, at the same TPL.
  gBS->SignalEvent (mUsbStepDone);
}

VOID
EFIAPI
RunChecks (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);

  Report ("fact tpl=%u\n", static_cast<UINT32> (CurrentTpl ()));
  Report (
      "fact usb-serial-setting=%u\n",
      static_cast<UINT32> (PcdGetExBool (&gTolvanePkgTokenSpaceGuid, PcdDebugToUsbSerialEnable)));
  CheckDebugMask ();
  CheckHostData ();

  // The adapters bind later in the boot, when the boot manager connects
  // every device: a plug script runs from a timer while the boot goes on.
  EFI_EVENT ScriptSignal;
  if (LoadUsbSteps () &&
      !EFI_ERROR (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnScriptSignal, nullptr,
                                      &gAfterConsoleEventGroupGuid, &ScriptSignal)) &&
      !EFI_ERROR (gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunUsbStep,
                                    nullptr, &mUsbStepTimer)) &&
      !EFI_ERROR (gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArmNextUsbStep, nullptr,
                                    &mUsbStepDone)) &&
      !EFI_ERROR (gBS->SetTimer (mUsbStepTimer, TimerRelative, kUsbStepInterval))) {
    return;
  }

  PowerOff ();
}

EFI_EVENT mRunChecksEvent = nullptr;

// Every member of the group was queued when it was signalled; an event
// signalled now queues behind them at the same TPL, so the checks see the
// driver's notify function done, whichever of the two was created first.
VOID
EFIAPI
OnAfterConsole (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);
  gBS->SignalEvent (mRunChecksEvent);
}

} // namespace

/**
  Arranges for the checks to run once the after-console group is signalled.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_SUCCESS  The events are created.
  @return              The error of creating one.
**/
extern "C"
EFI_STATUS
EFIAPI
GuestCheckDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS Status =
      gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunChecks, nullptr, &mRunChecksEvent);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_EVENT AfterConsoleEvent;
  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnAfterConsole, nullptr,
                               &gAfterConsoleEventGroupGuid, &AfterConsoleEvent);
  ASSERT_EFI_ERROR (Status);
  return Status;
}
