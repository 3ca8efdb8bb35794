/** @file
  The PCI configuration registers the libraries program on a path of
  bridges to a device, and the bits of them they test.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef PCI_CONFIG_REGISTER_H_
#define PCI_CONFIG_REGISTER_H_

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/Pci.h>
}

// Bridge (type 1) and device (type 0) headers part ways at 0x10: 0x18 is a
// bridge's bus numbers but a device's BAR2. A name ending in BaseLimit (or
// BusNumbers) is the wide access that covers both halves at once.
enum class PciConfigRegister : UINT16 {
  VendorId               = PCI_VENDOR_ID_OFFSET,
  Command                = PCI_COMMAND_OFFSET,
  HeaderType             = PCI_HEADER_TYPE_OFFSET,
  Bar0                   = OFFSET_OF (PCI_TYPE00, Device.Bar[0]),
  Bar1                   = OFFSET_OF (PCI_TYPE00, Device.Bar[1]),
  Bar2                   = OFFSET_OF (PCI_TYPE00, Device.Bar[2]),
  BusNumbers             = PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET,
  SecondaryBus           = PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET,
  SubordinateBus         = PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET,
  IoBaseLimit            = OFFSET_OF (PCI_TYPE01, Bridge.IoBase),
  IoBase                 = OFFSET_OF (PCI_TYPE01, Bridge.IoBase),
  IoLimit                = OFFSET_OF (PCI_TYPE01, Bridge.IoLimit),
  MemoryBaseLimit        = OFFSET_OF (PCI_TYPE01, Bridge.MemoryBase),
  MemoryBase             = OFFSET_OF (PCI_TYPE01, Bridge.MemoryBase),
  MemoryLimit            = OFFSET_OF (PCI_TYPE01, Bridge.MemoryLimit),
  PrefetchableBaseLimit  = OFFSET_OF (PCI_TYPE01, Bridge.PrefetchableMemoryBase),
  PrefetchableBaseUpper  = OFFSET_OF (PCI_TYPE01, Bridge.PrefetchableBaseUpper32),
  PrefetchableLimitUpper = OFFSET_OF (PCI_TYPE01, Bridge.PrefetchableLimitUpper32),
  IoBaseUpper            = OFFSET_OF (PCI_TYPE01, Bridge.IoBaseUpper16),
  IoLimitUpper           = OFFSET_OF (PCI_TYPE01, Bridge.IoLimitUpper16),
};

static_assert (static_cast<UINT16> (PciConfigRegister::Bar0) == PCI_BASE_ADDRESSREG_OFFSET,
               "BAR0 at 0x10");

// Bits of a BAR.
struct PciBar {
  static constexpr UINT32 IoSpace   = BIT0;
  static constexpr UINT32 TypeMask  = 0x6;
  static constexpr UINT32 Type64Bit = 0x4;
};

// Bits of a bridge's memory base and limit registers (each 16 bits): bits
// 31:20 of the first and the last address in the upper 12 bits.
struct PciBridgeMemory {
  static constexpr UINT16 WindowMask = 0xFFF0;
};

#endif
