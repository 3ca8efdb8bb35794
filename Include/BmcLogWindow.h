/** @file
  Layout of the debug log window in the BMC's memory, and the PCI path the
  firmware reaches it by.

  Shared by the firmware that writes the log, the BMC-side reader and the
  board models, so that all agree on the path, the layout and the scramble
  mask. Plain C with no EDK II types: the host tools include it too.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef BMC_LOG_WINDOW_H_
#define BMC_LOG_WINDOW_H_

/// The path: the upstream bridge is device BMC_LOG_BRIDGE_DEVICE, function 0,
/// on bus BMC_LOG_ROOT_BUS; the downstream bridge is device 0 on its
/// secondary bus, the BMC device 0 on the bus below that. A path nothing has
/// configured is opened with the downstream bridge on BMC_LOG_SECONDARY_BUS.
#define BMC_LOG_ROOT_BUS 0U
#define BMC_LOG_BRIDGE_DEVICE 14U
#define BMC_LOG_SECONDARY_BUS 1U

/// The BMC's BAR0 on a path the firmware opens itself, and the memory window
/// both bridges then forward (base half 0x9400, limit half 0x94F0:
/// 0x94000000..0x94FFFFFF).
#define BMC_LOG_DRIVER_BAR 0x94000000U
#define BMC_LOG_BRIDGE_WINDOW 0x94F09400U

/// The window lies this far into the memory behind BAR0; the BMC decodes
/// BMC_LOG_WINDOW_DECODED bytes there for the log, whatever part it uses.
#define BMC_LOG_WINDOW_OFFSET 0x00C00000U
#define BMC_LOG_WINDOW_DECODED 0x00400000U

/// Every stored byte is the message byte XORed with this mask.
#define BMC_LOG_SCRAMBLE_MASK 0x5AU

/// 32-bit presence word; reads all ones when no window answers.
#define BMC_LOG_PRESENCE_OFFSET 0x0U
#define BMC_LOG_ABSENT 0xFFFFFFFFU

/// 32-bit count of data bytes stored so far.
#define BMC_LOG_INDEX_OFFSET 0x4U

/// Data byte i lies at BMC_LOG_DATA_OFFSET + i.
#define BMC_LOG_DATA_OFFSET 0x8U
#define BMC_LOG_DATA_CAPACITY 0x003FFFF0U

#endif
