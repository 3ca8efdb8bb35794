// The write the debug library's dead loop makes before it spins, as the
// board records it: the firmware's own port and signature.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Model/Board.h"

#include "DebugLibInternal.h"

namespace support {

inline constexpr model::Access kDeadLoopSignal{model::Space::Io,
                                               model::Dir::Write,
                                               DEBUG_LIB_DEAD_LOOP_PORT,
                                               4,
                                               DEBUG_LIB_DEAD_LOOP_SIGNATURE,
                                               0};

} // namespace support
