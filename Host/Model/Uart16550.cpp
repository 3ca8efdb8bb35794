// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Model/Uart16550.h"

namespace model {

namespace {

// A register's offset in strides, for a switch over the bus offset.
constexpr uint64_t At (UartReg reg)
{
  return static_cast<uint64_t> (reg);
}

} // namespace

const char *Name (UartReg reg)
{
  // Indexed by the enumerator's value without a range check, so the names must stay in UartReg's
  // order and a new register needs one here.
  static constexpr const char *kNames[] = {"THR", "IER", "FCR", "LCR", "MCR",
                                           "LSR", "MSR", "SCR", "DLL", "DLM"};
  return kNames[static_cast<unsigned> (reg)];
}

void Uart16550::Reset ()
{
  // Assigns only the register base class, which is how the injected faults, the write record and
  // the overrun count survive a reset.
  static_cast<UartRegisters &> (*this) = UartRegisters{};
  fifo_.clear ();
  shifting_.reset ();
}

const char *Uart16550::GuestError (uint64_t offset, unsigned width, Dir) const
{
  if (offset % stride_ != 0) {
    return "UART offset between registers";
  }
  // A register is a byte; on a wider stride the bus may carry it in an
  // access of up to the stride.
  if (width != 1 && width > stride_) {
    return "UART access wider than its registers";
  }
  return nullptr;
}

std::vector<Uart16550::RegisterWrite> Uart16550::ProgrammingWrites () const
{
  std::vector<RegisterWrite> out;
  for (const RegisterWrite &w : writes) {
    // Divisor bytes written at offset 0 stay in the result, since Record files them under Dll.
    if (w.reg != UartReg::Thr) {
      out.push_back (w);
    }
  }
  return out;
}

uint64_t Uart16550::CharacterNs () const
{
  if (instantDrain) {
    return 0;
  }
  // A divisor of 0 divides by 65536 on a real 16550.
  const uint64_t divisor = Divisor () == 0 ? 65536 : Divisor ();
  // Rounded to the nearest nanosecond: divisor 12 gives 120,000,000,000 / 115200, or 1,041,667 ns.
  // Even divisor 65536 stays far below the 64-bit limit.
  const uint64_t bitsNs  = divisor * kBitsPerChar * 1'000'000'000ull;
  return (bitsNs + kInputBaud / 2) / kInputBaud;
}

// The FIFO must hold a byte, as pop_front does not check. Divisor and line settings are copied
// now, so reprogramming the UART does not alter a character already on its way.
void Uart16550::StartNext (uint64_t startNs)
{
  const uint8_t value = fifo_.pop_front ();
  shifting_           = WireByte{value, Divisor (), static_cast<uint8_t> (lcr & Lcr::LineBits),
                       startNs + CharacterNs ()};
}

// Nothing runs in the background: the transmitter advances only when this is called, so code that
// looks at the FIFO or shift register has to call it first.
void Uart16550::CatchUp (uint64_t nowNs)
{
  if (fault == Fault::NeverEmpty) {
    return;
  }
  while (shifting_ && shifting_->doneNs <= nowNs) {
    const uint64_t doneNs = shifting_->doneNs;
    wire_.push_back (*shifting_);
    shifting_.reset ();
    if (!fifo_.empty ()) {
      // The next character starts when the last one ended, not at nowNs. With three bytes queued
      // at time 0 and divisor 1 (86,806 ns each), a call at 200,000 ns puts two on the wire and
      // leaves the third due at 260,418 ns.
      StartNext (doneNs);
    }
  }
}

void Uart16550::FinishTransmission ()
{
  // The clock itself does not move, so the bytes on the wire may carry completion times still
  // ahead of it. A transmitter stuck by NeverEmpty stays stuck.
  CatchUp (UINT64_MAX);
}

const std::vector<Uart16550::WireByte> &Uart16550::Wire ()
{
  CatchUp (clock_.Now ());
  return wire_;
}

std::string Uart16550::WireText ()
{
  std::string text;
  text.reserve (Wire ().size ());
  for (const WireByte &b : Wire ()) {
    text.push_back (static_cast<char> (b.value));
  }
  return text;
}

std::string Uart16550::Terminal (uint16_t divisor, uint8_t line)
{
  std::string text;
  for (const WireByte &b : Wire ()) {
    // The mask ignores LCR bits 6 and 7, so passing 0x83 compares the same as 0x03.
    const bool readable = b.divisor == divisor && b.line == (line & Lcr::LineBits);
    text.push_back (readable ? static_cast<char> (b.value) : '?');
  }
  return text;
}

size_t Uart16550::TxLevel ()
{
  CatchUp (clock_.Now ());
  return fifo_.size ();
}

void Uart16550::Transmit (uint8_t value)
{
  const uint64_t now = clock_.Now ();
  CatchUp (now);
  // The shift register comes on top of this: with FIFOs on and the line idle, a burst takes 17
  // bytes and the 18th is the one dropped.
  const size_t capacity = FifosEnabled () ? kFifoDepth : 1;
  if (fifo_.size () >= capacity) {
    ++overruns;
    return;
  }
  fifo_.push_back (value);
  // Only an idle transmitter needs a start here; otherwise CatchUp picks the byte up when the
  // current character ends.
  if (!shifting_ && fault != Fault::NeverEmpty) {
    StartNext (now);
  }
}

uint8_t Uart16550::LineStatus ()
{
  if (fault == Fault::NeverEmpty) {
    return 0;
  }
  CatchUp (clock_.Now ());
  uint8_t lsr = 0;
  // While the last character shifts out this gives 0x20, and 0x60 once the line is idle.
  if (fifo_.empty ()) {
    lsr |= Lsr::Thre;
    if (!shifting_) {
      lsr |= Lsr::Temt;
    }
  }
  return lsr;
}

uint8_t Uart16550::InterruptId () const
{
  const uint8_t fifoBits =
      iirFifoBits ? (*iirFifoBits & Iir::FifosOn) : (FifosEnabled () ? Iir::FifosOn : 0);
  // Worked out from the FIFO's present state and not latched. This method is const and cannot
  // advance the transmitter, so Read calls CatchUp before it.
  const bool threPending =
      (ier & Ier::ThreInterrupt) != 0 && fifo_.empty () && fault != Fault::NeverEmpty;
  return fifoBits | (threPending ? Iir::ThreEmpty : Iir::NoInterrupt);
}

void Uart16550::Record (UartReg reg, uint8_t value)
{
  writes.push_back ({reg, value, clock_.Now ()});
}

uint64_t Uart16550::Read (uint64_t offset, unsigned width)
{
  if (fault == Fault::AllOnes || offset % stride_ != 0) {
    return AllOnes (width);
  }
  const bool dlab = (lcr & Lcr::Dlab) != 0;
  switch (offset / stride_) {
  case At (UartReg::Thr):
    return dlab ? dll : 0x00; // nothing is ever received
  case At (UartReg::Ier):
    return dlab ? dlm : ier;
  case At (UartReg::Fcr): // IIR on the read side
    CatchUp (clock_.Now ());
    return InterruptId ();
  case At (UartReg::Lcr):
    return lcr;
  case At (UartReg::Mcr):
    return mcr;
  case At (UartReg::Lsr):
    return LineStatus ();
  case At (UartReg::Msr):
    // In loopback MCR 0x13 reads back as 0x30: DTR becomes 0x20 and RTS 0x10. The change bits 0-3
    // read as 0 in either mode.
    if ((mcr & Mcr::Loopback) != 0) {
      // DTR, RTS, OUT1, OUT2 come back as DSR, CTS, RI, DCD.
      return ((mcr & 0x01) << 5) | ((mcr & 0x02) << 3) | ((mcr & 0x04) << 4) | ((mcr & 0x08) << 4);
    }
    return msrInputs & 0xF0;
  case At (UartReg::Scr):
    return scr;
  default:
    return AllOnes (width);
  }
}

void Uart16550::Write (uint64_t offset, unsigned, uint64_t value)
{
  if (fault == Fault::AllOnes || offset % stride_ != 0) {
    return;
  }
  const auto byte = static_cast<uint8_t> (value);
  const bool dlab = (lcr & Lcr::Dlab) != 0;
  switch (offset / stride_) {
  case At (UartReg::Thr):
    // Recorded as the whole byte and before it takes effect; registers such as IER and MCR then
    // keep only their masked bits.
    Record (dlab ? UartReg::Dll : UartReg::Thr, byte);
    if (dlab) {
      dll = byte;
    } else {
      Transmit (byte);
    }
    break;
  case At (UartReg::Ier):
    Record (dlab ? UartReg::Dlm : UartReg::Ier, byte);
    if (dlab) {
      dlm = byte;
    } else {
      ier = byte & 0x0F;
    }
    break;
  case At (UartReg::Fcr): {
    Record (UartReg::Fcr, byte);
    // Has to come before the clear, or bytes that were due to leave by now would be thrown away
    // with the rest.
    CatchUp (clock_.Now ());
    // Turning the FIFOs on or off empties them, as does a transmit reset;
    // the character already shifting out is not affected.
    if (((fcr ^ byte) & Fcr::Enable) != 0 || (byte & Fcr::ResetTx) != 0) {
      fifo_.clear ();
    }
    fcr = byte;
    break;
  }
  case At (UartReg::Lcr):
    Record (UartReg::Lcr, byte);
    lcr = byte;
    break;
  case At (UartReg::Mcr):
    Record (UartReg::Mcr, byte);
    mcr = byte & 0x1F;
    break;
  case At (UartReg::Lsr):
    Record (UartReg::Lsr, byte);
    break;
  case At (UartReg::Msr):
    Record (UartReg::Msr, byte);
    break;
  case At (UartReg::Scr):
    Record (UartReg::Scr, byte);
    scr = byte;
    break;
  default:
    break;
  }
}

} // namespace model
