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

# The imported target MERLOX::<name>: bin/<name>.dll, its import library for this
# toolchain and include/<header>, linking the targets that follow (those it brings
# with it). Sets out to the first of the files that is missing, and then makes no
# target, or to "" when all are there.
function(_merlox_import_dll name header out)
  if(MINGW)
    set(implib "${_merlox_prefix}/lib/lib${name}.dll.a")
  else()
    set(implib "${_merlox_prefix}/lib/${name}.lib")
  endif()
  set(dll "${_merlox_prefix}/bin/${name}.dll")
  foreach(file IN ITEMS "${dll}" "${implib}" "${_merlox_prefix}/include/${header}")
    if(NOT EXISTS "${file}")
      set(${out} "${file}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  add_library(MERLOX::${name} SHARED IMPORTED)
  set_target_properties(MERLOX::${name} PROPERTIES
    IMPORTED_LOCATION "${dll}"
    IMPORTED_IMPLIB "${implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_merlox_prefix}/include")
  if(ARGN)
    set_target_properties(MERLOX::${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()

if(NOT TARGET MERLOX::MERLOX)
  _merlox_import_dll(MERLOX merlox.h _merlox_missing)
  if(_merlox_missing)
    set(MERLOX_FOUND FALSE)
    set(MERLOX_NOT_FOUND_MESSAGE "MERLOX installation is missing ${_merlox_missing}")
    return()
  endif()
endif()

set(MERLOX_Simulator_FOUND TRUE)
if(NOT TARGET MERLOX::MERLOXSIM)
  _merlox_import_dll(MERLOXSIM merloxsim.h _merlox_missing MERLOX::MERLOX)
  if(_merlox_missing)
    set(MERLOX_Simulator_FOUND FALSE)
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
unset(_merlox_missing)
unset(_merlox_prefix)
