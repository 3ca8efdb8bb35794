/** @file
  Appends errors, warnings and information messages to the log window in
  the BMC's memory, scrambled with a mask that the BMC-side reader shares.

  The window sits behind two bridges: upstream bridge (0, 14, 0), downstream
  bridge on its secondary bus, BMC device below that. When nothing has
  configured the path yet, each write brings it up and takes it down again,
  with BAR0 at the driver's own address. A path the platform configured is
  used as found: the chain is followed from the upstream bridge's bus
  numbers, and the window, wherever the BMC's BAR0 puts it, is written only
  when both bridges forward all of it to the BMC and the firmware's memory
  map holds no system memory in it. Anything else leaves the log out of
  that message.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DebugLibInternal.h"

#include <BmcLogWindow.h>
#include <PciConfigRegister.h>

extern "C" {
#include <PiDxe.h>
#include <Guid/DxeServices.h>
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/DebugSystemTable.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
}

namespace {

constexpr UINT32 kMsrApicBase     = 0x1B;
constexpr UINT64 kApicBaseBspFlag = BIT8;

constexpr UINT8  kRootBus      = BMC_LOG_ROOT_BUS;
constexpr UINT8  kSecondaryBus = BMC_LOG_SECONDARY_BUS;
constexpr UINT8  kBridgeDevice = BMC_LOG_BRIDGE_DEVICE;
constexpr UINT32 kBarValue     = BMC_LOG_DRIVER_BAR;
constexpr UINT32 kMemoryWindow = BMC_LOG_BRIDGE_WINDOW;
constexpr UINTN  kWindowOffset = BMC_LOG_WINDOW_OFFSET;
constexpr UINT64 kWindowSize   = BMC_LOG_WINDOW_DECODED;

// Where the window lies on a path the driver opens itself.
constexpr UINTN  kLogWindow    = (kBarValue & 0xFFFFFFF0) + kWindowOffset;
constexpr UINT32 kLogCapacity  = BMC_LOG_DATA_CAPACITY;
constexpr UINT8  kScrambleMask = BMC_LOG_SCRAMBLE_MASK;

static_assert (kLogWindow == 0x94C00000, "window at BAR0 + 12 MiB");
static_assert (kLogWindow + BMC_LOG_DATA_OFFSET + kLogCapacity - 1 <= 0x94FFFFFF,
               "the whole window lies inside the bridges' memory range");
static_assert (BMC_LOG_SCRAMBLE_MASK <= 0xFF, "the mask is one byte");
static_assert (BMC_LOG_DATA_OFFSET + kLogCapacity <= kWindowSize, "the log fits its window");

constexpr UINT32
BusNumbers (
  UINT32  Primary,
  UINT32  Secondary,
  UINT32  Subordinate
  )
{
  return Primary | (Secondary << 8) | (Subordinate << 16);
}

constexpr UINT16 kBridgeDecode = EFI_PCI_COMMAND_IO_SPACE | EFI_PCI_COMMAND_MEMORY_SPACE;
constexpr UINT32 kDeviceDecode = kBridgeDecode;
// Base above limit: the bridges forward no I/O.
constexpr UINT16 kNoIoWindow = 0x00F0;
constexpr UINT32 kUnusedBar  = 0xFFFFFFFF;
constexpr UINT32 kNoDevice   = 0xFFFFFFFF;

constexpr UINT64 kBarBaseMask = ~UINT64 (0xF);
// No window: 0 is no address a window can have.
constexpr UINTN kNoWindow = 0;

constexpr UINT8 kHeaderLayoutMask = 0x7F; // bit 7 marks a multi-function device
constexpr UINT8 kNoBus            = 0xFF; // what a bus number reads where nothing answers

// A bridge's memory base and limit registers: bits 31:20 of the first and
// the last address in the upper 12 bits of each half.
constexpr UINT32 kBridgeWindowMask     = PciBridgeMemory::WindowMask;
constexpr UINT32 kBridgeWindowShift    = 16;
constexpr UINT64 kBridgeWindowLimit    = 0xFFFFF;
constexpr UINT32 kPrefetchableTypeMask = 0xF;
constexpr UINT32 kPrefetchable64Bit    = 0x1;

// x86-64 has at most 52 physical address bits; a BAR beyond them is what a
// BAR1 reading all ones makes of a 64-bit BAR0, not an address.
constexpr UINT64 kAddressSpaceEnd = UINT64 (1) << 52;

struct PciFunction {
  UINT8 Bus;
  // Register 0 in PciLib's addressing, worked out once for all the reads.
  UINTN Base;

  PciFunction (UINT8 FunctionBus, UINT8 Device, UINT8 Function)
      : Bus (FunctionBus), Base (PCI_LIB_ADDRESS (FunctionBus, Device, Function, 0))
  {
  }

  UINTN
  EFIAPI
  Address (PciConfigRegister Register) const
  {
    return Base + static_cast<UINT16> (Register);
  }

  UINT8
  EFIAPI
  Read8 (PciConfigRegister Register) const
  {
    return PciRead8 (Address (Register));
  }

  UINT16
  EFIAPI
  Read16 (PciConfigRegister Register) const
  {
    return PciRead16 (Address (Register));
  }

  UINT32
  EFIAPI
  Read32 (PciConfigRegister Register) const
  {
    return PciRead32 (Address (Register));
  }

  VOID EFIAPI Write16 (PciConfigRegister Register, UINT16 Value) const
  {
    PciWrite16 (Address (Register), Value);
  }

  VOID EFIAPI Write32 (PciConfigRegister Register, UINT32 Value) const
  {
    PciWrite32 (Address (Register), Value);
  }
};

enum class PathRole : UINT8 { Upstream, Downstream, Bmc };

struct BmcLogPath {
  PciFunction Upstream;
  PciFunction Downstream;
  PciFunction Bmc;

  BmcLogPath (UINT8 RootBus, UINT8 SecondaryBus)
      : Upstream{RootBus, kBridgeDevice, 0},
        Downstream{SecondaryBus, 0, 0}, Bmc{static_cast<UINT8> (SecondaryBus + 1), 0, 0}
  {
  }

  const PciFunction &Of (PathRole Role) const
  {
    switch (Role) {
    case PathRole::Upstream:
      return Upstream;
    case PathRole::Downstream:
      return Downstream;
    case PathRole::Bmc:
      break;
    }
    return Bmc;
  }
};

struct ClearStep {
  PathRole          Role;
  PciConfigRegister Register;
  UINT8             Width;
};

// Innermost first, so that no function decodes through a bridge that is
// already gone.
constexpr ClearStep kCloseSequence[] = {
    {PathRole::Bmc, PciConfigRegister::Command, 4},
    {PathRole::Bmc, PciConfigRegister::Bar0, 4},
    {PathRole::Bmc, PciConfigRegister::Bar1, 4},
    {PathRole::Bmc, PciConfigRegister::Bar2, 4},
    {PathRole::Downstream, PciConfigRegister::BusNumbers, 4},
    {PathRole::Downstream, PciConfigRegister::Command, 2},
    {PathRole::Downstream, PciConfigRegister::MemoryBaseLimit, 4},
    {PathRole::Downstream, PciConfigRegister::PrefetchableBaseLimit, 4},
    {PathRole::Upstream, PciConfigRegister::Command, 2},
    {PathRole::Upstream, PciConfigRegister::IoBaseLimit, 2},
    {PathRole::Upstream, PciConfigRegister::MemoryBaseLimit, 4},
    {PathRole::Upstream, PciConfigRegister::PrefetchableBaseLimit, 4},
    {PathRole::Upstream, PciConfigRegister::BusNumbers, 4},
};

// TRUE while a write holds the log's write index.
BOOLEAN mBmcLogBusy = FALSE;

// Clears mBmcLogBusy on every way out of a write.
class BmcLogBusyGuard {
public:
  BmcLogBusyGuard ()
  {
    mBmcLogBusy = TRUE;
  }

  ~BmcLogBusyGuard ()
  {
    mBmcLogBusy = FALSE;
  }

  BmcLogBusyGuard (const BmcLogBusyGuard &)            = delete;
  BmcLogBusyGuard &operator= (const BmcLogBusyGuard &) = delete;
};

/**
  Checks that a function on the path is a bridge whose bus numbers hold
  together with the chain above it, and gives its secondary and subordinate
  buses.

  @param[in]  Bridge       Where the bridge belongs.
  @param[in]  Buses        Its bus number register, already read.
  @param[in]  Above        The subordinate bus of the bridge above it; kNoBus
                           for the upstream bridge.
  @param[out] Secondary    Its secondary bus.
  @param[out] Subordinate  Its subordinate bus.

  @retval TRUE   The bridge routes a range of buses below its own.
  @retval FALSE  Not a bridge, or its bus numbers are zero, all ones or out
                 of order.
**/
BOOLEAN
EFIAPI
IsLinkOfChain (
  CONST PciFunction  &Bridge,
  UINT32             Buses,
  UINT8              Above,
  UINT8              &Secondary,
  UINT8              &Subordinate
  )
{
  const UINT8 Primary = static_cast<UINT8> (Buses);

  Secondary   = static_cast<UINT8> (Buses >> 8);
  Subordinate = static_cast<UINT8> (Buses >> 16);
  if ((Primary != Bridge.Bus) || (Secondary <= Bridge.Bus) || (Secondary == kNoBus) ||
      (Secondary > Subordinate) || (Subordinate > Above)) {
    return FALSE;
  }

  return (Bridge.Read8 (PciConfigRegister::HeaderType) & kHeaderLayoutMask) ==
         HEADER_TYPE_PCI_TO_PCI_BRIDGE;
}

