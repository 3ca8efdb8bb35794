/** @file
  Appends errors, warnings and information messages to the log window in
  the BMC's memory, scrambled with a mask that the BMC-side reader shares.

  The window sits behind two bridges: upstream bridge (0, 14, 0), downstream
  bridge on its secondary bus, BMC device below that. When nothing has
  configured the path yet, each write brings it up and takes it down again,
  with BAR0 at the driver's own address. A path the platform configured is
  used as found, and the window follows BAR0 wherever the platform put it;
  while BAR0 does not decode memory, the log takes nothing.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DebugLibInternal.h"

#include <BmcLogWindow.h>

extern "C" {
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
}

namespace {

constexpr UINT32 kMsrApicBase     = 0x1B;
constexpr UINT64 kApicBaseBspFlag = BIT8;

constexpr UINT8  kRootBus      = 0;
constexpr UINT8  kSecondaryBus = 1;
constexpr UINT8  kBridgeDevice = 14;
constexpr UINT32 kBarValue     = 0x94000000;
// Base half 0x9400, limit half 0x94F0: 0x94000000..0x94FFFFFF.
constexpr UINT32 kMemoryWindow = 0x94F09400;
constexpr UINTN  kWindowOffset = 0x00C00000;

// Where the window lies on a path the driver opens itself.
constexpr UINTN  kLogWindow    = (kBarValue & 0xFFFFFFF0) + kWindowOffset;
constexpr UINT32 kLogCapacity  = BMC_LOG_DATA_CAPACITY;
constexpr UINT8  kScrambleMask = BMC_LOG_SCRAMBLE_MASK;

static_assert (kLogWindow == 0x94C00000, "window at BAR0 + 12 MiB");
static_assert (kLogWindow + BMC_LOG_DATA_OFFSET + kLogCapacity - 1 <= 0x94FFFFFF,
               "the whole window lies inside the bridges' memory range");
static_assert (BMC_LOG_SCRAMBLE_MASK <= 0xFF, "the mask is one byte");

// Bridge (type 1) and device (type 0) headers part ways at 0x10: 0x18 is a
// bridge's bus numbers but a device's BAR2.
enum class ConfigRegister : UINT16 {
  VendorId              = PCI_VENDOR_ID_OFFSET,
  Command               = PCI_COMMAND_OFFSET,
  Bar0                  = OFFSET_OF (PCI_TYPE00, Device.Bar[0]),
  Bar1                  = OFFSET_OF (PCI_TYPE00, Device.Bar[1]),
  Bar2                  = OFFSET_OF (PCI_TYPE00, Device.Bar[2]),
  BusNumbers            = PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET,
  IoBaseLimit           = OFFSET_OF (PCI_TYPE01, Bridge.IoBase),
  MemoryBaseLimit       = OFFSET_OF (PCI_TYPE01, Bridge.MemoryBase),
  PrefetchableBaseLimit = OFFSET_OF (PCI_TYPE01, Bridge.PrefetchableMemoryBase),
};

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

constexpr UINT32 kBarIoSpace   = 0x1;
constexpr UINT32 kBarTypeMask  = 0x6;
constexpr UINT32 kBarType64Bit = 0x4;
constexpr UINT64 kBarBaseMask  = ~UINT64 (0xF);
// No window: 0 is no address a window can have.
constexpr UINTN kNoWindow = 0;

struct PciFunction {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;

  UINTN
  Address (ConfigRegister Register) const
  {
    return PCI_LIB_ADDRESS (Bus, Device, Function, static_cast<UINT16> (Register));
  }

  UINT16
  Read16 (ConfigRegister Register) const
  {
    return PciRead16 (Address (Register));
  }

  UINT32
  Read32 (ConfigRegister Register) const
  {
    return PciRead32 (Address (Register));
  }

  void Write16 (ConfigRegister Register, UINT16 Value) const
  {
    PciWrite16 (Address (Register), Value);
  }

  void Write32 (ConfigRegister Register, UINT32 Value) const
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
  PathRole       Role;
  ConfigRegister Register;
  UINT8          Width;
};

// Innermost first, so that no function decodes through a bridge that is
// already gone.
constexpr ClearStep kCloseSequence[] = {
    {PathRole::Bmc, ConfigRegister::Command, 4},
    {PathRole::Bmc, ConfigRegister::Bar0, 4},
    {PathRole::Bmc, ConfigRegister::Bar1, 4},
    {PathRole::Bmc, ConfigRegister::Bar2, 4},
    {PathRole::Downstream, ConfigRegister::BusNumbers, 4},
    {PathRole::Downstream, ConfigRegister::Command, 2},
    {PathRole::Downstream, ConfigRegister::MemoryBaseLimit, 4},
    {PathRole::Downstream, ConfigRegister::PrefetchableBaseLimit, 4},
    {PathRole::Upstream, ConfigRegister::Command, 2},
    {PathRole::Upstream, ConfigRegister::IoBaseLimit, 2},
    {PathRole::Upstream, ConfigRegister::MemoryBaseLimit, 4},
    {PathRole::Upstream, ConfigRegister::PrefetchableBaseLimit, 4},
    {PathRole::Upstream, ConfigRegister::BusNumbers, 4},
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
  Finds the log window behind the BAR0 that the platform's enumeration gave
  the BMC device. The platform may have placed BAR0 anywhere, or left it
  off: the window is taken only where the device really decodes memory, so
  that no log byte lands in memory another device decodes, or none does.

  @param[in] Bmc  The BMC device on a configured path.

  @return The window's address, or kNoWindow when BAR0 is not a memory BAR
          that decodes.
**/
UINTN
ConfiguredLogWindow (
  CONST PciFunction  &Bmc
  )
{
  if ((Bmc.Read16 (ConfigRegister::Command) & EFI_PCI_COMMAND_MEMORY_SPACE) == 0) {
    return kNoWindow;
  }

  const UINT32 Bar0 = Bmc.Read32 (ConfigRegister::Bar0);
  if ((Bar0 & kBarIoSpace) != 0) {
    return kNoWindow;
  }

  UINT64 Base    = Bar0 & kBarBaseMask;
  UINT64 AllOnes = MAX_UINT32 & kBarBaseMask;
  if ((Bar0 & kBarTypeMask) == kBarType64Bit) {
    Base |= LShiftU64 (Bmc.Read32 (ConfigRegister::Bar1), 32);
    AllOnes = MAX_UINT64 & kBarBaseMask;
  }

  // 0 and all ones are what an unassigned or absent BAR reads; a window that
  // would wrap past the top of the address space has no place either.
  if ((Base == 0) || (Base == AllOnes) ||
      (Base > MAX_UINTN - kWindowOffset - BMC_LOG_DATA_OFFSET - kLogCapacity)) {
    return kNoWindow;
  }

  return static_cast<UINTN> (Base) + kWindowOffset;
}

