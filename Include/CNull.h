/** @file
  The null pointer as the module's assertion texts print it.

  ASSERT prints its expression after macro expansion. In C++ EDK II's NULL
  is the compiler's __null, so a check against NULL would print
  "Pointer != __null"; a check against C_NULL prints what EDK II's C modules
  print for theirs, "Pointer != ((void *) 0)", with either tool chain.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef C_NULL_H_
#define C_NULL_H_

// The spelling is the printed text: keep it as it is.
// clang-format off
#define C_NULL  ((void *) 0)
// clang-format on

#endif
