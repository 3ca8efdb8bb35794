/** @file
  Finds the UART the build settings describe: a fixed register base, or a
  PCI UART behind a path of bridges, which is given its BAR, decoding and
  full power along the whole path on the way.

  That UART only tells whether a console is present and whose FIFO status
  gates each block of output; the data always goes to the legacy ports.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/Pci.h>
#include <Library/PcdLib.h>
#include <Library/PciLib.h>
}

#include "DualUartSerialPortLibInternal.h"

#include <PciConfigRegister.h>

namespace {

constexpr UINT8  kBridgeIo32BitDecode = 0x01;
constexpr UINT16 kPowerStateMask      = 0x0003; // 0 is D0
// The first capability follows the standard header; its power register
// follows the capability's own four bytes.
constexpr UINT16 kFirstPowerRegister = sizeof (PCI_TYPE00) + 4;
static_assert (kFirstPowerRegister == 0x44, "capabilities start past the 64-byte header");

constexpr UINTN
At (
  UINTN              Function,
  PciConfigRegister  Register
  )
{
  return Function + static_cast<UINTN> (Register);
}

// An address window of a bridge, in the units of the bridge registers: bits
// 31-20 of a memory address in bits 15-4, or 4 KiB blocks of I/O.
struct DecodeWindow {
  UINT32 Base;
  UINT32 Limit;

  constexpr BOOLEAN Contains (UINT32 Position) const
  {
    return Position >= Base && Position <= Limit;
  }

  constexpr BOOLEAN Nests (const DecodeWindow &Parent) const
  {
    return Base <= Limit && Base >= Parent.Base && Limit <= Parent.Limit;
  }
};

// What bus 0 forwards: all of the low 4 GiB and of the 64 KiB I/O space.
constexpr DecodeWindow kRootMemoryWindow = {0x0000, 0xFFF0};
constexpr DecodeWindow kRootIoWindow     = {0x0, 0xF};

// The decode a UART in the configured space needs, along its whole path.
struct DecodeKind {
  BOOLEAN Mmio;
  UINT32  BarMask;
  UINT16  CommandBit;
};

constexpr DecodeKind kMemoryDecode = {TRUE, 0xFFFFFFF0, EFI_PCI_COMMAND_MEMORY_SPACE};
constexpr DecodeKind kIoDecode     = {FALSE, 0xFFFFFFF8, EFI_PCI_COMMAND_IO_SPACE};

struct PciPathEntry {
  UINT8  Device;
  UINT8  Function;
  UINT16 PowerManagement; // config offset of PMCSR, 0 for none
};

// The bridges and the UART that the build settings route through. A list
// without its terminator, or with a cut-off entry, describes no UART.
class PciUartPath {
public:
  PciUartPath ()
      : Data (static_cast<const UINT8 *> (PcdGetPtr (PcdSerialPciDeviceInfo))),
        Size (PcdGetSize (PcdSerialPciDeviceInfo))
  {
    for (UINTN Offset = 0; Offset < Size; Offset += kEntrySize) {
      if (Data[Offset] == kEndOfPath) {
        Terminated = TRUE;
        return;
      }
      if (Size - Offset < kEntrySize) {
        return;
      }
      ++Length;
    }
  }

  BOOLEAN IsValid () const
  {
    return Terminated;
  }

  BOOLEAN IsEmpty () const
  {
    return Length == 0;
  }

  UINTN BridgeCount () const
  {
    return Length - 1;
  }

  PciPathEntry Entry (UINTN Index) const
  {
    const UINT8 *Raw = Data + Index * kEntrySize;
    return {Raw[0], Raw[1], static_cast<UINT16> (Raw[2] | (Raw[3] << 8))};
  }

  PciPathEntry Uart () const
  {
    return Entry (Length - 1);
  }

private:
  static constexpr UINTN kEntrySize = 4;
  static constexpr UINT8 kEndOfPath = 0xFF;

  const UINT8 *Data;
  UINTN        Size;
  UINTN        Length     = 0;
  BOOLEAN      Terminated = FALSE;
};

DecodeWindow
ReadBridgeMemoryWindow (
  UINTN  Bridge
  )
{
  const UINT32 Limit =
      PciRead16 (At (Bridge, PciConfigRegister::MemoryLimit)) & PciBridgeMemory::WindowMask;
  const UINT32 Base =
      PciRead16 (At (Bridge, PciConfigRegister::MemoryBase)) & PciBridgeMemory::WindowMask;
  return {Base, Limit};
}

UINT32
ReadBridgeIoBound (
  UINTN              Bridge,
  PciConfigRegister  Low,
  PciConfigRegister  Upper
  )
{
  const UINT8 Bound = PciRead8 (At (Bridge, Low));
  if ((Bound & kBridgeIo32BitDecode) == 0) {
    return Bound >> 4;
  }
  return (static_cast<UINT32> (PciRead16 (At (Bridge, Upper))) << 4) | (Bound >> 4);
}

DecodeWindow
ReadBridgeIoWindow (
  UINTN  Bridge
  )
{
  const UINT32 Limit =
      ReadBridgeIoBound (Bridge, PciConfigRegister::IoLimit, PciConfigRegister::IoLimitUpper);
  const UINT32 Base =
      ReadBridgeIoBound (Bridge, PciConfigRegister::IoBase, PciConfigRegister::IoBaseUpper);
  return {Base, Limit};
}

// Brings a function to D0. Returns whether it was in a low-power state.
BOOLEAN
LeaveLowPowerState (
  UINTN   Function,
  UINT16  PowerManagement
  )
{
  // An offset past the function's own config space names no register of
  // it, nor does an odd one: its 16-bit read would trip the access's
  // alignment assertion, whose report comes back here through the lookup.
  // Nor does one in the standard header, where the BARs are: a power
  // register follows a capability's header, and capabilities start past it.
  if ((PowerManagement < kFirstPowerRegister) ||
      (PowerManagement > PCI_EXP_MAX_CONFIG_OFFSET - sizeof (UINT16)) ||
      ((PowerManagement & 0x1) != 0)) {
    return FALSE;
  }
  const UINTN Register = Function + PowerManagement;
  if ((PciRead16 (Register) & kPowerStateMask) == 0) {
    return FALSE;
  }
  PciAnd16 (Register, static_cast<UINT16> (~kPowerStateMask));
  return TRUE;
}

// The first BAR of the decode's kind, or 0 when the UART has none.
UINTN
FindUartBar (
  UINTN             Uart,
  const DecodeKind  &Decode
  )
{
  for (UINTN Index = 0; Index < PCI_MAX_BAR; ++Index) {
    const UINTN   Bar     = At (Uart, PciConfigRegister::Bar0) + Index * sizeof (UINT32);
    const BOOLEAN IsIoBar = (PciRead32 (Bar) & PciBar::IoSpace) != 0;
    if (IsIoBar != Decode.Mmio) {
      return Bar;
    }
  }
  return 0;
}

/**
  Gives a PCI BAR an address unless it already has one.

  @return The address the BAR decodes.
**/
UINT32
AssignPciBar32 (
  UINTN   PciAddress,
  UINT32  Value,
  UINT32  Mask
  )
{
  const UINT32 Current = PciRead32 (PciAddress) & Mask;
  if (Current != 0) {
    return Current;
  }
  // 0 is what the BAR holds already, and no address.
  const UINT32 Assigned = Value & Mask;
  if (Assigned != 0) {
    PciWrite32 (PciAddress, Assigned);
  }

  return Assigned;
}

