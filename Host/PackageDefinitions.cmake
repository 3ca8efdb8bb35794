# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Writes OUT, a C++ header of the GUIDs and PCD token numbers that the
# package declarations DECS (.dec files, separated by commas) declare, in namespace pkg
# under their own names: the models use what the firmware is built with.
#   cmake -DDECS=A.dec,B.dec -DOUT=PackageDefinitions.h -P PackageDefinitions.cmake
# OUT is rewritten only when its text changes.
cmake_minimum_required(VERSION 3.21)
if(NOT DECS OR NOT OUT)
  message(FATAL_ERROR "PackageDefinitions.cmake: DECS and OUT are required")
endif()
string(REPLACE "," ";" DECS "${DECS}")

set(text "// Generated from the package declarations by Host/PackageDefinitions.cmake.\n")
string(APPEND text "#pragma once\n\nextern \"C\" {\n#include <Uefi.h>\n}\n\nnamespace pkg {\n")
set(names)
foreach(dec IN LISTS DECS)
  cmake_path(GET dec FILENAME dec_name)
  string(APPEND text "\n// ${dec_name}\n")
  file(STRINGS "${dec}" lines)
  set(section "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    set(name "")
    if(line MATCHES "^[ \t]*\\[([A-Za-z]+)")
      set(section "${CMAKE_MATCH_1}")
    elseif(section MATCHES "^(Guids|Protocols|Ppis)$"
           AND line MATCHES "^[ \t]*(g[A-Za-z0-9_]+)[ \t]*=[ \t]*({.*})[ \t]*$")
      set(name "${CMAKE_MATCH_1}")
      set(definition "inline constexpr EFI_GUID ${name} = ${CMAKE_MATCH_2};\n")
    elseif(section MATCHES "^Pcds"
           AND line MATCHES "^[ \t]*g[A-Za-z0-9_]+\\.(Pcd[A-Za-z0-9_]+)\\|[^|]*\\|[^|]*\\|(0x[0-9A-Fa-f]+)[ \t]*$")
      set(name "${CMAKE_MATCH_1}")
      # A PCD declared in several sections keeps one token number.
      set(definition "inline constexpr UINTN ${name} = ${CMAKE_MATCH_2}; // token number\n")
    endif()
    if(name AND NOT name IN_LIST names)
      list(APPEND names "${name}")
      string(APPEND text "${definition}")
    endif()
  endforeach()
endforeach()
string(APPEND text "\n} // namespace pkg\n")

file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
