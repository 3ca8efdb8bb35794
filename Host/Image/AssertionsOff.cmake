# Writes the driver's AutoGen.c with the assertion bit (0x01,
# DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) of PcdDebugPropertyMask cleared and
# every other bit as the platform's DSC set it.
#   cmake -DIN=AutoGen.c -DOUT=AutoGen.c -P AssertionsOff.cmake
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
file(READ "${IN}" source)
set(pattern "#define _PCD_VALUE_PcdDebugPropertyMask +0x([0-9A-Fa-f]+)U")
string(REGEX MATCH "${pattern}" line "${source}")
if(NOT line)
  message(FATAL_ERROR "${IN}: no value of PcdDebugPropertyMask")
endif()
math(EXPR mask "0x${CMAKE_MATCH_1} & ~0x01" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "${pattern}" "#define _PCD_VALUE_PcdDebugPropertyMask  ${mask}U" source
       "${source}")
file(WRITE "${OUT}" "${source}")