/**
  Checks that a bridge passes every address of [Start, End] downstream:
  memory decode on and the range inside its memory window or its
  prefetchable window. The prefetchable window is read only when the other
  one does not cover the range.

  @param[in] Bridge  A bridge on the path.
  @param[in] Start   The first address.
  @param[in] End     The last address.

  @retval TRUE   The bridge forwards the whole range.
  @retval FALSE  It forwards none or only part of it.
**/
BOOLEAN
EFIAPI
ForwardsRange (
  CONST PciFunction  &Bridge,
  UINT64             Start,
  UINT64             End
  )
{
  if ((Bridge.Read16 (PciConfigRegister::Command) & EFI_PCI_COMMAND_MEMORY_SPACE) == 0) {
    return FALSE;
  }

  const UINT32 Memory = Bridge.Read32 (PciConfigRegister::MemoryBaseLimit);
  UINT64       Base   = LShiftU64 (Memory & kBridgeWindowMask, kBridgeWindowShift);
  UINT64       Limit =
      LShiftU64 ((Memory >> 16) & kBridgeWindowMask, kBridgeWindowShift) | kBridgeWindowLimit;

  // A base above the limit closes a window; then no range lies inside it.
  if ((Base <= Start) && (End <= Limit)) {
    return TRUE;
  }

  const UINT32 Prefetchable = Bridge.Read32 (PciConfigRegister::PrefetchableBaseLimit);

  Base = LShiftU64 (Prefetchable & kBridgeWindowMask, kBridgeWindowShift);
  Limit =
      LShiftU64 ((Prefetchable >> 16) & kBridgeWindowMask, kBridgeWindowShift) | kBridgeWindowLimit;
  if ((Prefetchable & kPrefetchableTypeMask) == kPrefetchable64Bit) {
    Base |= LShiftU64 (Bridge.Read32 (PciConfigRegister::PrefetchableBaseUpper), 32);
    Limit |= LShiftU64 (Bridge.Read32 (PciConfigRegister::PrefetchableLimitUpper), 32);
  }

  return (Base <= Start) && (End <= Limit);
}

