// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Machine/CallStack.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ASAN 1
#endif
#endif

#ifdef TOLVANE_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TOLVANE_VALGRIND 1
#endif

namespace host {

namespace {

// The stack whose call runs now; a call made from inside another one runs
// on a stack of its own and puts the outer one back when it returns. Plain
// storage: the watchdog's signal handler reads it.
CallStack *gRunning = nullptr;

#ifdef TOLVANE_ASAN
// What Leave and the switch back need below the point it starts from.
constexpr uintptr_t kLeaveRoom = 64 * 1024;
#endif

// Sanitizers track which stack they are on: every switch says where it
// goes. A null save slot tells them the stack being left is done with.
void StartSwitch (void **fakeStack, const void *bottom, size_t size)
{
#ifdef TOLVANE_ASAN
  __sanitizer_start_switch_fiber (fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
}

void FinishSwitch (void *fakeStack, const void **bottom, size_t *size)
{
#ifdef TOLVANE_ASAN
  __sanitizer_finish_switch_fiber (fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
}

// AddressSanitizer's swapcontext interceptor warns once a process that it
// cannot follow such switches (which every fuzz run and sanitized test would
// print), and clears the shadow of the stack it enters. These switches tell
// the sanitizer where they go (StartSwitch, FinishSwitch), a call's frames
// leave the stack's shadow clean when they return, and Call clears what
// abandoned frames left: so the switch goes to the C library's swapcontext
// itself, and a real report still prints.
int SwapContext (ucontext_t *from, const ucontext_t *to)
{
#ifdef TOLVANE_ASAN
  using Swap       = int (*) (ucontext_t *, const ucontext_t *);
  static Swap libc = [] {
    void *const library = dlopen ("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void *const symbol  = library != nullptr ? dlsym (library, "swapcontext") : nullptr;
    return symbol != nullptr ? reinterpret_cast<Swap> (symbol) : &swapcontext;
  }();
  return libc (from, to);
#else
  return swapcontext (from, to);
#endif
}

} // namespace

CallStack::CallStack ()
{
  const size_t page = static_cast<size_t> (sysconf (_SC_PAGESIZE));
  // Pages cost nothing until a call reaches them; the lowest one stays
  // inaccessible, so an overflow faults instead of writing past the stack.
  void *p = mmap (nullptr, kSize + page, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc ();
  }
  mprotect (p, page, PROT_NONE);
  base_ = reinterpret_cast<uintptr_t> (p) + page;
#ifdef TOLVANE_VALGRIND
  valgrindId_ = VALGRIND_STACK_REGISTER (base_, base_ + kSize);
#endif
}

CallStack::~CallStack ()
{
#ifdef TOLVANE_VALGRIND
  VALGRIND_STACK_DEREGISTER (valgrindId_);
#endif
  const size_t page = static_cast<size_t> (sysconf (_SC_PAGESIZE));
  munmap (reinterpret_cast<void *> (base_ - page), kSize + page);
}

CallStack *CallStack::Running ()
{
  return gRunning;
}

bool CallStack::Call (const std::function<void ()> &code)
{
  code_      = &code;
  error_     = nullptr;
  abandoned_ = false;
  getcontext (&callee_);
  callee_.uc_stack.ss_sp   = reinterpret_cast<void *> (base_);
  callee_.uc_stack.ss_size = kSize;
  callee_.uc_link          = nullptr;
  makecontext (&callee_, &CallStack::Enter, 0);

  CallStack *const outer = gRunning;
  gRunning               = this;
  active_                = true;
  void *fakeStack        = nullptr;
  StartSwitch (&fakeStack, reinterpret_cast<const void *> (base_), kSize);
  SwapContext (&caller_, &callee_);
  FinishSwitch (fakeStack, nullptr, nullptr);
  active_  = false;
  gRunning = outer;

  if (abandoned_) {
#ifdef TOLVANE_ASAN
    // The abandoned frames' redzones are still marked, as a longjmp would
    // leave them without the sanitizer's help: the next call must find the
    // memory as a fresh stack. Leave ran a little below where the loop was.
    const uintptr_t from = std::max (base_, abandonedSp_ - kLeaveRoom);
    __asan_unpoison_memory_region (reinterpret_cast<void *> (from), base_ + kSize - from);
#endif
    return false;
  }
  if (error_) {
    std::rethrow_exception (std::exchange (error_, nullptr));
  }
  return true;
}

void CallStack::Enter ()
{
  CallStack *self = gRunning;
  FinishSwitch (nullptr, &self->callerBottom_, &self->callerSize_);
  try {
    (*self->code_) ();
  } catch (...) {
    self->error_ = std::current_exception ();
  }
  Leave ();
}

void CallStack::Leave ()
{
  CallStack *self = gRunning;
  StartSwitch (nullptr, self->callerBottom_, self->callerSize_);
  setcontext (&self->caller_);
  __builtin_unreachable ();
}

void CallStack::Abandon (ucontext_t &interrupted)
{
  greg_t *regs = interrupted.uc_mcontext.gregs;
  // Below the interrupted frame and its red zone, aligned as right after a
  // call: Leave then runs as if the interrupted code had called it, and
  // every byte above stays as the code left it.
  auto sp       = static_cast<uintptr_t> (regs[REG_RSP]) - 512;
  sp            = (sp & ~uintptr_t{15}) - sizeof (uintptr_t);
  regs[REG_RSP] = static_cast<greg_t> (sp);
  regs[REG_RIP] = reinterpret_cast<greg_t> (&CallStack::Leave);
  abandonedSp_  = sp;
  abandoned_    = true;
}

} // namespace host
