# The installer's test: builds two more packages of the same files, the next two patch
# versions (an upgrade, and one a guard that has acted refuses); in a prefix of its own,
# made afresh, so that nothing an earlier test installed is there, runs the plain
# install as docs/merloxd.md writes it, then merloxd_msi_test under Wine.
#   cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=...
#         -DWINE_RUN=scripts/wine-run.sh -DWORK_DIR=... -DPROGRAM=merloxd_msi_test.exe
#         -DMERLOXD=... -DMERLOXSIM=... -DMERLOXCTL=... -P MsiTest.cmake
foreach(variable WIXL MSIBUILD WXS SOURCE_DIR BUILD_DIR VERSION WINE_RUN WORK_DIR PROGRAM MERLOXD
                 MERLOXSIM MERLOXCTL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "MsiTest.cmake: ${variable} is not set")
  endif()
endforeach()

set(built_version ${VERSION})
set(old_package ${BUILD_DIR}/MERLOX-${VERSION}-x64.msi)
if(NOT EXISTS ${old_package})
  message(FATAL_ERROR "no ${old_package}: build the target msi first")
endif()
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched ${VERSION})
set(major_minor ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(packages)
foreach(step 1 2)
  math(EXPR next_patch "${patch} + ${step}")
  set(VERSION ${major_minor}.${next_patch})
  set(OUTPUT ${WORK_DIR}/MERLOX-${VERSION}-x64.msi)
  include(${SOURCE_DIR}/cmake/BuildMsi.cmake)
  list(APPEND packages ${OUTPUT})
endforeach()
list(GET packages 0 next_package)
list(GET packages 1 refused_package)

# Windows sees the host's files under Z:.
function(windows_path out path)
  string(REPLACE "/" "\\" path ${path})
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()
windows_path(old_msi ${old_package})
windows_path(new_msi ${next_package})
windows_path(refused_msi ${refused_package})
windows_path(merloxd ${MERLOXD})
windows_path(merloxsim ${MERLOXSIM})
windows_path(merloxctl ${MERLOXCTL})

# The plain install as the documentation gives it, word for word, is the prefix's first
# command: run from the folder that holds the package, as an operator types it, it
# boots the prefix and installs with the example configuration and the real cards. Its
# line is taken from docs/merloxd.md, where README.md's must be the same.
file(READ ${SOURCE_DIR}/docs/merloxd.md manual)
string(REGEX MATCH "\n(msiexec /i MERLOX-${built_version}-x64\\.msi /qn) +install; the guard arms nothing"
       documented "${manual}")
set(plain_line "${CMAKE_MATCH_1}")
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "`${plain_line}`" in_readme)
if(plain_line STREQUAL "" OR in_readme EQUAL -1)
  message(FATAL_ERROR "docs/merloxd.md and README.md do not give the same plain install line "
                      "(msiexec /i MERLOX-${built_version}-x64.msi /qn)")
endif()
separate_arguments(plain_words UNIX_COMMAND "${plain_line}")
list(POP_FRONT plain_words program)

# Wine keeps no Event Log to read back, but traces each event it is given: the session
# (its service manager, and the services it starts) is started here with that trace on,
# written to a file the test reads. The programs the test runs through wine-run.sh join
# it. Wine's own Mono and Gecko installers stay out of the prefix's first boot.
set(prefix ${WORK_DIR}/prefix)
set(events ${WORK_DIR}/events.log)
windows_path(events_file ${events})
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} WINEDEBUG=+eventlog
                        wineserver -p60)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} WINEDEBUG=+eventlog
                        WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64 ${program}
                        ${plain_words}
                WORKING_DIRECTORY ${BUILD_DIR} INPUT_FILE /dev/null OUTPUT_QUIET
                ERROR_FILE ${events} RESULT_VARIABLE plain_failed)
if(plain_failed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} wineserver -k
                  OUTPUT_QUIET ERROR_QUIET)
  message(FATAL_ERROR "the plain install (${plain_line}) in a fresh prefix failed "
                      "(${plain_failed}); the prefix is kept in ${prefix}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} ${WINE_RUN} ${PROGRAM} ${old_msi} ${new_msi}
          ${refused_msi} ${merloxd} ${merloxsim} ${merloxctl} ${events_file}
  RESULT_VARIABLE failed)
# The prefix's own processes (its service manager, the service) end with it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} wineserver -k
                OUTPUT_QUIET ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "merloxd_msi_test failed (${failed}); the prefix is kept in ${prefix}")
endif()
