# Checks the library's layering: a file in folder F includes "G/..." only when G is
# F or a folder listed before F. Includes of files outside the layers (merlox.h,
# the standard library, system headers) are not the check's business.
# Usage: cmake "-DLAYERS=<lowest;...;highest>" -DROOT=<src> -P CheckLayers.cmake
#        cmake -DSELF_TEST=<work dir> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)

# Sets `out` to one line per include of a layer above the including file's own.
function(merlox_layer_violations root layers out)
  set(problems "")
  file(GLOB_RECURSE files RELATIVE "${root}" "${root}/*.h" "${root}/*.cpp")
  foreach(file IN LISTS files)
    string(REGEX MATCH "^[^/]+" folder "${file}")
    list(FIND layers "${folder}" own)
    if(own EQUAL -1)
      # A new folder has to take its place in the list before it counts.
      if(file MATCHES "/")
        string(APPEND problems "${file}: ${folder}/ is not among the layers\n")
      endif()
      continue()
    endif()
    file(STRINGS "${root}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^/\"]+)/.*$" "\\1" target "${line}")
      list(FIND layers "${target}" level)
      if(level GREATER own)
        string(APPEND problems "${file}: includes ${target}/, a layer above ${folder}/\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

if(DEFINED SELF_TEST)
  # A lower folder that includes a higher one must be reported; the same tree
  # without that include must pass.
  file(REMOVE_RECURSE "${SELF_TEST}")
  file(WRITE "${SELF_TEST}/low/Low.h" "#pragma once\n#include \"low/Other.h\"\n")
  file(WRITE "${SELF_TEST}/low/Other.h" "#pragma once\n#include <vector>\n")
  file(WRITE "${SELF_TEST}/high/High.cpp" "#include \"low/Low.h\"\n#include \"merlox.h\"\n")
  merlox_layer_violations("${SELF_TEST}" "low;high" clean)
  if(NOT clean STREQUAL "")
    message(FATAL_ERROR "a tree without a wrong include was refused:\n${clean}")
  endif()
  file(APPEND "${SELF_TEST}/low/Other.h" "  #  include \"high/High.h\"\n")
  merlox_layer_violations("${SELF_TEST}" "low;high" wrong)
  if(NOT wrong MATCHES "low/Other.h: includes high/")
    message(FATAL_ERROR "an include of a higher layer went unnoticed")
  endif()
  return()
endif()

merlox_layer_violations("${ROOT}" "${LAYERS}" problems)
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "the library's layers are broken:\n${problems}")
endif()
