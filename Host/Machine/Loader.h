// Boots the driver image on the board and firmware models. The image is a
// shared object loaded afresh for every boot (or, for runs of many boots,
// loaded once and its writable data put back as loaded), so each boot starts
// from the globals' load-time values, as a real load from the firmware
// volume does.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/ServerBoard.h"
#include "Firmware/Firmware.h"
#include "Firmware/HobBuilder.h"
#include "Firmware/PlatformData.h"
#include "Firmware/Protocols.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <ucontext.h>
#include <vector>

namespace host {

// A symbol the caller asked the image for and the image does not export.
class MissingSymbol : public std::runtime_error {
public:
  explicit MissingSymbol (const std::string &name)
      : std::runtime_error ("the image has no symbol " + name), name_ (name)
  {
  }
  const std::string &name () const
  {
    return name_;
  }

private:
  std::string name_;
};

class Image {
public:
  explicit Image (const std::string &path);
  ~Image ();
  Image (const Image &)            = delete;
  Image &operator= (const Image &) = delete;

  // Address of a symbol of the image, or nullptr.
  void *Symbol (const char *name) const;
  // The image's global or function of that name, typed as declared
  // (Function<decltype (DebugPrint)> ("DebugPrint")); MissingSymbol when
  // the image has none.
  template <class T> T &Global (const char *name) const
  {
    static_assert (!std::is_function_v<T>, "a function: use Function<F>");
    return *static_cast<T *> (Required (name));
  }
  template <class F> F *Function (const char *name) const
  {
    static_assert (std::is_function_v<F>, "F is a function type, as decltype (Name) gives it");
    return reinterpret_cast<F *> (Required (name));
  }

  // Keeps the image's writable data (.data, .bss) as it is now, and puts it
  // back: the globals then read as right after the snapshot.
  void Snapshot ();
  void Restore ();

  // Whether pc lies in the image's code.
  bool Executes (uintptr_t pc) const;

private:
  struct Section {
    uint8_t             *address;
    std::vector<uint8_t> bytes;
  };

  struct Range {
    uintptr_t begin;
    uintptr_t end;
  };

  void                *Required (const char *name) const;
  void                *handle_;
  std::string          path_;
  std::vector<Section> sections_;
  std::vector<Range>   code_;
  int                  copy_ = -1; // the private copy's file, when one was needed
};

enum class ImageKind {
  Firmware,       // the modules of the firmware image, as EDK II's build linked them
  BoardHook,      // the same, with a board's BmcSioKindLib asking the board model
  SerialSettings, // the same, with the serial port's settings read from
                  // gHostSerialSettings, which a test may change per boot
  AssertionsOff,  // the firmware's modules with PcdDebugPropertyMask's
                  // assertion bit cleared
  PollBound,      // the same, with the serial port's waits giving up after
                  // TOLVANE_POLL_BOUND_IMAGE_LIMIT polls, as a fuzz build's do
};

struct MachineOptions {
  ImageKind                 image = ImageKind::Firmware;
  model::ServerBoardOptions board;
  // The normal hand-off: every platform data HOB, and the system-info
  // interface installed before the driver loads. Off: an empty HOB list and
  // no interface, for tests that build their own.
  bool platformData = true;
  // Boots take one copy of the image, loaded once per process, with its
  // writable data put back as loaded: a fresh load at a fraction of the
  // cost, for runs of many boots. Machines that share it must not overlap.
  bool reuseImage = false;
};

class Machine {
public:
  explicit Machine (const MachineOptions &options = {});
  explicit Machine (ImageKind kind) : Machine (MachineOptions{kind, {}})
  {
  }
  ~Machine ();
  Machine (const Machine &)            = delete;
  Machine &operator= (const Machine &) = delete;

  model::Board       board;
  model::ServerBoard server;
  fw::Firmware       firmware;
  fw::PcdDatabase    pcd;
  fw::HobBuilder     hobs;
  fw::SystemInfo     systemInfo;

  // Breakpoints the image executed (int3), each with the number of bus
  // accesses made before it, so tests can place it in the trace.
  std::vector<size_t> breakpoints;
  // Dead loops entered (the "pooL" write to port 0xE8). By default a dead
  // loop ends the call that entered it, as a watchdog would; with
  // releaseDeadLoops a debugger releases it and the code goes on.
  unsigned deadLoops        = 0;
  bool     releaseDeadLoops = false;
  // Called for every bus access, after the device saw it.
  std::function<void (const model::Access &)> onAccess;
  // Called between loading a fresh image and running its module entry:
  // the place to patch the image's settings, as a build would.
  std::function<void (Image &)> beforeEntry;

  // Loads a fresh copy of the image and runs its module entry as the DXE
  // dispatcher would. The image stays loaded until the next boot, so its
  // events can be signalled. A second Boot() on the same machine loads
  // another copy into the same running firmware: what the first copy
  // installed stays in the protocol database, and the board (the BMC's
  // memory among it) keeps its state. Returns the entry's status, or nothing when a
  // dead loop ended the boot.
  std::optional<EFI_STATUS> Boot ();
  Image                    &LoadedImage ();

  // Runs code of the image on a stack of its own; false when a dead loop
  // ended it. The dead loop's stack is left as it was, never unwound.
  bool Run (const std::function<void ()> &code);

  // The platform boot manager's signal once the consoles are connected.
  void SignalAfterConsole ();

  // What each UART put on the wire, as a terminal would show it.
  std::string Com1 ();
  std::string Com2 ();

  static Machine *Current ();
  void            Breakpoint ();
  void            OnTimer (ucontext_t &interrupted);

private:
  void OnBusAccess (const model::Access &access);
  void ArmDeadLoopTimer (bool on);

  ImageKind              kind_;
  bool                   reuseImage_;
  std::unique_ptr<Image> ownImage_;
  Image                 *image_ = nullptr;
  Machine               *previous_;
  unsigned               running_    = 0; // calls of Run under way
  bool                   timerArmed_ = false;
};

// The group the boot manager signals once the consoles are connected.
inline constexpr const EFI_GUID &kAfterConsoleEventGroupGuid = pkg::gAfterConsoleEventGroupGuid;

} // namespace host
