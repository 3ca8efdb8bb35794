// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Tests/Support/Rig.h"

namespace support {

// Since cuts each text sink at the size that Mark saved and copies the adapter's later writes, so
// Mark must run before the calls under test; without one, the marks are zero and everything is
// returned.
std::string Received::UsbText () const
{
  std::string text;
  for (const std::vector<uint8_t> &write : usb) {
    for (uint8_t byte : write) {
      // Two writes of "a" and "b", each with its zero, read as "ab".
      if (byte != 0) {
        text.push_back (static_cast<char> (byte));
      }
    }
  }
  return text;
}

Rig::Rig (const host::MachineOptions &options) : m (options)
{
}

void Rig::Mark ()
{
  bmcMark_  = m.server.BmcLogText ().size ();
  com1Mark_ = m.Com1 ().size ();
  com2Mark_ = m.Com2 ().size ();
  usbMark_  = adapter.writes.size ();
  MarkAccesses ();
  m.firmware.calls.clear ();
}

void Rig::MarkAccesses ()
{
  m.board.ClearTrace ();
}

Received Rig::Since ()
{
  return {
      m.server.BmcLogText ().substr (bmcMark_),
      m.Com1 ().substr (com1Mark_),
      m.Com2 ().substr (com2Mark_),
      {adapter.writes.begin () + static_cast<std::ptrdiff_t> (usbMark_), adapter.writes.end ()}};
}

} // namespace support
