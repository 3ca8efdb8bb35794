// PCI Express configuration space through the ECAM window at 0x80000000
// (256 buses, 4 KiB per function) on the memory bus.
//
// Functions are registered at a (bus, device, function). Bus 0 is always
// reachable; a function on bus N > 0 answers only while type-1 bridges,
// starting from a bridge on bus 0, route N down to it (secondary <= N <=
// subordinate at each step, the last bridge's secondary bus being N).
// Anything else reads all ones, as a master abort does.
//
// A bridge forwards memory inside its memory window or its prefetchable
// window (64-bit by default).
//
// Registers keep per-bit write masks, so BARs size like hardware and
// read-only fields stay put. An endpoint BAR can be given a device model
// (DecodeBar): that device then answers the BAR's region on the memory or
// I/O bus only while the endpoint is in D0 with the matching decode bit on,
// and there address by address: where every bridge above it forwards
// (decode bit on, a window holding the address). Hardware routes each
// access on its own, so a BAR that the windows cover only in part still
// answers in that part.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace model {

class PciBridge;

class PciFunction {
public:
  static constexpr size_t   kConfigSize       = 4096;
  static constexpr uint16_t kCommand          = 0x04;
  static constexpr uint16_t kStatus           = 0x06;
  static constexpr uint16_t kHeaderType       = 0x0E;
  static constexpr uint16_t kBar0             = 0x10;
  static constexpr uint16_t kCapabilities     = 0x34;
  static constexpr uint16_t kCommandIo        = 0x0001;
  static constexpr uint16_t kCommandMemory    = 0x0002;
  static constexpr uint16_t kCommandBusMaster = 0x0004;

  PciFunction (uint16_t vendor, uint16_t device, uint8_t headerType);
  virtual ~PciFunction () = default;

  virtual PciBridge *AsBridge ()
  {
    return nullptr;
  }

  uint8_t bus = 0, device = 0, function = 0; // where it is registered

  // A config cycle: bytes past the 4 KiB space read all ones, writes
  // change only writable bits.
  uint64_t ConfigRead (uint32_t reg, unsigned width) const;
  void     ConfigWrite (uint32_t reg, unsigned width, uint64_t value);

  // Test access, bypassing the write masks.
  uint8_t  Get8 (uint32_t reg) const;
  uint16_t Get16 (uint32_t reg) const;
  uint32_t Get32 (uint32_t reg) const;
  void     Set (uint32_t reg, unsigned width, uint64_t value);
  void     SetWritable (uint32_t reg, unsigned width, uint64_t mask);

  uint16_t Command () const
  {
    return Get16 (kCommand);
  }

  // A power-management capability whose PMCSR sits at pmcsr (the offset a
  // serial PCI path entry names); state is the D-state it comes out of
  // reset in, 0 to 3.
  void AddPowerManagement (uint16_t pmcsr, uint8_t state);

  // What software can change goes back to its power-on value (0, the
  // power-on D-state); identities, capabilities and BAR types stay.
  void    Reset ();
  uint8_t PowerState () const; // D0 without the capability
  bool    InD0 () const
  {
    return PowerState () == 0;
  }

  struct ConfigAccess {
    uint32_t reg;
    unsigned width;
    uint64_t value;
  };
  // Record: config cycles written, as sent. A reset leaves it.
  std::vector<ConfigAccess> writes;

protected:
  std::array<uint8_t, kConfigSize> config_{};
  std::array<uint8_t, kConfigSize> writable_{};
  size_t                           writableEnd_  = 0; // no writable byte at or past it
  uint16_t                         pmcsr_        = 0;
  uint8_t                          powerOnState_ = 0;
};

class PciEndpoint : public PciFunction {
public:
  enum class BarKind { Io, Memory32, Memory64 };
  static constexpr unsigned kBarCount = 6;

  explicit PciEndpoint (uint16_t vendor = 0x1234, uint16_t device = 0x0001);

