# Installs the Windows build into a scratch prefix, checks the layout, the components
# and every binary's version resource, and builds a C program against the installed
# package through find_package(MERLOX <version>).
# Usage: cmake -DBUILD_DIR=<build/windows> -DPREFIX=<scratch dir> -DSOURCE_DIR=<tree>
#              -DTOOLCHAIN=<mingw toolchain file> -DVERSION=<x.y.z> -P CheckInstall.cmake
include(${CMAKE_CURRENT_LIST_DIR}/CheckVersionResource.cmake)
file(REMOVE_RECURSE "${PREFIX}")

function(install_into root)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${root}" ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed:\n${output}")
  endif()
endfunction()

function(expect_files root)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${root}/${file}")
      message(FATAL_ERROR "the installation in ${root} lacks ${file}")
    endif()
  endforeach()
endfunction()

set(runtime bin/MERLOX.dll bin/merloxctl.exe bin/merloxd.exe README.txt LICENSE.txt CHANGELOG.md
            monitoring/README.md monitoring/alerts.yaml monitoring/rules.yaml
            monitoring/dashboards/merloxd-machine.json monitoring/dashboards/merloxd-fleet.json)
set(development lib/libMERLOX.dll.a lib/MERLOX.lib include/merlox.h include/merloxd_client.h
                lib/cmake/MERLOX/MERLOXConfig.cmake lib/cmake/MERLOX/MERLOXConfigVersion.cmake)
set(simulator bin/MERLOXSIM.dll bin/merloxsim.exe lib/libMERLOXSIM.dll.a lib/MERLOXSIM.lib
              include/merloxsim.h)

install_into("${PREFIX}/root")
expect_files("${PREFIX}/root" ${runtime} ${development} ${simulator})
file(GLOB_RECURSE installed RELATIVE "${PREFIX}/root" "${PREFIX}/root/*")
foreach(file IN LISTS installed)
  if(file MATCHES "test")
    message(FATAL_ERROR "the installation holds ${file}")
  endif()
  if(file MATCHES "\\.(dll|exe)$")
    merlox_check_version_resource("${PREFIX}/root/${file}" "${VERSION}")
  endif()
endforeach()
file(READ "${PREFIX}/root/README.txt" readme)
if(NOT readme MATCHES "MERLOX ${VERSION} for 64-bit Windows")
  message(FATAL_ERROR "README.txt does not name version ${VERSION}")
endif()
# Its list of what is here names every installed file (the package config by its
# folder), so that a file added to the install is not left out of it.
foreach(file IN LISTS installed)
  string(FIND "${readme}" "${file}" at)
  if(at EQUAL -1 AND NOT file STREQUAL "README.txt" AND NOT file MATCHES "^lib/cmake/MERLOX/")
    message(FATAL_ERROR "README.txt does not name ${file}")
  endif()
endforeach()

# An application's installer takes the runtime alone: nothing of the simulator.
install_into("${PREFIX}/runtime" --component Runtime)
expect_files("${PREFIX}/runtime" ${runtime})
file(GLOB_RECURSE runtime_installed RELATIVE "${PREFIX}/runtime" "${PREFIX}/runtime/*")
list(SORT runtime_installed)
list(SORT runtime)
if(NOT runtime_installed STREQUAL runtime)
  message(FATAL_ERROR "the Runtime component holds ${runtime_installed}, not ${runtime}")
endif()

# A program of its own, configured against the installed package only (that of
# root, "root" unless given as a third argument): once asking for this version, once
# for the next major version, which must be refused. A fourth argument asks for
# components.
function(configure_consumer dir wanted)
  set(root root)
  set(components "")
  if(ARGC GREATER 2)
    set(root ${ARGV2})
  endif()
  if(ARGC GREATER 3)
    set(components ${ARGV3})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${dir}"
            -G Ninja -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_PREFIX_PATH=${PREFIX}/${root}
            -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH -DMERLOX_WANTED=${wanted}
            "-DMERLOX_COMPONENTS=${components}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(result ${result} PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
math(EXPR next_major "${major} + 1")
configure_consumer("${PREFIX}/next-major" ${next_major}.0)
if(result EQUAL 0 OR NOT output MATCHES "compatible[ \n]+with[ \n]+requested[ \n]+version")
  message(FATAL_ERROR
          "find_package(MERLOX ${next_major}.0) did not refuse version ${VERSION}:\n${output}")
endif()

configure_consumer("${PREFIX}/consumer" ${VERSION} root Simulator)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring against the installed package failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${PREFIX}/consumer"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building against the installed package failed:\n${output}")
endif()
foreach(program consumer consumer_tests)
  if(NOT EXISTS "${PREFIX}/consumer/${program}.exe")
    message(FATAL_ERROR "${program}.exe, built against the package, is missing")
  endif()
endforeach()

# Without the Simulator component the package has no MERLOX::MERLOXSIM: a project
# that asks for the component is refused with the missing file, one that does not
# still gets MERLOX::MERLOX.
install_into("${PREFIX}/no-simulator" --component Runtime)
install_into("${PREFIX}/no-simulator" --component Development)
configure_consumer("${PREFIX}/asks-simulator" ${VERSION} no-simulator Simulator)
if(result EQUAL 0 OR NOT output MATCHES "lacks its Simulator component:.*MERLOXSIM")
  message(FATAL_ERROR "a package without the simulator gave COMPONENTS Simulator:\n${output}")
endif()
configure_consumer("${PREFIX}/no-simulator-consumer" ${VERSION} no-simulator)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a package without the simulator refused MERLOX::MERLOX:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${PREFIX}/no-simulator-consumer"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR EXISTS "${PREFIX}/no-simulator-consumer/consumer_tests.exe")
  message(FATAL_ERROR "the program alone did not build without the simulator:\n${output}")
endif()
message(STATUS "installed layout, components, versions and package config: ok")
