// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Machine/Loader.h"
#include "Image/HostImage.h"
#include "Machine/CallStack.h"

#include "DebugLibInternal.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <link.h>
#include <map>
#include <iterator>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <stdexcept>

namespace host {

namespace {

Machine *gMachine = nullptr;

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

uint32_t BmcSioKind (void *)
{
  return M ().board.bmcSioKind;
}

constexpr HOST_IMAGE_HOOKS kHooks = {nullptr,   IoRead,  IoWrite,  MmioRead,
                                     MmioWrite, MsrRead, MsrWrite, BmcSioKind};

// CpuBreakpoint executes int3. Like a debugger, note the stop and resume
// after the instruction.
void OnBreakpoint (int)
{
  if (Machine *m = Machine::Current ()) {
    m->Breakpoint ();
  }
}

void OnDeadLoopTimer (int, siginfo_t *, void *context)
{
  if (Machine *m = Machine::Current ()) {
    m->OnTimer (*static_cast<ucontext_t *> (context));
  }
}

// Calls into the image, one stack per level of nesting, kept for the whole
// process: runs of millions of boots map none per boot.
CallStack &FreeCallStack ()
{
  static std::vector<std::unique_ptr<CallStack>> stacks;
  for (const auto &stack : stacks) {
    if (!stack->Active ()) {
      return *stack;
    }
  }
  return *stacks.emplace_back (std::make_unique<CallStack> ());
}

const char *ImagePath (ImageKind kind)
{
  switch (kind) {
  case ImageKind::BoardHook:
    return TOLVANE_BOARD_IMAGE_PATH;
  case ImageKind::SerialSettings:
    return TOLVANE_SERIAL_IMAGE_PATH;
  case ImageKind::AssertionsOff:
    return TOLVANE_ASSERTIONS_OFF_IMAGE_PATH;
  case ImageKind::PollBound:
    return TOLVANE_POLL_BOUND_IMAGE_PATH;
  case ImageKind::Firmware:
    break;
  }
  return TOLVANE_IMAGE_PATH;
}

constexpr uint32_t kDeadLoopPort   = DEBUG_LIB_DEAD_LOOP_PORT;
constexpr uint64_t kDeadLoopSignal = DEBUG_LIB_DEAD_LOOP_SIGNATURE;

} // namespace

Image::Image (const std::string &path) : handle_ (nullptr), path_ (path)
{
  // The dynamic loader hands out the copy it has of a file: while one is
  // loaded (a copy kept for reuse, say), a fresh one comes from a private
  // copy of the file, or it would share the loaded one's globals.
  if (void *loaded = dlopen (path.c_str (), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose (loaded);
    copy_ = memfd_create ("image", MFD_CLOEXEC);
    std::ifstream           in (path, std::ios::binary);
    const std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), {});
    if (copy_ < 0 || bytes.empty () ||
        write (copy_, bytes.data (), bytes.size ()) != static_cast<ssize_t> (bytes.size ())) {
      throw std::runtime_error ("cannot copy the image " + path);
    }
    path_ = "/proc/self/fd/" + std::to_string (copy_);
  }
  handle_ = dlopen (path_.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    if (copy_ >= 0) {
      close (copy_);
    }
    throw std::runtime_error (std::string ("cannot load the image: ") + dlerror ());
  }
  link_map *map = nullptr;
  if (dlinfo (handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    throw std::runtime_error ("cannot find where the image was loaded");
  }
  struct Search {
    ElfW (Addr) base;
    std::vector<Range> *code;
  } search{map->l_addr, &code_};
  dl_iterate_phdr (
      [] (dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *> (data);
        if (info->dlpi_addr != s->base) {
          return 0;
        }
        for (ElfW (Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW (Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            s->code->push_back (
                {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
          }
        }
        return 1;
      },
      &search);
  if (code_.empty ()) {
    throw std::runtime_error ("no code found in " + path_);
  }
}

bool Image::Executes (uintptr_t pc) const
{
  for (const Range &r : code_) {
    if (pc >= r.begin && pc < r.end) {
      return true;
    }
  }
  return false;
}

Image::~Image ()
{
  dlclose (handle_);
  if (copy_ >= 0) {
    close (copy_);
  }
}

void *Image::Symbol (const char *name) const
{
  return dlsym (handle_, name);
}

namespace {

// Sanitizers keep redzones and shadow bookkeeping inside the sections: the
// copy must not be instrumented, nor become a (checked) memcpy call.
__attribute__ ((no_sanitize ("address", "undefined"))) void
CopyRaw (uint8_t *to, const uint8_t *from, size_t size)
{
  // Eight bytes at a time where both sides allow it: a boot of the fuzz
  // targets puts the sections back every time.
  size_t i = 0;
  if (((reinterpret_cast<uintptr_t> (to) | reinterpret_cast<uintptr_t> (from)) & 7) == 0) {
    auto *volatile out = reinterpret_cast<uint64_t *> (to);
    const auto *in     = reinterpret_cast<const uint64_t *> (from);
    for (; i + 8 <= size; i += 8) {
      out[i / 8] = in[i / 8];
    }
  }
  auto *volatile out = to;
  for (; i < size; ++i) {
    out[i] = from[i];
  }
}

} // namespace

void Image::Snapshot ()
{
  link_map *map = nullptr;
  if (dlinfo (handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    throw std::runtime_error ("cannot find where the image was loaded");
  }
  // The section table names .data and .bss; a coverage build keeps its
  // counters in sections of their own, which must survive a restore.
  std::ifstream file (path_, std::ios::binary);
  Elf64_Ehdr    header{};
  file.read (reinterpret_cast<char *> (&header), sizeof header);
  std::vector<Elf64_Shdr> table (header.e_shnum);
  file.seekg (static_cast<std::streamoff> (header.e_shoff));
  file.read (reinterpret_cast<char *> (table.data ()),
             static_cast<std::streamsize> (table.size () * sizeof (Elf64_Shdr)));
  if (!file || header.e_shstrndx >= table.size ()) {
    throw std::runtime_error ("cannot read the section table of " + path_);
  }
  std::vector<char> names (table[header.e_shstrndx].sh_size);
  file.seekg (static_cast<std::streamoff> (table[header.e_shstrndx].sh_offset));
  file.read (names.data (), static_cast<std::streamsize> (names.size ()));
  sections_.clear ();
  for (const Elf64_Shdr &section : table) {
    const char *name = section.sh_name < names.size () ? &names[section.sh_name] : "";
    if (std::strcmp (name, ".data") == 0 || std::strcmp (name, ".bss") == 0) {
      auto   *address = reinterpret_cast<uint8_t *> (map->l_addr + section.sh_addr);
      Section copy{address, std::vector<uint8_t> (section.sh_size)};
      CopyRaw (copy.bytes.data (), address, section.sh_size);
      sections_.push_back (std::move (copy));
    }
  }
  if (sections_.empty ()) {
    throw std::runtime_error ("no writable data found in " + path_);
  }
}

void Image::Restore ()
{
  for (const Section &section : sections_) {
    CopyRaw (section.address, section.bytes.data (), section.bytes.size ());
  }
}

void *Image::Required (const char *name) const
{
  void *p = Symbol (name);
  if (p == nullptr) {
    throw MissingSymbol (name);
  }
  return p;
}

Machine *Machine::Current ()
{
  return gMachine;
}

Machine::Machine (const MachineOptions &options)
    : server (board, options.board), kind_ (options.image), reuseImage_ (options.reuseImage),
      previous_ (gMachine)
{
  gMachine = this;
  struct sigaction action {};
  action.sa_handler = OnBreakpoint;
  sigaction (SIGTRAP, &action, nullptr);
  // A profiling timer: a dead loop spins, so CPU time runs out; SIGALRM and
  // the real-time timer stay free for whoever runs the machine (libFuzzer
  // times its runs with them).
  action.sa_handler   = nullptr;
  action.sa_sigaction = OnDeadLoopTimer;
  action.sa_flags     = SA_SIGINFO;
  sigaction (SIGPROF, &action, nullptr);
  board.observer = [this] (const model::Access &a) { OnBusAccess (a); };
  pcd.Install (firmware);
  if (options.platformData) {
    fw::AddPlatformHobs (hobs);
    systemInfo.Install (firmware);
  }
}

Machine::~Machine ()
{
  ArmDeadLoopTimer (false);
  ownImage_.reset ();
  gMachine = previous_;
}

void Machine::Breakpoint ()
{
  breakpoints.push_back (board.trace.size ());
}

void Machine::ArmDeadLoopTimer (bool on)
{
  if (on == timerArmed_) {
    return;
  }
  timerArmed_ = on;
  itimerval t{};
  if (on) {
    t.it_value.tv_usec    = 1000;
    t.it_interval.tv_usec = 1000;
  }
  setitimer (ITIMER_PROF, &t, nullptr);
}

void Machine::OnBusAccess (const model::Access &a)
{
  // The dead loop itself makes no access: any access means it was left.
  ArmDeadLoopTimer (false);
  if (a.space == model::Space::Io && a.dir == model::Dir::Write && a.address == kDeadLoopPort &&
      a.width == 4 && a.value == kDeadLoopSignal) {
    ++deadLoops;
    ArmDeadLoopTimer (true);
  }
  if (onAccess) {
    onAccess (a);
  }
}

void Machine::OnTimer (ucontext_t &interrupted)
{
  if (!timerArmed_) {
    return; // not the watchdog's
  }
  if (releaseDeadLoops) {
    if (auto *index = static_cast<volatile UINTN *> (LoadedImage ().Symbol ("mDeadLoopIndex"))) {
      *index = 1;
    }
    return;
  }
  // Only the image's own code is left where it stands: host code between
  // the dead loop's signal and the loop (an observer, say) may hold a lock
  // or be half-way through an allocation. The next tick finds the loop.
  CallStack *stack = CallStack::Running ();
  const auto pc    = static_cast<uintptr_t> (interrupted.uc_mcontext.gregs[REG_RIP]);
  const auto sp    = static_cast<uintptr_t> (interrupted.uc_mcontext.gregs[REG_RSP]);
  if (running_ != 0 && stack != nullptr && stack->Holds (sp) && image_ != nullptr &&
      image_->Executes (pc)) {
    stack->Abandon (interrupted);
  }
}

bool Machine::Run (const std::function<void ()> &code)
{
  struct Running {
    unsigned &count;
    explicit Running (unsigned &c) : count (++c)
    {
    }
    ~Running ()
    {
      --count;
    }
  } running (running_);
  const bool returned = FreeCallStack ().Call (code);
  ArmDeadLoopTimer (false);
  return returned;
}

std::optional<EFI_STATUS> Machine::Boot ()
{
  if (reuseImage_) {
    // One copy per image kind for the whole process, never unloaded.
    static std::map<ImageKind, std::unique_ptr<Image>> loaded;
    std::unique_ptr<Image>                            &image = loaded[kind_];
    if (!image) {
      image = std::make_unique<Image> (ImagePath (kind_));
      image->Snapshot ();
    } else {
      image->Restore ();
    }
    image_ = image.get ();
  } else {
    ownImage_.reset (); // unload the previous copy first: its globals must not survive
    ownImage_ = std::make_unique<Image> (ImagePath (kind_));
    image_    = ownImage_.get ();
  }
  image_->Global<const HOST_IMAGE_HOOKS *> ("gHostImageHooks") = &kHooks;
  firmware.SetHobList (hobs.Data ());
  if (beforeEntry) {
    beforeEntry (*image_);
  }

  using Entry                     = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto                    *entry  = image_->Function<Entry> ("_ModuleEntryPoint");
  EFI_STATUS               status = EFI_SUCCESS;
  if (!Run ([&] { status = entry (firmware.ImageHandle (), firmware.SystemTable ()); })) {
    return std::nullopt;
  }
  return status;
}

Image &Machine::LoadedImage ()
{
  if (image_ == nullptr) {
    throw std::runtime_error ("no image loaded");
  }
  return *image_;
}

void Machine::SignalAfterConsole ()
{
  Run ([&] { firmware.SignalGroup (kAfterConsoleEventGroupGuid); });
}

std::string Machine::Com1 ()
{
  server.com1.FinishTransmission ();
  return server.com1.WireText ();
}

std::string Machine::Com2 ()
{
  server.com2.FinishTransmission ();
  return server.com2.WireText ();
}

} // namespace host