  // Size is a power of two; a 64-bit BAR takes index and index + 1.
  void     AddBar (unsigned index, BarKind kind, uint64_t size);
  uint64_t BarAddress (unsigned index) const;
  uint64_t BarSize (unsigned index) const
  {
    return bars_.at (index).size;
  }
  BarKind BarKindOf (unsigned index) const
  {
    return bars_.at (index).kind;
  }

private:
  struct Bar {
    BarKind  kind = BarKind::Memory32;
    uint64_t size = 0; // 0: not implemented (reads 0, ignores writes)
  };
  std::array<Bar, kBarCount> bars_{};
};

class PciBridge : public PciFunction {
public:
  static constexpr uint16_t kPrimaryBus         = 0x18;
  static constexpr uint16_t kSecondaryBus       = 0x19;
  static constexpr uint16_t kSubordinateBus     = 0x1A;
  static constexpr uint16_t kIoBase             = 0x1C;
  static constexpr uint16_t kIoLimit            = 0x1D;
  static constexpr uint16_t kMemoryBase         = 0x20;
  static constexpr uint16_t kMemoryLimit        = 0x22;
  static constexpr uint16_t kPrefetchBase       = 0x24;
  static constexpr uint16_t kPrefetchLimit      = 0x26;
  static constexpr uint16_t kPrefetchBaseUpper  = 0x28;
  static constexpr uint16_t kPrefetchLimitUpper = 0x2C;
  static constexpr uint16_t kIoBaseUpper        = 0x30;
  static constexpr uint16_t kIoLimitUpper       = 0x32;

  // io32: the bridge implements 32-bit I/O decode (upper base/limit);
  // prefetch64: a 64-bit prefetchable window (upper base/limit halves).
  explicit PciBridge (bool io32 = false, uint16_t vendor = 0x1234, uint16_t device = 0x0002,
                      bool prefetch64 = true);

  PciBridge *AsBridge () override
  {
    return this;
  }

  uint8_t Secondary () const
  {
    return Get8 (kSecondaryBus);
  }
  uint8_t Subordinate () const
  {
    return Get8 (kSubordinateBus);
  }
  bool RoutesBus (uint8_t target) const
  {
    return Secondary () != 0 && Secondary () <= target && target <= Subordinate ();
  }

  void SetBuses (uint8_t primary, uint8_t secondary, uint8_t subordinate);
  // Inclusive address ranges: memory in 1 MiB units, I/O in 4 KiB units.
  // base > limit closes the window.
  void SetMemoryWindow (uint32_t base, uint32_t limit);
  // In 1 MiB units too; above 4 GiB only with a 64-bit prefetchable window.
  void SetPrefetchableWindow (uint64_t base, uint64_t limit);
  void SetIoWindow (uint32_t base, uint32_t limit);

  // Whether the bridge passes [address, address + size) downstream.
  bool ForwardsMemory (uint64_t address, uint64_t size) const;
  bool ForwardsIo (uint64_t address, uint64_t size) const;

  // An inclusive address range.
  struct Range {
    uint64_t first;
    uint64_t last;
  };
  // The ranges the bridge passes downstream now, at most two (memory and
  // prefetchable, or I/O); returns how many.
  unsigned Forwarded (bool io, std::array<Range, 2> &ranges) const;

private:
  bool io32_;
  bool prefetch64_;
};

class PciExpress : public Device {
public:
  static constexpr uint64_t kBase = 0x80000000;
  static constexpr uint64_t kSize = 0x10000000;
  // Host bridge register read for the serial FIFO check mode.
  static constexpr uint16_t kFifoCheckModeRegister = 0xFC;

  // The buses that decoded BARs appear on. A host bridge sits at 00:00.0.
  PciExpress (Bus &mmio, Bus &io);

  void Attach ()
  {
    mmio_.Attach (*this, kBase, kSize);
  }

  PciFunction &AddFunction (uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor = 0x1234,
                            uint16_t device = 0x0000);
  PciEndpoint &AddEndpoint (uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor = 0x1234,
                            uint16_t device = 0x0001);
  PciBridge   &AddBridge (uint8_t bus, uint8_t dev, uint8_t fn, bool io32 = false,
                          bool prefetch64 = true);

