// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

/* The seam between the driver image, loaded as a shared object on the host,
   and the board model of the test process. Plain C, so both sides agree on
   it whatever their language. The image never executes in/out/rdmsr: every
   port, memory-mapped and MSR access is handed to these hooks. */
#ifndef HOST_IMAGE_H_
#define HOST_IMAGE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void *Context;
  uint64_t (*IoRead) (void *Context, uint64_t Port, unsigned Width);
  void (*IoWrite) (void *Context, uint64_t Port, unsigned Width, uint64_t Value);
  uint64_t (*MmioRead) (void *Context, uint64_t Address, unsigned Width);
  void (*MmioWrite) (void *Context, uint64_t Address, unsigned Width, uint64_t Value);
  uint64_t (*MsrRead) (void *Context, uint32_t Index);
  void (*MsrWrite) (void *Context, uint32_t Index, uint64_t Value);
  /* Answer of a board's own BmcSioKindLib instance. */
  uint32_t (*BmcSioKind) (void *Context);
} HOST_IMAGE_HOOKS;

/* Set by the loader before the image's entry runs; defined in the image
   by its register filter. */
extern const HOST_IMAGE_HOOKS *gHostImageHooks;

#ifdef __cplusplus
}
#endif

#endif