/**
  Finds the firmware's memory space services through the system table the
  debug library keeps, without a set-up step of its own.

  @return The DXE services table, or NULL before the system table is kept or
          while its configuration table names none.
**/
DXE_SERVICES *
EFIAPI
FindDxeServices (
  VOID
  )
{
  if ((mDebugSystemTable == nullptr) || (mDebugSystemTable->ConfigurationTable == nullptr)) {
    return nullptr;
  }

  for (UINTN Entry = 0; Entry < mDebugSystemTable->NumberOfTableEntries; Entry++) {
    const EFI_CONFIGURATION_TABLE &Table = mDebugSystemTable->ConfigurationTable[Entry];
    if (IsSameGuid (Table.VendorGuid, gEfiDxeServicesTableGuid)) {
      DXE_SERVICES *const Services = static_cast<DXE_SERVICES *> (Table.VendorTable);
      if ((Services == nullptr) || (Services->Hdr.Signature != DXE_SERVICES_SIGNATURE) ||
          (Services->GetMemorySpaceDescriptor == nullptr)) {
        return nullptr;
      }

      return Services;
    }
  }

  return nullptr;
}

/**
  Checks [Start, End] against the firmware's memory map: every part of it
  must be memory-mapped I/O or unassigned. The map is consulted only where
  it can be: once the debug library has the system table and at TPL_NOTIFY
  or lower, since the map's lock raises to TPL_NOTIFY. Elsewhere the
  bridges' windows alone decide.

  @param[in] Start  The first address.
  @param[in] End    The last address.

  @retval TRUE   No part of the range is memory, or the map cannot be
                 reached now.
  @retval FALSE  Part of it is system, reserved or other memory, or the map
                 does not describe it.
**/
BOOLEAN
EFIAPI
IsClearOfMemory (
  UINT64  Start,
  UINT64  End
  )
{
  DXE_SERVICES *const Services = FindDxeServices ();

  if ((Services == nullptr) || (DebugLibCurrentTpl () > TPL_NOTIFY)) {
    return TRUE;
  }

  UINT64 Address = Start;

  for (;;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;

    if (EFI_ERROR (Services->GetMemorySpaceDescriptor (Address, &Descriptor))) {
      return FALSE;
    }

    if ((Descriptor.GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo) &&
        (Descriptor.GcdMemoryType != EfiGcdMemoryTypeNonExistent)) {
      return FALSE;
    }

    // A descriptor that does not hold the address would never end the walk.
    if ((Descriptor.Length == 0) || (Descriptor.BaseAddress > Address) ||
        (Descriptor.Length - 1 > MAX_UINT64 - Descriptor.BaseAddress)) {
      return FALSE;
    }

    const UINT64 Last = Descriptor.BaseAddress + Descriptor.Length - 1;
    if (Last < Address) {
      return FALSE;
    }

    if (Last >= End) {
      return TRUE;
    }

    Address = Last + 1;
  }
}