UINTN
FindPciUartRegisterBase (
  const PciUartPath  &Path
  )
{
  const DecodeKind &Decode = PcdGetBool (PcdSerialUseMmio) ? kMemoryDecode : kIoDecode;

  DecodeWindow Parent = Decode.Mmio ? kRootMemoryWindow : kRootIoWindow;
  UINTN        Bus    = 0;
  for (UINTN Index = 0; Index < Path.BridgeCount (); ++Index) {
    const PciPathEntry Entry  = Path.Entry (Index);
    const UINTN        Bridge = PCI_LIB_ADDRESS (Bus, Entry.Device, Entry.Function, 0);

    const UINT8 Secondary   = PciRead8 (At (Bridge, PciConfigRegister::SecondaryBus));
    const UINT8 Subordinate = PciRead8 (At (Bridge, PciConfigRegister::SubordinateBus));
    if (Secondary == 0 || Secondary > Subordinate) {
      return 0;
    }

    const DecodeWindow Window =
        Decode.Mmio ? ReadBridgeMemoryWindow (Bridge) : ReadBridgeIoWindow (Bridge);
    if (!Window.Nests (Parent)) {
      return 0;
    }
    Parent = Window;
    Bus    = Secondary;
  }

  const PciPathEntry UartEntry = Path.Uart ();
  const UINTN        Uart      = PCI_LIB_ADDRESS (Bus, UartEntry.Device, UartEntry.Function, 0);
  const UINTN        Bar       = FindUartBar (Uart, Decode);
  if (Bar == 0) {
    return 0;
  }

  const UINT32 Base =
      AssignPciBar32 (Bar, static_cast<UINT32> (PcdGet64 (PcdSerialRegisterBase)), Decode.BarMask);
  // A BAR still at 0 decodes nothing: neither it nor the path is enabled.
  if (Base == 0) {
    return 0;
  }

  const UINT32 Position = Decode.Mmio ? (Base >> 16) & PciBridgeMemory::WindowMask : Base >> 12;
  if (!Parent.Contains (Position)) {
    return 0;
  }

  PciOr16 (At (Uart, PciConfigRegister::Command), Decode.CommandBit);
  const BOOLEAN UartWasAsleep = LeaveLowPowerState (Uart, UartEntry.PowerManagement);

  Bus = 0;
  for (UINTN Index = 0; Index < Path.BridgeCount (); ++Index) {
    const PciPathEntry Entry  = Path.Entry (Index);
    const UINTN        Bridge = PCI_LIB_ADDRESS (Bus, Entry.Device, Entry.Function, 0);
    PciOr16 (At (Bridge, PciConfigRegister::Command), Decode.CommandBit);
    LeaveLowPowerState (Bridge, Entry.PowerManagement);
    Bus = PciRead8 (At (Bridge, PciConfigRegister::SecondaryBus));
  }

  if (UartWasAsleep) {
    // Leaving D3 may have reset the UART: turn its FIFOs back on, unflushed.
    // Only now, with every bridge above it decoding, does the write reach it.
    UartRegisterWrite (Base, UartRegister::Fcr,
                       PcdGet8 (PcdSerialFifoControl) & UartBits::Fcr::KeptBits);
  }

  return Base;
}

// 32-bit MMIO registers off a 4-byte boundary would trip the access's own
// alignment assertion, whose report comes back here: such settings describe
// no usable UART.
BOOLEAN
RegistersReachable (
  UINTN  Base
  )
{
  if (!PcdGetBool (PcdSerialUseMmio) || PcdGet8 (PcdSerialRegisterAccessWidth) != 32) {
    return TRUE;
  }
  return ((Base | PcdGet32 (PcdSerialRegisterStride)) & 0x3) == 0;
}

UINTN
DiscoverRegisterBase (
  VOID
  )
{
  const PciUartPath Path;
  if (!Path.IsValid ()) {
    return 0;
  }
  if (Path.IsEmpty ()) {
    return static_cast<UINTN> (PcdGet64 (PcdSerialRegisterBase));
  }
  return FindPciUartRegisterBase (Path);
}

} // namespace

UINTN
EFIAPI
FindUartRegisterBase (
  VOID
  )
{
  const UINTN Base = DiscoverRegisterBase ();
  return RegistersReachable (Base) ? Base : 0;
}
