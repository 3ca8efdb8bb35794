// Model of the board's x86 side: an I/O port bus, a memory bus and the MSRs.
// Every access the driver makes lands here, in order, with its width,
// direction and value. Device models claim address ranges; an address that
// nothing claims reads all ones and swallows writes.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace model {

enum class Space { Io, Mmio, Msr };
enum class Dir { Read, Write };

struct Access {
  Space    space;
  Dir      dir;
  uint64_t address;
  unsigned width; // bytes: 1, 2, 4 or 8
  uint64_t value;
  uint64_t timeNs; // virtual time at which the access happened

  bool operator== (const Access &o) const
  {
    return space == o.space && dir == o.dir && address == o.address && width == o.width &&
           value == o.value;
  }
};

std::string Describe (const Access &a);

// What a read of width bytes returns when nothing drives the bus.
inline uint64_t AllOnes (unsigned width)
{
  return width >= 8 ? UINT64_MAX : (uint64_t{1} << (width * 8)) - 1;
}

// Virtual time. Each bus access costs a fixed amount, as a port cycle on
// the LPC bus does; device models read the clock to pace themselves.
class Clock {
public:
  static constexpr uint64_t kAccessCostNs = 1000;

  // What every access costs on this board; a test sets a faster bus.
  uint64_t accessCostNs = kAccessCostNs;

  uint64_t Now () const
  {
    return nowNs_;
  }
  void Advance (uint64_t ns)
  {
    nowNs_ += ns;
  }

private:
  uint64_t nowNs_ = 0;
};

class Device {
public:
  virtual ~Device () = default;
  // Offsets are relative to the base the device was attached at.
  virtual uint64_t Read (uint64_t offset, unsigned width)                  = 0;
  virtual void     Write (uint64_t offset, unsigned width, uint64_t value) = 0;
  // Puts the registers at their power-on values. Constructors wire a device
  // and then reset it; what tests inject or record is left alone.
  virtual void Reset () = 0;
  // Why an access of this width at this offset is a driver's mistake (a
  // width the register does not take, a register that does not exist), or
  // nullptr. The bus records it and still delivers the access, so the
  // device answers as the hardware would.
  virtual const char *GuestError (uint64_t offset, unsigned width, Dir dir) const
  {
    return nullptr;
  }
};

// An access a device refused as the driver's mistake, as an emulator logs a
// guest error.
struct GuestError {
  Access      access;
  std::string what;
};

// What the board records for tests, beside the state of its devices: every
// access in order, the guest errors, and a hook called for each access.
struct BoardRecord {
  using Observer = std::function<void (const Access &)>;

  std::vector<Access> trace;
  // Empty after a sound run: no access of a wrong width, none to a register
  // that does not exist.
  std::vector<GuestError> guestErrors;
  // Called for every access after it is traced; tests hook side effects of
  // diagnostic ports here (a debugger releasing a dead loop, say).
  Observer observer;

  // One line per guest error ("io   w16 0x70 <- 0x7a: CMOS ports take byte
  // accesses only"); empty when there is none, so a check reads
  // EXPECT_EQ (board.GuestErrorReport (), "").
  std::string GuestErrorReport () const;

  // Accesses of one space, optionally only those inside [lo, hi].
  std::vector<Access> TraceOf (Space space, uint64_t lo = 0, uint64_t hi = UINT64_MAX) const;
  void                ClearTrace ()
  {
    trace.clear ();
  }
  // Traces the access, with the guest error if it is one, and tells the
  // observer. Inline: every access the driver makes passes here.
  void See (const Access &access, const char *guestError)
  {
    trace.push_back (access);
    if (guestError != nullptr) [[unlikely]] {
      guestErrors.push_back ({access, guestError});
    }
    if (observer) {
      observer (trace.back ());
    }
  }
};

class Bus {
public:
  using Observer = BoardRecord::Observer;

  Bus (Space space, Clock &clock, BoardRecord &record)
      : space_ (space), clock_ (clock), record_ (record)
  {
  }

  // The device answers [base, base + size), at its own offsets from skew on.
  // Later attachments win overlaps.
  void Attach (Device &device, uint64_t base, uint64_t size, uint64_t skew = 0);
  // Wins over every Attach, as RAM does over a BAR a platform moved into it:
  // the host bridge never sends a RAM address to PCI.
  void AttachFirst (Device &device, uint64_t base, uint64_t size);
  void Detach (Device &device);

  uint64_t Read (uint64_t address, unsigned width);
  void     Write (uint64_t address, unsigned width, uint64_t value);

  // Routing without tracing or time, for models that forward accesses.
  Device *Route (uint64_t address, uint64_t *offset) const;

private:
  struct Window {
    Device  *device;
    uint64_t base;
    uint64_t size;
    uint64_t skew = 0;
  };
  Space               space_;
  Clock              &clock_;
  BoardRecord        &record_;
  std::vector<Window> windows_;
  std::vector<Window> first_;
};

// The processor's side: the clock, the I/O and memory buses and the MSRs,
// with the record kept beside them.
class Board : public BoardRecord {
public:
  static constexpr uint32_t kMsrApicBase     = 0x1B;
  static constexpr uint64_t kApicBaseBspFlag = 1u << 8;
  static constexpr uint64_t kDefaultApicBase = 0xFEE00000 | kApicBaseBspFlag | (1u << 11);

  Board ();
  Board (const Board &)            = delete;
  Board &operator= (const Board &) = delete;

  Clock clock;
  Bus   io;
  Bus   mmio;
  // The MSRs the processor implements. Any other one is a guest error (a
  // real processor raises #GP): it reads 0, and a write keeps the value.
  std::map<uint32_t, uint64_t> msrs;
  // What a board's own BmcSioKindLib answers (16: the BMC SIO has the
  // handshake registers). Only images linked with such an instance ask.
  uint32_t bmcSioKind = 0;

  // The MSRs at their power-on values; virtual time runs on.
  void Reset ();

  // MSR accesses cost time and reach the record as bus accesses do.
  uint64_t ReadMsr (uint32_t index);
  void     WriteMsr (uint32_t index, uint64_t value);
};

// Helpers for writing expected traces.
inline Access IoW8 (uint64_t port, uint64_t value)
{
  return {Space::Io, Dir::Write, port, 1, value, 0};
}
inline Access IoR8 (uint64_t port, uint64_t value)
{
  return {Space::Io, Dir::Read, port, 1, value, 0};
}

} // namespace model