BOOLEAN
IsBootstrapProcessor (
  VOID
  )
{
  return (AsmReadMsr64 (kMsrApicBase) & kApicBaseBspFlag) != 0;
}

VOID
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
OpenBmcLogPath (
  IN UINT8   RootBus,
  IN UINT8   SecondaryBus,
  IN UINT32  BarValue,
  IN UINT32  MemoryWindow
  )
{
  const BmcLogPath Path (RootBus, SecondaryBus);
  const UINT32     SubordinateBus = static_cast<UINT32> (SecondaryBus) + 1;

  Path.Upstream.Write32 (ConfigRegister::BusNumbers,
                         BusNumbers (RootBus, SecondaryBus, SubordinateBus));
  Path.Upstream.Write16 (ConfigRegister::IoBaseLimit, kNoIoWindow);
  Path.Upstream.Write32 (ConfigRegister::MemoryBaseLimit, MemoryWindow);
  Path.Upstream.Write32 (ConfigRegister::PrefetchableBaseLimit, MemoryWindow);
  Path.Upstream.Write16 (ConfigRegister::Command, kBridgeDecode);

  Path.Downstream.Write32 (ConfigRegister::BusNumbers,
                           BusNumbers (SecondaryBus, SubordinateBus, SubordinateBus));
  Path.Downstream.Write32 (ConfigRegister::MemoryBaseLimit, MemoryWindow);
  Path.Downstream.Write32 (ConfigRegister::PrefetchableBaseLimit, MemoryWindow);
  Path.Downstream.Write16 (ConfigRegister::Command, kBridgeDecode);

  Path.Bmc.Write32 (ConfigRegister::Bar0, BarValue);
  Path.Bmc.Write32 (ConfigRegister::Bar1, kUnusedBar);
  Path.Bmc.Write32 (ConfigRegister::Bar2, kUnusedBar);
  Path.Bmc.Write32 (ConfigRegister::Command, kDeviceDecode);

  if (Path.Bmc.Read32 (ConfigRegister::VendorId) == kNoDevice) {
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
    if (Path.Upstream.Read32 (ConfigRegister::BusNumbers) != 0) {
      LogWindow = ConfiguredLogWindow (Path.Bmc);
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

  UINT32 Index = MmioRead32 (Window + BMC_LOG_INDEX_OFFSET);

  for (UINTN Byte = 0; Byte < Length; Byte++) {
    // Also catches an index the window itself reports beyond its capacity.
    if (Index >= kLogCapacity) {
      MmioWrite32 (Window + BMC_LOG_INDEX_OFFSET, kLogCapacity);
      return;
    }

    MmioWrite8 (Window + BMC_LOG_DATA_OFFSET + Index,
                static_cast<UINT8> (static_cast<UINT8> (Buffer[Byte]) ^ kScrambleMask));
    Index++;
  }

  MmioWrite32 (Window + BMC_LOG_INDEX_OFFSET, Index);
}
