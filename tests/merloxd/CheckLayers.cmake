# merloxd's folders are layers (tools/merloxd/CMakeLists.txt says which and why): a
# file includes headers of its own folder and of the layers before it, never of one
# after it nor of its sibling (control/ and monitoring/ stand side by side). Fails,
# naming each include that breaks the rule.
#   cmake -DROOT=tools/merloxd "-DLAYERS=config;platform;...;windows" -P CheckLayers.cmake

cmake_minimum_required(VERSION 3.25)

# Side by side: the same rank, so neither may include the other.
set(siblings control monitoring)

function(layer_rank folder out)
  list(FIND LAYERS ${folder} rank)
  list(FIND siblings ${folder} sibling)
  if(sibling GREATER 0)
    list(GET siblings 0 first)
    list(FIND LAYERS ${first} rank)
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

get_filename_component(ROOT ${ROOT} ABSOLUTE)
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
list(LENGTH LAYERS top)  # the program at the root stands above every folder
set(broken "")
foreach(file ${files})
  get_filename_component(own ${file} DIRECTORY)
  if(own STREQUAL "")
    set(own_rank ${top})
  else()
    layer_rank(${own} own_rank)
    if(own_rank LESS 0)
      string(APPEND broken "\n  ${file}: ${own}/ is no layer")
      continue()
    endif()
  endif()
  file(STRINGS ${ROOT}/${file} includes REGEX "^#include \"[a-z]+/[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"(([a-z]+)/[^\"]+)\".*" "\\1" header "${line}")
    string(REGEX REPLACE "/.*" "" folder "${header}")
    list(FIND LAYERS ${folder} known)
    if(known LESS 0 OR folder STREQUAL own)
      continue()  # outside merloxd (common/, the library's headers) or its own folder
    endif()
    layer_rank(${folder} rank)
    if(NOT rank LESS own_rank)
      string(APPEND broken "\n  ${file} includes ${header}")
    endif()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "merloxd: includes against the layers:${broken}")
endif()
message(STATUS "merloxd: every include follows the layers")