/**
  Finds the log window on a path the platform configured. The platform may
  have numbered the buses, placed BAR0 and opened the bridges' windows
  anyhow, or put another device where ours would be: the window is taken
  only where the chain from the upstream bridge holds together, the BMC
  device decodes its BAR0 and both bridges forward the whole window to it,
  and none of it is memory, so that no log byte lands in RAM or in another
  device.

  @param[in] Path   The upstream bridge (the others are found from it).
  @param[in] Buses  The upstream bridge's bus number register, already read.

  @return The window's address, or kNoWindow.
**/
UINTN
EFIAPI
ConfiguredLogWindow (
  CONST BmcLogPath  &Path,
  UINT32            Buses
  )
{
  UINT8 Secondary;
  UINT8 Subordinate;

  if (!IsLinkOfChain (Path.Upstream, Buses, kNoBus, Secondary, Subordinate)) {
    return kNoWindow;
  }

  const PciFunction Downstream{Secondary, 0, 0};
  const UINT8       Above = Subordinate;

  if (!IsLinkOfChain (Downstream, Downstream.Read32 (PciConfigRegister::BusNumbers), Above,
                      Secondary, Subordinate)) {
    return kNoWindow;
  }

  const PciFunction Bmc{Secondary, 0, 0};

  if ((Bmc.Read32 (PciConfigRegister::VendorId) == kNoDevice) ||
      ((Bmc.Read8 (PciConfigRegister::HeaderType) & kHeaderLayoutMask) != HEADER_TYPE_DEVICE) ||
      ((Bmc.Read16 (PciConfigRegister::Command) & EFI_PCI_COMMAND_MEMORY_SPACE) == 0)) {
    return kNoWindow;
  }

  const UINT32 Bar0 = Bmc.Read32 (PciConfigRegister::Bar0);
  if ((Bar0 & PciBar::IoSpace) != 0) {
    return kNoWindow;
  }

  UINT64 Base    = Bar0 & kBarBaseMask;
  UINT64 AllOnes = MAX_UINT32 & kBarBaseMask;
  if ((Bar0 & PciBar::TypeMask) == PciBar::Type64Bit) {
    Base |= LShiftU64 (Bmc.Read32 (PciConfigRegister::Bar1), 32);
    AllOnes = MAX_UINT64 & kBarBaseMask;
  }

  // 0 and all ones are what an unassigned or absent BAR reads.
  if ((Base == 0) || (Base == AllOnes) ||
      (Base >= kAddressSpaceEnd - kWindowOffset - kWindowSize) ||
      (Base > MAX_UINTN - kWindowOffset - kWindowSize)) {
    return kNoWindow;
  }

  const UINT64 Start = Base + kWindowOffset;
  const UINT64 End   = Start + kWindowSize - 1;

  if (!ForwardsRange (Path.Upstream, Start, End) || !ForwardsRange (Downstream, Start, End) ||
      !IsClearOfMemory (Start, End)) {
    return kNoWindow;
  }

  return static_cast<UINTN> (Start);
}

