# merloxd, the guard that feeds a card's watchdog only while the machine is healthy.
# Everything but main() is a library of its own, so that the host tests run the
# engine in their own process beside the simulated card.
file(GLOB MERLOXD_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/merloxd/*.cpp)
# The program's own: its command line, and the simulated cards of --simulate.
set(MERLOXD_PROGRAM_SOURCES ${PROJECT_SOURCE_DIR}/tools/merloxd/Main.cpp
                            ${PROJECT_SOURCE_DIR}/tools/merloxd/Simulation.cpp)
list(REMOVE_ITEM MERLOXD_SOURCES ${MERLOXD_PROGRAM_SOURCES})
if(WIN32)
  # The service's entry starts the simulated cards of --simulate, as Main does.
  list(APPEND MERLOXD_PROGRAM_SOURCES ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/WindowsService.cpp)
endif()
if(WIN32)
  list(APPEND MERLOXD_SOURCES ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/WindowsProbes.cpp
                              ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/WindowsControlChannel.cpp
                              ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/WindowsDirectoryLock.cpp
                              ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/WindowsSecurity.cpp
                              ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/WindowsServiceManager.cpp)
else()
  list(APPEND MERLOXD_SOURCES ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/PosixProbes.cpp
                              ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/PosixControlChannel.cpp
                              ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/PosixDirectoryLock.cpp)
endif()
add_library(merloxd_guard STATIC ${MERLOXD_SOURCES})
target_compile_options(merloxd_guard PRIVATE ${MERLOX_WARNINGS})
target_include_directories(merloxd_guard PUBLIC ${PROJECT_SOURCE_DIR}/tools/merloxd
                                                ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(merloxd_guard PUBLIC merlox_toml merlox_json merlox_boost
                                           merlox_common)
if(MERLOX_SANITIZER STREQUAL "thread")
  # ThreadSanitizer cannot follow Asio's memory fences (GCC refuses them under -Wtsan);
  # without them Asio relies on its locked handler queues, which the sanitizer follows.
  target_compile_definitions(merloxd_guard PRIVATE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

add_executable(merloxd ${MERLOXD_PROGRAM_SOURCES})
target_compile_options(merloxd PRIVATE ${MERLOX_WARNINGS})
target_compile_definitions(merloxd PRIVATE MERLOXD_VERSION="${PROJECT_VERSION}")
target_link_libraries(merloxd PRIVATE merloxd_guard merlox_cli11 merlox_start_simulator)

if(WIN32)
  # Asio: Windows sockets (mswsock for AcceptEx). It asks for the Windows version it
  # builds for before any header could give mingw-w64's default, which this repeats.
  target_link_libraries(merloxd_guard PUBLIC MERLOX ws2_32 mswsock winmm advapi32 netapi32)
  target_compile_definitions(merloxd_guard PUBLIC _WIN32_WINNT=0x0A00)
  target_compile_options(merloxd_guard PRIVATE -Wno-restrict)  # as merloxctl: a GCC 12 false alarm
  target_compile_options(merloxd PRIVATE -Wno-restrict)
  target_link_options(merloxd PRIVATE -static)
  merlox_version_resource(merloxd "MERLOX guard")
  # The Event Log's texts: a message table compiled with windmc into merloxd.exe,
  # which the event source names as its message file.
  set(MERLOXD_MESSAGES ${CMAKE_BINARY_DIR}/generated/merloxd-messages)
  file(MAKE_DIRECTORY ${MERLOXD_MESSAGES})
  find_program(MERLOX_WINDMC NAMES x86_64-w64-mingw32-windmc REQUIRED)
  add_custom_command(
    OUTPUT ${MERLOXD_MESSAGES}/Messages.rc ${MERLOXD_MESSAGES}/Messages.h
           ${MERLOXD_MESSAGES}/MSG00409.bin
    COMMAND ${MERLOX_WINDMC} -h ${MERLOXD_MESSAGES} -r ${MERLOXD_MESSAGES}
            ${PROJECT_SOURCE_DIR}/tools/merloxd/windows/Messages.mc
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/merloxd/windows/Messages.mc
    COMMENT "Compiling merloxd's message table")
  target_sources(merloxd PRIVATE ${MERLOXD_MESSAGES}/Messages.rc)
  target_include_directories(merloxd PRIVATE ${MERLOXD_MESSAGES})
  install(TARGETS merloxd RUNTIME DESTINATION bin COMPONENT Runtime)
  # The checks that ask Windows itself, through merloxd check under Wine.
  add_test(NAME merloxd_windows_check
           COMMAND merloxd check --config ${PROJECT_SOURCE_DIR}/tests/merloxd/windows-check.toml)
  # An application's heartbeat through the C client header, from a Windows program,
  # to merloxd.exe with the cards simulated in its own process.
  add_executable(merloxd_heartbeat_test
                 ${PROJECT_SOURCE_DIR}/tests/merloxd/windows/HeartbeatWineTest.c)
  target_include_directories(merloxd_heartbeat_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(merloxd_heartbeat_test PRIVATE -Wall -Wextra -Werror)
  target_link_options(merloxd_heartbeat_test PRIVATE -static)
  add_test(NAME merloxd_heartbeat COMMAND merloxd_heartbeat_test $<TARGET_FILE:merloxd>)
  set_tests_properties(merloxd_heartbeat PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION
                       "merloxd heartbeat under Wine: ok")
  # A Windows test program, run under Wine: one source, linked with `library` (the
  # guard's, or just the JSON reader for those that drive merloxd.exe from outside).
  function(merloxd_wine_program target source library)
    add_executable(${target} ${PROJECT_SOURCE_DIR}/tests/merloxd/windows/${source})
    target_compile_options(${target} PRIVATE ${MERLOX_WARNINGS} -Wno-restrict)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${target} PRIVATE ${library})
    target_link_options(${target} PRIVATE -static)
  endfunction()
  # A test that passes when it prints `passed` (its program prints each failure).
  function(merloxd_wine_test name timeout passed)
    add_test(NAME ${name} COMMAND ${ARGN})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} PASS_REGULAR_EXPRESSION "${passed}")
  endfunction()
  # The programs of merloxd.exe, merloxsim.exe and merloxctl.exe, for the tests that run them.
  set(MERLOXD_WINE_PROGRAMS $<TARGET_FILE:merloxd> $<TARGET_FILE:merloxsim>
                            $<TARGET_FILE:merloxctl>)

  merloxd_wine_program(merloxd_events_test EventMessagesTest.cpp merloxd_guard)
  merloxd_wine_test(merloxd_event_messages 120 "every event has its text: ok"
                    merloxd_events_test $<TARGET_FILE:merloxd>)
  merloxd_wine_program(merloxd_security_test SecurityTest.cpp merloxd_guard)
  merloxd_wine_test(merloxd_security 120 "security: ok" merloxd_security_test)
  # What a command line runs as code, each file and the folders above it refused when
  # others could change or still create it, as the service refuses them before it starts.
  merloxd_wine_program(merloxd_command_files_test CommandFilesWineTest.cpp merloxd_guard)
  merloxd_wine_test(merloxd_command_files 120 "command files: ok" merloxd_command_files_test)
  # merloxd check refuses it too, with the path, before it runs any check; merloxd install
  # before it installs anything (were it installed, it would be the one service merloxd).
  add_test(NAME merloxd_check_refuses_command
           COMMAND merloxd check
                   --config ${PROJECT_SOURCE_DIR}/tests/merloxd/windows-unsafe-command.toml)
  set_tests_properties(merloxd_check_refuses_command PROPERTIES TIMEOUT 120
    PASS_REGULAR_EXPRESSION
      "merloxd: C:.merloxd-no-such-folder.probe.exe can be changed by whoever puts it first"
    FAIL_REGULAR_EXPRESSION "probe \\(command\\)")
  add_test(NAME merloxd_install_refuses_command
           COMMAND merloxd install
                   --config ${PROJECT_SOURCE_DIR}/tests/merloxd/windows-unsafe-command.toml)
  set_tests_properties(merloxd_install_refuses_command PROPERTIES TIMEOUT 120
    RESOURCE_LOCK merloxd_service
    PASS_REGULAR_EXPRESSION
      "merloxd: C:.merloxd-no-such-folder.probe.exe can be changed by whoever puts it first"
    FAIL_REGULAR_EXPRESSION "[Ii]nstalled")
  # MERLOX_SIMULATOR=1 would leave the service with cards of a process of its own: install
  # refuses it before anything is installed (MERLOX_SIMULATOR=NAME rehearses as --simulate).
  add_test(NAME merloxd_install_refuses_own_simulated_cards
           COMMAND merloxd install --config ${PROJECT_SOURCE_DIR}/tests/merloxd/windows-check.toml)
  set_tests_properties(merloxd_install_refuses_own_simulated_cards PROPERTIES TIMEOUT 120
    RESOURCE_LOCK merloxd_service ENVIRONMENT MERLOX_SIMULATOR=1
    PASS_REGULAR_EXPRESSION
      "merloxd: MERLOX_SIMULATOR=1: the service can only rehearse with a shared simulator"
    FAIL_REGULAR_EXPRESSION "[Ii]nstalled")
  # What the commands of checks and of the repair leave running, under Wine.
  merloxd_wine_program(merloxd_command_processes_test CommandProcessesTest.cpp merloxd_guard)
  merloxd_wine_test(merloxd_command_processes 120 "command processes: ok"
                    merloxd_command_processes_test)
  # The service for real, under Wine's service manager, against merloxsim.exe.
  merloxd_wine_program(merloxd_service_test ServiceWineTest.cpp merlox_json)
  merloxd_wine_test(merloxd_service 180 "merloxd service under Wine: ok"
                    merloxd_service_test ${MERLOXD_WINE_PROGRAMS})
  # Stopping never waits on a check: the console's events and the service's stop, while
  # a check hangs.
  merloxd_wine_program(merloxd_stop_test StopWineTest.cpp merlox_json)
  merloxd_wine_test(merloxd_stop 120 "merloxd stops under Wine: ok"
                    merloxd_stop_test ${MERLOXD_WINE_PROGRAMS})
  # Who may serve and use the control pipe: clients refuse a server of another account,
  # a guard whose pipe name is held guards without it.
  merloxd_wine_program(merloxd_pipe_test PipeWineTest.cpp merlox_json)
  merloxd_wine_test(merloxd_pipe 120 "merloxd pipe under Wine: ok"
                    merloxd_pipe_test ${MERLOXD_WINE_PROGRAMS})
  # Two install the one service merloxd, and they all use the one default control pipe
  # name, \\.\pipe\merloxd.
  set_tests_properties(merloxd_service merloxd_stop merloxd_heartbeat merloxd_pipe PROPERTIES
                       RESOURCE_LOCK merloxd_service)
  set_tests_properties(merloxd_windows_check PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION
    "card: card 0 is not there: FAILED\r?\ndisk-ok \\(disk\\): healthy: [0-9.]+ [KMGTPE]?i?B free\r?\nmemory-ok \\(memory\\): healthy[^\n]*\nmemory-short \\(memory\\): FAILED: [0-9.]+ [KMGTPE]?i?B available, less than[^\n]*\ncommand-ok \\(command\\): healthy: exit code 0\r?\ncommand-fails \\(command\\): FAILED: exit code 3\r?\nself \\(process\\): healthy: MERLOXD.EXE runs\r?\nno-such-process \\(process\\): FAILED: no-such-image.exe does not run\r?\nclosed-port \\(tcp\\): FAILED: 127.0.0.1:1: ")
  # The monitoring endpoint of merloxd.exe under Wine, asked from Linux.
  add_test(NAME merloxd_windows_metrics
           COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/monitoring/windows_metrics_test.py
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:merloxd>)
  set_tests_properties(merloxd_windows_metrics PROPERTIES TIMEOUT 300)
else()
  merlox_link_host(merloxd)
  file(GLOB MERLOXD_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/merloxd/*.cpp)
  add_executable(merloxd_tests ${MERLOXD_TEST_SOURCES})
  merlox_internal_target(merloxd_tests)
  target_include_directories(merloxd_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/host)
  target_link_libraries(merloxd_tests PRIVATE merloxd_guard)
  merlox_link_host(merloxd_tests)
  target_link_libraries(merloxd_tests PRIVATE GTest::gtest_main GTest::gmock)
  add_test(NAME merloxd_tests COMMAND merloxd_tests)
  # Whole processes against a shared simulator, once: in the AddressSanitizer tree.
  if(MERLOX_SANITIZER STREQUAL "address")
    # An application's heartbeat through the C client header, as a program of its own.
    add_executable(merloxd_heartbeat_client ${PROJECT_SOURCE_DIR}/tests/merloxd/heartbeat_client.c)
    target_include_directories(merloxd_heartbeat_client PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(merloxd_heartbeat_client PRIVATE -Wall -Wextra -Werror)
    add_test(NAME merloxd_processes
             COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/merloxd/merloxd_test.py
                     $<TARGET_FILE:merloxd> $<TARGET_FILE:merloxctl> $<TARGET_FILE:merloxsim>
                     $<TARGET_FILE:merloxd_heartbeat_client>)
    set_tests_properties(merloxd_processes PROPERTIES TIMEOUT 300 ENVIRONMENT
                         XDG_RUNTIME_DIR=${MERLOX_TEST_RUNTIME})
    # That the guard fails safe: checks that hang or answer late, the card unplugged or
    # stopped by another program, a stalled journal and output, a damaged state file.
    add_test(NAME merloxd_failsafe
             COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/merloxd/failsafe_test.py
                     $<TARGET_FILE:merloxd> $<TARGET_FILE:merloxctl> $<TARGET_FILE:merloxsim>)
    set_tests_properties(merloxd_failsafe PROPERTIES TIMEOUT 300 ENVIRONMENT
                         XDG_RUNTIME_DIR=${MERLOX_TEST_RUNTIME})
  endif()
  # The monitoring endpoint with the real parts: a Prometheus server scraping merloxd on
  # a shared simulator, and the status page in headless Chromium. Once, in the tree
  # without sanitizers (build/host, label monitoring): they test the processes
  # together, which the sanitizer trees' unit tests of the same code do not.
  if(MERLOX_SANITIZER STREQUAL "none")
    find_program(MERLOX_PROMETHEUS prometheus REQUIRED)
    find_program(MERLOX_CHROMIUM chromium REQUIRED)
    set(MONITORING_PROGRAMS $<TARGET_FILE:merloxsim> $<TARGET_FILE:merloxd>
                            $<TARGET_FILE:merloxctl>)
    add_test(NAME merloxd_prometheus
             COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/monitoring/prometheus_test.py
                     ${MONITORING_PROGRAMS})
    # The screenshots stay in the build tree: artifacts/status-page*.png.
    add_test(NAME merloxd_status_page
             COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/monitoring/status_page_test.py
                     ${MONITORING_PROGRAMS} ${CMAKE_BINARY_DIR}/artifacts)
    set_tests_properties(merloxd_prometheus merloxd_status_page PROPERTIES
                         LABELS monitoring TIMEOUT 120
                         ENVIRONMENT XDG_RUNTIME_DIR=${MERLOX_TEST_RUNTIME})
  endif()
endif()
