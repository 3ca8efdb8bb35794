// The test rig: the machine the image runs on, its sinks (both UARTs, the
// USB-serial adapter, the BMC log) and marks: what each sink received and
// which accesses the board recorded since the last one, so a test sees
// exactly what one call adds. The rigs of the tests and tolvane-bench's
// derive from it and add only their own domain's helpers.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Machine/Loader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// What the sinks received between a mark and now.
struct Received {
  std::string                       bmc;
  std::string                       com1;
  std::string                       com2;
  std::vector<std::vector<uint8_t>> usb; // one entry per Write, terminating zero included

  // The adapter's writes as a terminal shows them.
  std::string UsbText () const;
};

class Rig {
public:
  explicit Rig (const host::MachineOptions &options = {});
  explicit Rig (host::ImageKind kind) : Rig (host::MachineOptions{kind, {}})
  {
  }
  Rig (const Rig &)            = delete;
  Rig &operator= (const Rig &) = delete;

  host::Machine m;
  // Not plugged: a rig that wants the sink plugs it.
  fw::SerialIoDevice adapter{&fw::kUsbSerialDeviceTypeGuid};

  // The loaded image's function or global of that name, typed as declared;
  // host::MissingSymbol names a symbol the image lacks.
  template <class F> F *Function (const char *name)
  {
    return m.LoadedImage ().Function<F> (name);
  }
  template <class T> T &Global (const char *name)
  {
    return m.LoadedImage ().Global<T> (name);
  }

  // Starts a new count: the sinks' present contents are not counted (the
  // UARTs finish what they were sending first), the access record and the
  // firmware's call log start empty.
  void     Mark ();
  Received Since ();
  // Only the access record starts empty: the UARTs keep sending.
  void MarkAccesses ();

private:
  size_t bmcMark_  = 0;
  size_t com1Mark_ = 0;
  size_t com2Mark_ = 0;
  size_t usbMark_  = 0;
};

} // namespace support