BOOLEAN
EFIAPI
IsBootstrapProcessor (
  VOID
  )
{
  return (AsmReadMsr64 (kMsrApicBase) & kApicBaseBspFlag) != 0;
}

VOID
EFIAPI
CloseBmcLogPath (
  IN UINT8  RootBus,
  IN UINT8  SecondaryBus
  )
{
  const BmcLogPath Path (RootBus, SecondaryBus);

  for (const ClearStep &Step : kCloseSequence) {
    const PciFunction &Function = Path.Of (Step.Role);
    if (Step.Width == sizeof (UINT16)) {
      Function.Write16 (Step.Register, 0);
    } else {
      Function.Write32 (Step.Register, 0);
    }
  }
}

EFI_STATUS
EFIAPI
OpenBmcLogPath (
  IN UINT8   RootBus,
  IN UINT8   SecondaryBus,
  IN UINT32  BarValue,
  IN UINT32  MemoryWindow
  )
{
  const BmcLogPath Path (RootBus, SecondaryBus);
  const UINT32     SubordinateBus = static_cast<UINT32> (SecondaryBus) + 1;

  Path.Upstream.Write32 (PciConfigRegister::BusNumbers,
                         BusNumbers (RootBus, SecondaryBus, SubordinateBus));
  Path.Upstream.Write16 (PciConfigRegister::IoBaseLimit, kNoIoWindow);
  Path.Upstream.Write32 (PciConfigRegister::MemoryBaseLimit, MemoryWindow);
  Path.Upstream.Write32 (PciConfigRegister::PrefetchableBaseLimit, MemoryWindow);
  Path.Upstream.Write16 (PciConfigRegister::Command, kBridgeDecode);

  Path.Downstream.Write32 (PciConfigRegister::BusNumbers,
                           BusNumbers (SecondaryBus, SubordinateBus, SubordinateBus));
  Path.Downstream.Write32 (PciConfigRegister::MemoryBaseLimit, MemoryWindow);
  Path.Downstream.Write32 (PciConfigRegister::PrefetchableBaseLimit, MemoryWindow);
  Path.Downstream.Write16 (PciConfigRegister::Command, kBridgeDecode);

  Path.Bmc.Write32 (PciConfigRegister::Bar0, BarValue);
  Path.Bmc.Write32 (PciConfigRegister::Bar1, kUnusedBar);
  Path.Bmc.Write32 (PciConfigRegister::Bar2, kUnusedBar);
  Path.Bmc.Write32 (PciConfigRegister::Command, kDeviceDecode);

  if (Path.Bmc.Read32 (PciConfigRegister::VendorId) == kNoDevice) {
    CloseBmcLogPath (RootBus, SecondaryBus);
    return EFI_NOT_FOUND;
  }

  return EFI_SUCCESS;
}

