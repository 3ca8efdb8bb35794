// A stack of its own for each call into the image. A dead loop never
// returns on real hardware; here the watchdog leaves it by abandoning the
// stack it spins on and going back to the caller's, so no frame of the image
// (nor a host frame it called through) is unwound or jumped over: their
// objects simply stay where they were, as the CPU would leave them. The next
// call starts from the top of the same memory.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ucontext.h>

namespace host {

class CallStack {
public:
  static constexpr size_t kSize = size_t{8} << 20; // as much as a host thread's

  CallStack ();
  ~CallStack ();
  CallStack (const CallStack &)            = delete;
  CallStack &operator= (const CallStack &) = delete;

  // Runs code on this stack. False when Abandon ended it; an exception that
  // leaves code is passed on to the caller.
  bool Call (const std::function<void ()> &code);

  bool Active () const
  {
    return active_;
  }
  // The stack of the innermost call running now, if any.
  static CallStack *Running ();
  // Whether sp lies in this stack's memory.
  bool Holds (uintptr_t sp) const
  {
    return sp >= base_ && sp < base_ + kSize;
  }

  // From a signal handler that interrupted code running on this stack:
  // when the handler returns, the interrupted code does not resume; the
  // call returns false instead. Only async-signal-safe work happens here.
  void Abandon (ucontext_t &interrupted);

private:
  static void              Enter ();
  [[noreturn]] static void Leave ();

  uintptr_t                     base_ = 0; // lowest usable byte, above the guard page
  ucontext_t                    caller_{};
  ucontext_t                    callee_{};
  const std::function<void ()> *code_ = nullptr;
  std::exception_ptr            error_;
  bool                          active_      = false;
  bool                          abandoned_   = false;
  uintptr_t                     abandonedSp_ = 0; // where Leave started
  // The caller's stack, as the sanitizer's fiber switches want it.
  const void *callerBottom_ = nullptr;
  size_t      callerSize_   = 0;
  unsigned    valgrindId_   = 0; // callgrind follows the switches too
};

} // namespace host
