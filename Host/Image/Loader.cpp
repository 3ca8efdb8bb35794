/*
 * Loads the driver image with dlopen, runs its entry point and routes its hardware accesses back
 * to the board model. Constructing a Machine makes it current; Boot then swaps in a fresh image,
 * installs the hooks, passes on the HOB list and calls the entry. The hooks get a null context and
 * find their machine through gMachine, so machines must be destroyed in reverse order of
 * construction.
 */
#include "Image/Loader.h"
#include "Image/HostImage.h"

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>

namespace host {

const EFI_GUID kAfterConsoleEventGroupGuid = {
  0xFC7F1B38, 0x7563, 0x40C1, {0xBF, 0xCE, 0x0B, 0x84, 0x76, 0xB3, 0xDA, 0x45}};

namespace {

Machine *gMachine = nullptr;

// Dereferences without a check, so a hook may run only while a Machine exists. With two alive,
// accesses land on the newer one's board, even if the older one booted the image.
Machine &M ()
{
  return *Machine::Current ();
}

uint64_t IoRead (void *, uint64_t port, unsigned width)
{
  return M ().board.io.Read (port, width);
}

void IoWrite (void *, uint64_t port, unsigned width, uint64_t value)
{
  M ().board.io.Write (port, width, value);
}

uint64_t MmioRead (void *, uint64_t address, unsigned width)
{
  return M ().board.mmio.Read (address, width);
}

void MmioWrite (void *, uint64_t address, unsigned width, uint64_t value)
{
  M ().board.mmio.Write (address, width, value);
}

uint64_t MsrRead (void *, uint32_t index)
{
  return M ().board.ReadMsr (index);
}

void MsrWrite (void *, uint32_t index, uint64_t value)
{
  M ().board.WriteMsr (index, value);
}

void DebugPrintHook (void *, uint64_t level, const char *text)
{
  M ().reports.push_back ({level, text});
  M ().log.push_back (text);
}

void DebugAssertHook (void *, const char *file, uint64_t line, const char *description)
{
  M ().assertions.push_back ({file, line, description});
  M ().log.push_back ("ASSERT " + std::string (file) + "(" + std::to_string (line) +
                      "): " + description);
}

uint32_t BmcSioKind (void *)
{
  return M ().board.bmcSioKind;
}

constexpr HOST_IMAGE_HOOKS kHooks = {nullptr,        IoRead,          IoWrite,
                                     MmioRead,       MmioWrite,       MsrRead,
                                     MsrWrite,       DebugPrintHook,  DebugAssertHook,
                                     BmcSioKind};

// CpuBreakpoint executes int3. Like a debugger, note the stop and resume
// after the instruction.
void OnBreakpoint (int)
{
  if (Machine *m = Machine::Current ()) {
    m->Breakpoint ();
  }
}

} // namespace

Image::Image (const std::string &path) : handle_ (dlopen (path.c_str (), RTLD_NOW | RTLD_LOCAL))
{
  // Throwing from the constructor means the destructor does not run, so dlclose never sees a null
  // handle.
  if (handle_ == nullptr) {
    throw std::runtime_error (std::string ("cannot load the image: ") + dlerror ());
  }
}

Image::~Image ()
{
  dlclose (handle_);
}

void *Image::Symbol (const char *name) const
{
  return dlsym (handle_, name);
}

void *Image::Required (const char *name) const
{
  void *p = Symbol (name);
  if (p == nullptr) {
    throw std::runtime_error (std::string ("the image has no symbol ") + name);
  }
  return p;
}

Machine *Machine::Current ()
{
  return gMachine;
}

Machine::Machine (ImageKind kind) : kind_ (kind), previous_ (gMachine)
{
  gMachine = this;
  struct sigaction action {};
  action.sa_handler = OnBreakpoint;
  sigaction (SIGTRAP, &action, nullptr);
}

Machine::~Machine ()
{
  image_.reset ();
  gMachine = previous_;
}

void Machine::Breakpoint ()
{
  ++breakpoints;
  log.push_back ("breakpoint");
}

EFI_STATUS Machine::Boot ()
{
  image_.reset (); // unload the previous copy first: its globals must not survive
  // make_unique runs before the assignment drops the old pointer; without the reset above, dlopen
  // would return the copy still loaded, with its used globals.
  image_ = std::make_unique<Image> (kind_ == ImageKind::Firmware ? TOLVANE_IMAGE_PATH
                                                                 : TOLVANE_BOARD_IMAGE_PATH);
  // Must come before the entry call: the pointer is null in a fresh copy, and the register filter
  // aborts on an access without it.
  image_->Global<const HOST_IMAGE_HOOKS *> ("gHostImageHooks") = &kHooks;
  firmware.SetHobList (hobs.Data ());

  using Entry = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto *entry = reinterpret_cast<Entry *> (image_->Symbol ("_ModuleEntryPoint"));
  if (entry == nullptr) {
    throw std::runtime_error ("the image has no _ModuleEntryPoint");
  }
  return entry (firmware.ImageHandle (), firmware.SystemTable ());
}

Image &Machine::LoadedImage ()
{
  // Empty before the first Boot and after one whose load failed.
  if (!image_) {
    throw std::runtime_error ("no image loaded");
  }
  return *image_;
}

void Machine::SignalAfterConsole ()
{
  firmware.SignalGroup (kAfterConsoleEventGroupGuid);
}

std::vector<std::string> Machine::ReportTexts () const
{
  std::vector<std::string> out;
  for (const Report &r : reports) {
    out.push_back (r.text);
  }
  return out;
}

} // namespace host