  PciFunction &HostBridge ()
  {
    return *Registered (0, 0, 0);
  }
  void SetFifoCheckMode (uint8_t mode)
  {
    HostBridge ().Set (kFifoCheckModeRegister, 1, mode);
  }

  // Registered there, whether or not a config cycle can reach it.
  PciFunction *Registered (uint8_t bus, uint8_t dev, uint8_t fn) const;
  // What a config cycle to (bus, dev, fn) reaches now.
  PciFunction *Reach (uint8_t bus, uint8_t dev, uint8_t fn) const;
  // The bridges a cycle to bus passes, from bus 0 down; none if unroutable.
  std::optional<std::vector<const PciBridge *>> PathTo (uint8_t bus) const;

  // Hook for device models behind a BAR (see the top of this file).
  void DecodeBar (PciEndpoint &endpoint, unsigned index, Device &target);
  // Re-evaluates every decoded BAR; config writes do this themselves, tests
  // call it after changing registers with Set.
  void Refresh ();
  // Where the BAR lies while some of it decodes.
  std::optional<uint64_t> DecodedAt (const PciEndpoint &endpoint, unsigned index) const;
  // Whether all of [address, address + size) reaches the BAR's device now.
  bool Decodes (const PciEndpoint &endpoint, unsigned index, uint64_t address, uint64_t size) const;

  uint64_t Read (uint64_t offset, unsigned width) override;
  void     Write (uint64_t offset, unsigned width, uint64_t value) override;
  // Every function back to its power-on configuration: no bus numbers, no
  // windows, no BARs, decoding off; so nothing behind a BAR answers.
  void        Reset () override;
  const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override;

private:
  // The parts of a BAR that every bridge on its path forwards, apart and in
  // order. Each bridge adds at most one, so eight hold any path the boards
  // build.
  struct Pieces {
    std::array<PciBridge::Range, 8> at{};
    unsigned                        count = 0;
    bool                            operator== (const Pieces &other) const
    {
      return count == other.count &&
             std::equal (at.begin (), at.begin () + count, other.at.begin (),
                         [] (auto &a, auto &b) { return a.first == b.first && a.last == b.last; });
    }
  };

  // Stands for one BAR on its bus, so that moving it never disturbs other
  // windows of the target device.
  class BarWindow : public Device {
  public:
    BarWindow (PciEndpoint &endpoint, unsigned index, Device &target)
        : endpoint (endpoint), index (index), target (target)
    {
    }
    uint64_t Read (uint64_t offset, unsigned width) override
    {
      return target.Read (offset, width);
    }
    void Write (uint64_t offset, unsigned width, uint64_t value) override
    {
      target.Write (offset, width, value);
    }
    void Reset () override
    {
      // The target is a device of its own, reset with its board.
    }
    const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override
    {
      return target.GuestError (offset, width, dir);
    }

    PciEndpoint            &endpoint;
    unsigned                index;
    Device                 &target;
    std::optional<uint64_t> base;
    Pieces                  pieces; // where it answers: the BAR less what the bridges drop
  };

  static uint32_t Key (uint8_t bus, uint8_t dev, uint8_t fn)
  {
    return uint32_t{bus} << 8 | uint32_t (dev & 0x1F) << 3 | (fn & 0x7);
  }
  template <typename F> F &Add (uint8_t bus, uint8_t dev, uint8_t fn, std::unique_ptr<F> f);
  // Where the BAR lies while some of it decodes, and the parts that do.
  std::optional<uint64_t> Wanted (const BarWindow &w, Pieces &pieces) const;
  // Steps from bus 0 down to bus, giving visit each bridge passed; false
  // when no bridge routes on or visit says stop.
  template <class Visit> bool Walk (uint8_t bus, Visit &&visit) const;

  Bus                                             &mmio_;
  Bus                                             &io_;
  std::map<uint32_t, std::unique_ptr<PciFunction>> functions_;
  std::vector<std::unique_ptr<BarWindow>>          windows_;
};

} // namespace model
