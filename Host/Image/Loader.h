// Boots the driver image on the board and firmware models. The image is a
// shared object loaded afresh for every boot, so each boot starts from the
// globals' load-time values, as a real load from the firmware volume does.
#pragma once

#include "Board/Board.h"
#include "Firmware/Firmware.h"
#include "Firmware/HobBuilder.h"

#include <string>
#include <vector>

namespace host {

struct Report {
  uint64_t    level;
  std::string text;
};

struct Assertion {
  std::string file;
  uint64_t    line;
  std::string description;
};

class Image {
public:
  explicit Image (const std::string &path);
  ~Image ();
  Image (const Image &)            = delete;
  Image &operator= (const Image &) = delete;

  // Address of a symbol of the image, or nullptr.
  void *Symbol (const char *name) const;
  template <class T> T &Global (const char *name) const
  {
    return *static_cast<T *> (Required (name));
  }

private:
  void *Required (const char *name) const;
  void *handle_;
};

enum class ImageKind {
  Firmware,  // the modules of the firmware image, as EDK II's build linked them
  BoardHook, // the same, with a board's BmcSioKindLib asking the board model
};

class Machine {
public:
  explicit Machine (ImageKind kind = ImageKind::Firmware);
  ~Machine ();
  Machine (const Machine &)            = delete;
  Machine &operator= (const Machine &) = delete;

  board::Board   board;
  fw::Firmware   firmware;
  fw::HobBuilder hobs;

  // What the image said, in order: reports, assertion lines, breakpoints.
  std::vector<Report>      reports;
  std::vector<Assertion>   assertions;
  std::vector<std::string> log;
  unsigned                 breakpoints = 0;

  // Loads a fresh copy of the image and runs its module entry as the DXE
  // dispatcher would. The image stays loaded until the next boot, so its
  // events can be signalled.
  EFI_STATUS Boot ();
  Image     &LoadedImage ();

  // The platform boot manager's signal once the consoles are connected.
  void SignalAfterConsole ();

  // Texts of the reports, in order.
  std::vector<std::string> ReportTexts () const;

  static Machine *Current ();
  void            Breakpoint ();

private:
  ImageKind              kind_;
  std::unique_ptr<Image> image_;
  Machine               *previous_;
};

// gAfterConsoleEventGroupGuid, as the boot manager knows it.
extern const EFI_GUID kAfterConsoleEventGroupGuid;

} // namespace host
