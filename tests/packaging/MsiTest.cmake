# The installer's test: builds a second package, the next patch version of the same
# files, then runs merloxd_msi_test under Wine in a prefix of its own, made afresh, so
# that nothing an earlier test installed is there.
#   cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=...
#         -DWINE_RUN=scripts/wine-run.sh -DWORK_DIR=... -DPROGRAM=merloxd_msi_test.exe
#         -DMERLOXD=... -DMERLOXSIM=... -DMERLOXCTL=... -P MsiTest.cmake
foreach(variable WIXL MSIBUILD WXS SOURCE_DIR BUILD_DIR VERSION WINE_RUN WORK_DIR PROGRAM MERLOXD
                 MERLOXSIM MERLOXCTL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "MsiTest.cmake: ${variable} is not set")
  endif()
endforeach()

set(old_package ${BUILD_DIR}/MERLOX-${VERSION}-x64.msi)
if(NOT EXISTS ${old_package})
  message(FATAL_ERROR "no ${old_package}: build the target msi first")
endif()
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched ${VERSION})
math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
set(next_version ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch})

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(VERSION ${next_version})
set(OUTPUT ${WORK_DIR}/MERLOX-${next_version}-x64.msi)
include(${SOURCE_DIR}/cmake/BuildMsi.cmake)

# Windows sees the host's files under Z:.
function(windows_path out path)
  string(REPLACE "/" "\\" path ${path})
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()
windows_path(old_msi ${old_package})
windows_path(new_msi ${OUTPUT})
windows_path(merloxd ${MERLOXD})
windows_path(merloxsim ${MERLOXSIM})
windows_path(merloxctl ${MERLOXCTL})

# Wine keeps no Event Log to read back, but traces each event it is given: the session
# (its service manager, and the services it starts) is started here with that trace on,
# written to a file the test reads. The programs the test runs through wine-run.sh join
# it.
set(prefix ${WORK_DIR}/prefix)
set(events ${WORK_DIR}/events.log)
windows_path(events_file ${events})
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} WINEDEBUG=+eventlog
                        wineserver -p60)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} WINEDEBUG=+eventlog
                        WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64 cmd /c exit
                INPUT_FILE /dev/null OUTPUT_QUIET ERROR_FILE ${events})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} ${WINE_RUN} ${PROGRAM} ${old_msi} ${new_msi}
          ${merloxd} ${merloxsim} ${merloxctl} ${events_file}
  RESULT_VARIABLE failed)
# The prefix's own processes (its service manager, the service) end with it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} wineserver -k
                OUTPUT_QUIET ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "merloxd_msi_test failed (${failed}); the prefix is kept in ${prefix}")
endif()
