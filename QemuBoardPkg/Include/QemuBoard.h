/** @file
  What the virtual server's firmware and the host that runs it agree on: the
  fw_cfg files that carry a scenario and the I/O ports that the host captures.

  tools/lib/qemu_board/machine.py reads the #define values from this file.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef QEMU_BOARD_H_
#define QEMU_BOARD_H_

#include <Base.h>

///
/// GUID HOBs for the DXE phase, one QEMU_BOARD_HOB_RECORD after another.
///
#define QEMU_BOARD_FW_CFG_HOBS "opt/tolvane/hobs"

///
/// CMOS bytes to store before DXE: (index, value) byte pairs.
///
#define QEMU_BOARD_FW_CFG_CMOS "opt/tolvane/cmos"

///
/// One byte: PcdDebugToUsbSerialEnable (0 or 1).
///
#define QEMU_BOARD_FW_CFG_USB_SERIAL "opt/tolvane/usb-serial"

///
/// The data of an "EFIDebug" variable to store before the driver loads, as an
/// earlier boot's setup would have left it; at most 16 bytes.
///
#define QEMU_BOARD_FW_CFG_EFIDEBUG "opt/tolvane/efidebug"

///
/// UINT32: where the 32-bit PCI aperture starts instead, within OVMF's own.
/// The host passes the board's layout, which puts the BMC device's BAR0 at
/// 0x94000000 as a real board does, unless a scenario keeps OVMF's.
///
#define QEMU_BOARD_FW_CFG_PCI_MMIO32_BASE "opt/tolvane/pci-mmio32-base"

///
/// One byte: non-zero keeps the virtual server running after the in-guest
/// checks, for a person at its console.
///
#define QEMU_BOARD_FW_CFG_STAY_ON "opt/tolvane/stay-on"

///
/// A plug script for the in-guest checks to run once they are done:
/// (operation, argument) byte pairs, see GuestCheckDxe.
///
#define QEMU_BOARD_FW_CFG_USB_STEPS "opt/tolvane/usb-steps"

///
/// The plug script's operations, each with its argument byte.
///
#define QEMU_BOARD_USB_STEP_WAIT 'w'
#define QEMU_BOARD_USB_STEP_SIGNAL 's'
#define QEMU_BOARD_USB_STEP_UNPLUG 'u'
#define QEMU_BOARD_USB_STEP_PLUG 'p'
/// Moves the BMC device's BAR0, and both bridges' memory windows with it,
/// so that its log window would cover RAM the guest fills with a pattern.
#define QEMU_BOARD_USB_STEP_MOVE_BMC_BAR 'm'
/// Checks the pattern (check ram-pattern-kept) and puts BAR0 and the
/// windows back.
#define QEMU_BOARD_USB_STEP_RESTORE_BMC_BAR 'r'

///
/// The host-data block as the in-guest checks expect it: a UINT32, the
/// block's size in bytes, then one QEMU_BOARD_HOST_DATA_SLICE a slice, in
/// block order. The host sends its own description, never the firmware's.
///
#define QEMU_BOARD_FW_CFG_HOST_DATA_LAYOUT "opt/tolvane/host-data-layout"

///
/// The in-guest checks report here, one text line a result.
///
#define QEMU_BOARD_CHECK_REPORT_PORT 0x0441

#pragma pack(1)

///
/// Header of one HOB record; Size bytes of HOB data follow it.
///
typedef struct {
  GUID   Name;
  UINT32 Size;
} QEMU_BOARD_HOB_RECORD;

///
/// One slice of the host-data block: the HOB it comes from and where it lies.
///
typedef struct {
  GUID   Hob;
  UINT32 Offset;
  UINT32 Size;
} QEMU_BOARD_HOST_DATA_SLICE;

#pragma pack()

#endif
