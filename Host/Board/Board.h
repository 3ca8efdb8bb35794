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

namespace board {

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
};

class Bus {
public:
  using Observer = std::function<void (const Access &)>;

  Bus (Space space, Clock &clock, std::vector<Access> &trace, Observer &observer)
      : space_ (space), clock_ (clock), trace_ (trace), observer_ (observer)
  {
  }

  // The device answers [base, base + size). Later attachments win overlaps.
  void Attach (Device &device, uint64_t base, uint64_t size);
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
  };
  Space                space_;
  Clock               &clock_;
  std::vector<Access> &trace_;
  Observer            &observer_;
  std::vector<Window>  windows_;
};

class Board {
public:
  static constexpr uint32_t kMsrApicBase     = 0x1B;
  static constexpr uint64_t kApicBaseBspFlag = 1u << 8;
  static constexpr uint64_t kDefaultApicBase = 0xFEE00000 | kApicBaseBspFlag | (1u << 11);

  Board ();
  Board (const Board &)            = delete;
  Board &operator= (const Board &) = delete;

  Clock               clock;
  std::vector<Access> trace;
  // Called for every access after it is traced; tests hook side effects of
  // diagnostic ports here (a debugger releasing a dead loop, say).
  Bus::Observer                observer;
  Bus                          io;
  Bus                          mmio;
  std::map<uint32_t, uint64_t> msrs;
  // What a board's own BmcSioKindLib answers (16: the BMC SIO has the
  // handshake registers). Only images linked with such an instance ask.
  uint32_t bmcSioKind = 0;

  uint64_t ReadMsr (uint32_t index);
  void     WriteMsr (uint32_t index, uint64_t value);

  // Accesses of one space, optionally only those inside [lo, hi].
  std::vector<Access> TraceOf (Space space, uint64_t lo = 0, uint64_t hi = UINT64_MAX) const;
  void                ClearTrace ()
  {
    trace.clear ();
  }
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

} // namespace board
