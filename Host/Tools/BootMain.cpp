// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tools/BootCommand.h"

int main (int argc, char **argv)
{
  return tools::BootCommand (argc, argv);
}
