// RegisterFilterLib for the host image: BaseIoLibIntrinsic and BaseLib ask
// this filter before every port, MMIO and MSR access. It answers each one
// from the board model and always says "skip": no real in, out or rdmsr
// ever runs on the host.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "HostImage.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <Base.h>
#include <Library/RegisterFilterLib.h>
}

const HOST_IMAGE_HOOKS *gHostImageHooks = nullptr; // declared extern "C" in HostImage.h

namespace {

const HOST_IMAGE_HOOKS &Hooks ()
{
  if (gHostImageHooks == nullptr) {
    std::abort (); // an access with no board attached would reach real hardware
  }
  return *gHostImageHooks;
}

unsigned Bytes (FILTER_IO_WIDTH Width)
{
  switch (Width) {
  case FilterWidth8:
    return 1;
  case FilterWidth16:
    return 2;
  case FilterWidth32:
    return 4;
  case FilterWidth64:
    return 8;
  default:
    std::abort ();
  }
}

uint64_t Load (FILTER_IO_WIDTH Width, const VOID *Buffer)
{
  uint64_t Value = 0;
  std::memcpy (&Value, Buffer, Bytes (Width));
  return Value;
}

void Store (FILTER_IO_WIDTH Width, VOID *Buffer, uint64_t Value)
{
  std::memcpy (Buffer, &Value, Bytes (Width));
}

} // namespace

extern "C" {

BOOLEAN EFIAPI FilterBeforeIoRead (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN OUT VOID *Buffer)
{
  Store (Width, Buffer, Hooks ().IoRead (Hooks ().Context, Address, Bytes (Width)));
  return FALSE;
}

VOID EFIAPI FilterAfterIoRead (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN VOID *Buffer)
{
}

BOOLEAN EFIAPI FilterBeforeIoWrite (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN VOID *Buffer)
{
  Hooks ().IoWrite (Hooks ().Context, Address, Bytes (Width), Load (Width, Buffer));
  return FALSE;
}

VOID EFIAPI FilterAfterIoWrite (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN VOID *Buffer)
{
}

BOOLEAN EFIAPI FilterBeforeMmIoRead (IN FILTER_IO_WIDTH Width, IN UINTN Address,
                                     IN OUT VOID *Buffer)
{
  Store (Width, Buffer, Hooks ().MmioRead (Hooks ().Context, Address, Bytes (Width)));
  return FALSE;
}

VOID EFIAPI FilterAfterMmIoRead (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN VOID *Buffer)
{
}

BOOLEAN EFIAPI FilterBeforeMmIoWrite (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN VOID *Buffer)
{
  Hooks ().MmioWrite (Hooks ().Context, Address, Bytes (Width), Load (Width, Buffer));
  return FALSE;
}

VOID EFIAPI FilterAfterMmIoWrite (IN FILTER_IO_WIDTH Width, IN UINTN Address, IN VOID *Buffer)
{
}

BOOLEAN EFIAPI FilterBeforeMsrRead (IN UINT32 Index, IN OUT UINT64 *Value)
{
  *Value = Hooks ().MsrRead (Hooks ().Context, Index);
  return FALSE;
}

VOID EFIAPI FilterAfterMsrRead (IN UINT32 Index, IN UINT64 *Value)
{
}

BOOLEAN EFIAPI FilterBeforeMsrWrite (IN UINT32 Index, IN UINT64 *Value)
{
  Hooks ().MsrWrite (Hooks ().Context, Index, *Value);
  return FALSE;
}

VOID EFIAPI FilterAfterMsrWrite (IN UINT32 Index, IN UINT64 *Value)
{
}

} // extern "C"
