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
            monitoring/runbooks.md monitoring/dashboards/merloxd-machine.json
            monitoring/dashboards/merloxd-fleet.json docs/merloxd.md docs/images/status-page.png
            docs/images/status-page-acted.png docs/testing-applications.md docs/performance.md
            docs/using-the-library.md docs/python.md docs/csharp.md)
# Every C example of the source tree, as source.
file(GLOB examples RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/examples/*.c" "${SOURCE_DIR}/examples/*.h")
set(development lib/libMERLOX.dll.a lib/MERLOX.lib include/merlox.h include/merloxd_client.h
                lib/cmake/MERLOX/MERLOXConfig.cmake lib/cmake/MERLOX/MERLOXConfigVersion.cmake
                ${examples})
set(simulator bin/MERLOXSIM.dll bin/merloxsim.exe lib/libMERLOXSIM.dll.a lib/MERLOXSIM.lib
              include/merloxsim.h)

install_into("${PREFIX}/root")
expect_files("${PREFIX}/root" ${runtime} ${development} ${simulator})
file(GLOB_RECURSE installed RELATIVE "${PREFIX}/root" "${PREFIX}/root/*")
foreach(file IN LISTS installed)
  # No test program, nor anything else of the suite (the pages and the example about
  # testing applications are for users).
  if(file MATCHES "test" AND NOT file MATCHES "^(docs|examples)/")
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

# Every page installed links only to files installed beside it: monitoring/README.md
# to the manual, the runbooks to the manual and back, the manual to its images and
# the pages it names. A link is checked where it leads, its #anchor aside. (The
# changelog's links lead into the source tree's history, which is not shipped.)
foreach(page IN LISTS installed)
  if(NOT page MATCHES "^(monitoring|docs)/.*\\.md$")
    continue()
  endif()
  file(READ "${PREFIX}/root/${page}" text)
  get_filename_component(folder "${PREFIX}/root/${page}" DIRECTORY)
  # Each link's target marked first: a bracket in a list item would keep CMake from
  # splitting the list there.
  string(REPLACE "](" "\n<link>" text "${text}")
  string(REGEX MATCHALL "<link>[^)(# ;\n]+" links "${text}")
  foreach(link IN LISTS links)
    string(SUBSTRING "${link}" 6 -1 target)
    if(target MATCHES "^[a-z]+:")
      continue()
    endif()
    get_filename_component(target "${folder}/${target}" ABSOLUTE)
    if(NOT EXISTS "${target}")
      file(RELATIVE_PATH target "${PREFIX}/root" "${target}")
      message(FATAL_ERROR "the installed ${page} links to ${target}, which is not installed")
    endif()
  endforeach()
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

# Cross-compiling with a toolchain file that keeps find_package to its find root
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY, as usual ones do), CMAKE_PREFIX_PATH is looked
# for under that root and the package is not found; MERLOX_DIR, as using-the-library.md
# says, names it directly.
function(configure_cross_consumer dir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${dir}"
            -G Ninja -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
            -DMERLOX_WANTED=${VERSION} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(result ${result} PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()
configure_cross_consumer("${PREFIX}/cross-prefix-path" -DCMAKE_PREFIX_PATH=${PREFIX}/root)
if(result EQUAL 0)
  message(FATAL_ERROR "with CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY, CMAKE_PREFIX_PATH found "
                      "the package: the docs' advice to use MERLOX_DIR is no longer needed")
endif()
configure_cross_consumer("${PREFIX}/cross-consumer" -DMERLOX_DIR=${PREFIX}/root/lib/cmake/MERLOX)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "MERLOX_DIR did not find the package when cross-compiling:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${PREFIX}/cross-consumer" --target consumer
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT EXISTS "${PREFIX}/cross-consumer/consumer.exe")
  message(FATAL_ERROR "building against MERLOX_DIR's package failed:\n${output}")
endif()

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
