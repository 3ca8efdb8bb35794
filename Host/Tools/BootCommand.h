// tolvane-boot as a function, so that a test can run it with the image's
// symbols under other names.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

namespace tools {

// The image's globals that the set-up report reads.
struct SetUpSymbols {
  const char *printLevel         = "mPrintLevel";
  const char *printLevelSettled  = "mPrintLevelSettled";
  const char *runtimeServices    = "gRT";
  const char *bootServices       = "gBS";
  const char *hobList            = "mHobList";
  const char *dxeServices        = "gDS";
  const char *hostData           = "mZintraHostData";
  const char *systemInfo         = "mSystemInfo";
  const char *staticPointerTable = "mStaticPointerTable";
  const char *setupPointers      = "mSetupDataPointers";
  const char *setupArea          = "mSetupDataArea";
};

// Runs tolvane-boot's command line; returns its exit status.
int BootCommand (int argc, char **argv, const SetUpSymbols &symbols = {});

} // namespace tools
