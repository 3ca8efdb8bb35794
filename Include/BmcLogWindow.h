/** @file
  Layout of the debug log window in the BMC's memory.

  Shared by the firmware that writes the log and the BMC-side reader, so that
  both agree on the layout and on the scramble mask. Plain C with no EDK II
  types: the host tools include it too.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef BMC_LOG_WINDOW_H_
#define BMC_LOG_WINDOW_H_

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
