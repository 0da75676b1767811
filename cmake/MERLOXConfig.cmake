# Package config of an installed MERLOX: find_package(MERLOX) gives the imported
# target MERLOX::MERLOX, MERLOX.dll with its import library and merlox.h.
#   find_package(MERLOX REQUIRED)
#   target_link_libraries(app PRIVATE MERLOX::MERLOX)
# MinGW links libMERLOX.dll.a, other toolchains MERLOX.lib; the program needs
# MERLOX.dll beside it at run time (MERLOX_DLL names it, for copying).
#
# When the Simulator component is installed, MERLOX::MERLOXSIM is there too:
# MERLOXSIM.dll with its import library and merloxsim.h, for an application's own
# tests (never shipped with the application). It brings MERLOX::MERLOX with it, and
# the test needs MERLOXSIM.dll beside it as well (MERLOXSIM_DLL names it). A
# project that cannot test without it asks for the component:
#   find_package(MERLOX REQUIRED COMPONENTS Simulator)
#   target_link_libraries(app_tests PRIVATE MERLOX::MERLOXSIM)
get_filename_component(_merlox_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

# The import library of a DLL named name, for this toolchain.
function(_merlox_import_library name out)
  if(MINGW)
    set(${out} "${_merlox_prefix}/lib/lib${name}.dll.a" PARENT_SCOPE)
  else()
    set(${out} "${_merlox_prefix}/lib/${name}.lib" PARENT_SCOPE)
  endif()
endfunction()

# Sets out to the first of the files that is missing, or to "" when all are there.
function(_merlox_first_missing out)
  set(${out} "" PARENT_SCOPE)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${file}")
      set(${out} "${file}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

if(NOT TARGET MERLOX::MERLOX)
  _merlox_import_library(MERLOX _merlox_implib)
  _merlox_first_missing(_merlox_missing "${_merlox_prefix}/bin/MERLOX.dll" "${_merlox_implib}"
                        "${_merlox_prefix}/include/merlox.h")
  if(_merlox_missing)
    set(MERLOX_FOUND FALSE)
    set(MERLOX_NOT_FOUND_MESSAGE "MERLOX installation is missing ${_merlox_missing}")
    return()
  endif()
  add_library(MERLOX::MERLOX SHARED IMPORTED)
  set_target_properties(MERLOX::MERLOX PROPERTIES
    IMPORTED_LOCATION "${_merlox_prefix}/bin/MERLOX.dll"
    IMPORTED_IMPLIB "${_merlox_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_merlox_prefix}/include")
endif()

set(MERLOX_Simulator_FOUND TRUE)
if(NOT TARGET MERLOX::MERLOXSIM)
  _merlox_import_library(MERLOXSIM _merlox_implib)
  _merlox_first_missing(_merlox_missing "${_merlox_prefix}/bin/MERLOXSIM.dll" "${_merlox_implib}"
                        "${_merlox_prefix}/include/merloxsim.h")
  if(_merlox_missing)
    set(MERLOX_Simulator_FOUND FALSE)
  else()
    add_library(MERLOX::MERLOXSIM SHARED IMPORTED)
    set_target_properties(MERLOX::MERLOXSIM PROPERTIES
      IMPORTED_LOCATION "${_merlox_prefix}/bin/MERLOXSIM.dll"
      IMPORTED_IMPLIB "${_merlox_implib}"
      INTERFACE_INCLUDE_DIRECTORIES "${_merlox_prefix}/include"
      INTERFACE_LINK_LIBRARIES MERLOX::MERLOX)
  endif()
endif()

set(MERLOX_FOUND TRUE)
foreach(_merlox_component IN LISTS MERLOX_FIND_COMPONENTS)
  if(NOT _merlox_component STREQUAL "Simulator")
    set(MERLOX_FOUND FALSE)
    set(MERLOX_NOT_FOUND_MESSAGE "MERLOX has no component ${_merlox_component} (only Simulator)")
  elseif(MERLOX_FIND_REQUIRED_Simulator AND NOT MERLOX_Simulator_FOUND)
    set(MERLOX_FOUND FALSE)
    set(MERLOX_NOT_FOUND_MESSAGE
        "MERLOX installation lacks its Simulator component: ${_merlox_missing} is missing")
  endif()
endforeach()

set(MERLOX_DLL "${_merlox_prefix}/bin/MERLOX.dll")
if(MERLOX_Simulator_FOUND)
  set(MERLOXSIM_DLL "${_merlox_prefix}/bin/MERLOXSIM.dll")
endif()
unset(_merlox_component)
unset(_merlox_implib)
unset(_merlox_missing)
unset(_merlox_prefix)
