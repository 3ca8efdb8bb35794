// A 16550A UART on the I/O (or memory) bus. The transmitter drains its
// 16-byte FIFO at the programmed baud rate in virtual time, 10 bits a
// character at 115200 / divisor, so a driver that does not wait for it
// loses bytes exactly as real hardware would. What leaves the shift
// register is captured as a terminal on the line would see it.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace model {

// The registers. Thr to Scr are also the offsets (in strides) they answer
// at: offset 2 reads as IIR and writes FCR; Dll and Dlm take offsets 0 and 1
// while LCR's divisor latch bit is set. A write is recorded under the
// register it reached.
enum class UartReg : uint8_t { Thr, Ier, Fcr, Lcr, Mcr, Lsr, Msr, Scr, Dll, Dlm };

const char *Name (UartReg reg);

// The register file; tests preset it to model what an earlier phase left.
// A reset puts these values back.
struct UartRegisters {
  uint8_t lcr = 0x00;
  uint8_t dll = 0x0C;
  uint8_t dlm = 0x00;
  uint8_t ier = 0x00;
  uint8_t mcr = 0x00;
  uint8_t fcr = 0x00; // last value written; FCR itself is write-only
  uint8_t scr = 0x00;
};

enum class UartFault {
  None,
  NeverEmpty, // the transmitter is stuck: nothing drains, LSR never shows THRE/TEMT
  AllOnes,    // nothing answers: every read is all ones, writes vanish
};

struct UartWrite {
  UartReg  reg;
  uint8_t  value;
  uint64_t timeNs;
};

// What a test drives and reads beside the register file: the peer's modem
// lines, injected faults, pacing, and the record of writes. A reset leaves
// all of it.
struct UartInstruments {
  // Modem status inputs (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80).
  uint8_t   msrInputs = 0x30; // CTS and DSR asserted
  UartFault fault     = UartFault::None;
  // Each character leaves the line at once: for runs that do not look at
  // timing and should not spend virtual time (or host time) on it.
  bool instantDrain = false;
  // When set, IIR bits 6-7 read this instead of what FCR enabled (a 16550
  // without working FIFOs reads 0x80, say).
  std::optional<uint8_t> iirFifoBits;
  // Every register write, THR included, in order.
  std::vector<UartWrite> writes;
  // Bytes written while the FIFO (or holding register) was full.
  size_t overruns = 0;
};

class Uart16550 : public Device, public UartRegisters, public UartInstruments {
public:
  // The bits the model acts on, by register.
  struct Ier {
    static constexpr uint8_t ThreInterrupt = 0x02;
  };
  struct Iir {
    static constexpr uint8_t NoInterrupt = 0x01;
    static constexpr uint8_t ThreEmpty   = 0x02;
    static constexpr uint8_t FifosOn     = 0xC0;
  };
  struct Fcr {
    static constexpr uint8_t Enable  = 0x01;
    static constexpr uint8_t ResetRx = 0x02;
    static constexpr uint8_t ResetTx = 0x04;
  };
  struct Lcr {
    static constexpr uint8_t LineBits = 0x3F;
    static constexpr uint8_t Dlab     = 0x80;
  };
  struct Mcr {
    static constexpr uint8_t Loopback = 0x10;
  };
  struct Lsr {
    static constexpr uint8_t Thre = 0x20;
    static constexpr uint8_t Temt = 0x40;
  };
  struct Msr {
    static constexpr uint8_t Cts = 0x10;
    static constexpr uint8_t Dsr = 0x20;
  };

  static constexpr size_t   kFifoDepth     = 16;
  static constexpr uint32_t kInputBaud     = 115200;
  static constexpr unsigned kBitsPerChar   = 10; // start, 8 data, stop
  static constexpr uint64_t kRegisterCount = 8;

  using Fault         = UartFault;
  using RegisterWrite = UartWrite;

  // Stride: distance between registers on the bus (1 for the legacy ports).
  explicit Uart16550 (const Clock &clock, uint64_t stride = 1) : clock_ (clock), stride_ (stride)
  {
    // A boot writes a few thousand bytes: room for them from the start.
    writes.reserve (4096);
    wire_.reserve (4096);
    Reset ();
  }

  void Attach (Bus &bus, uint64_t base)
  {
    bus.Attach (*this, base, kRegisterCount * stride_);
  }

  // The writes other than THR: the programming sequence.
  std::vector<RegisterWrite> ProgrammingWrites () const;

  struct WireByte {
    uint8_t  value;
    uint16_t divisor; // in force when the character started
    uint8_t  line;    // LCR bits 0-5 then
    uint64_t doneNs;  // when its stop bit ended
  };
  // Characters that have fully left the transmitter by now.
  const std::vector<WireByte> &Wire ();
  // The text a terminal set to divisor and line settings reads; characters
  // sent at other settings show as '?'.
  std::string Terminal (uint16_t divisor, uint8_t line = 0x03);
  // The wire's bytes whatever their settings.
  std::string WireText ();

  // Lets the line run until the transmitter is idle (a test's "later").
  void FinishTransmission ();

  uint16_t Divisor () const
  {
    return static_cast<uint16_t> (dlm << 8 | dll);
  }
  bool FifosEnabled () const
  {
    return (fcr & Fcr::Enable) != 0;
  }
  // Time to send one character at the current divisor.
  uint64_t CharacterNs () const;
  size_t   TxLevel (); // bytes waiting in the FIFO, the one shifting out excluded

  uint64_t Read (uint64_t offset, unsigned width) override;
  void     Write (uint64_t offset, unsigned width, uint64_t value) override;
  // The registers at their power-on values, the FIFOs and the shift register
  // empty; what already left the line stays on it.
  void        Reset () override;
  const char *GuestError (uint64_t offset, unsigned width, Dir dir) const override;

private:
  void    CatchUp (uint64_t nowNs);
  void    StartNext (uint64_t startNs);
  uint8_t LineStatus ();
  uint8_t InterruptId () const;
  void    Transmit (uint8_t value);
  void    Record (UartReg reg, uint8_t value);

  const Clock &clock_;
  uint64_t     stride_;
  // The transmit FIFO: a ring of its depth, so a byte costs no allocation.
  class Fifo {
  public:
    bool empty () const
    {
      return count_ == 0;
    }
    size_t size () const
    {
      return count_;
    }
    void clear ()
    {
      count_ = 0;
    }
    void push_back (uint8_t value)
    {
      bytes_[(head_ + count_++) % kFifoDepth] = value;
    }
    uint8_t pop_front ()
    {
      const uint8_t value = bytes_[head_];
      head_               = (head_ + 1) % kFifoDepth;
      --count_;
      return value;
    }

  private:
    std::array<uint8_t, kFifoDepth> bytes_{};
    size_t                          head_  = 0;
    size_t                          count_ = 0;
  };

  Fifo                    fifo_;
  std::optional<WireByte> shifting_; // doneNs: when it will be complete
  std::vector<WireByte>   wire_;
};

} // namespace model