// Opens the path when nobody has configured it and closes it again on every
// way out, so that a write never leaves the bridges programmed behind the
// platform's PCI enumeration.
class BmcLogPathSession {
public:
  BmcLogPathSession ()
  {
    const BmcLogPath Path (kRootBus, kSecondaryBus);

    // Whoever configured the path owns it; it is used as found.
    const UINT32 Buses = Path.Upstream.Read32 (PciConfigRegister::BusNumbers);
    if (Buses != 0) {
      LogWindow = ConfiguredLogWindow (Path, Buses);
      return;
    }

    // A failed open has already taken the path down.
    Opened    = !EFI_ERROR (OpenBmcLogPath (kRootBus, kSecondaryBus, kBarValue, kMemoryWindow));
    LogWindow = Opened ? kLogWindow : kNoWindow;
  }

  ~BmcLogPathSession ()
  {
    if (Opened) {
      CloseBmcLogPath (kRootBus, kSecondaryBus);
    }
  }

  BmcLogPathSession (const BmcLogPathSession &)            = delete;
  BmcLogPathSession &operator= (const BmcLogPathSession &) = delete;

  UINTN
  EFIAPI
  Window () const
  {
    return LogWindow;
  }

private:
  BOOLEAN Opened    = FALSE;
  UINTN   LogWindow = kNoWindow;
};

} // namespace

VOID
EFIAPI
BmcLogWrite (
  IN CONST CHAR8  *Buffer,
  IN UINTN        Length
  )
{
  // Application processors would race the BSP on the write index.
  if (!IsBootstrapProcessor ()) {
    return;
  }

  // A notify function printing in the middle of a write would store its text
  // at the index the interrupted write still holds, and the interrupted write
  // would then overwrite it and the index: the nested message is dropped
  // here and still reaches the other sinks.
  if (mBmcLogBusy) {
    return;
  }

  if ((Buffer == nullptr) && (Length != 0)) {
    return;
  }

  BmcLogBusyGuard   Busy;
  BmcLogPathSession Session;

  const UINTN Window = Session.Window ();
  if (Window == kNoWindow) {
    return;
  }

  if (MmioRead32 (Window + BMC_LOG_PRESENCE_OFFSET) == BMC_LOG_ABSENT) {
    return;
  }

  const UINT32 Index = MmioRead32 (Window + BMC_LOG_INDEX_OFFSET);

  // A message longer than the room left fills the window; an index the
  // window itself reports beyond its capacity leaves no room.
  const UINTN   Room     = (Index < kLogCapacity) ? kLogCapacity - Index : 0;
  const BOOLEAN Fills    = Length > Room;
  const UINT32  NewIndex = Fills ? kLogCapacity : Index + static_cast<UINT32> (Length);
  CONST UINT8  *Next     = reinterpret_cast<CONST UINT8 *> (Buffer);
  CONST UINT8  *End      = Next + (Fills ? Room : Length);
  UINTN         Data     = Window + BMC_LOG_DATA_OFFSET + Index;

  if (Next < End) {
    do {
      MmioWrite8 (Data++, static_cast<UINT8> (*Next ^ kScrambleMask));
    } while (++Next < End);
  }

  MmioWrite32 (Window + BMC_LOG_INDEX_OFFSET, NewIndex);
}
