# The tools: merloxctl, merloxsim and merloxd, over common/ and the start-up of
# simulated cards they share.
include(cmake/HeaderLibraries.cmake)

add_subdirectory(common)

# A shared simulator the developer runs (merloxsim serve) must not stand in for the
# cards the host tests expect, so they look for simulators in a folder of their own.
set(MERLOX_TEST_RUNTIME ${CMAKE_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${MERLOX_TEST_RUNTIME})

add_subdirectory(tools/simulate)
add_subdirectory(tools/merloxctl)

# merloxsim, the shared simulator: simulated cards that several processes use at
# once. Its server side is a library of its own, for its tests.
add_library(merlox_sim_server STATIC ${MERLOX_SIM_SERVER_SOURCES})
merlox_sim_target(merlox_sim_server)
target_link_libraries(merlox_sim_server PUBLIC merlox_common)
file(GLOB MERLOXSIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/merloxsim/*.cpp)
add_executable(merloxsim ${MERLOXSIM_SOURCES})
target_compile_options(merloxsim PRIVATE ${MERLOX_WARNINGS})
target_include_directories(merloxsim PRIVATE ${PROJECT_SOURCE_DIR}/tools/merloxsim
                                             ${MERLOX_SIM_INCLUDES})
target_link_libraries(merloxsim PRIVATE merlox_sim_server merlox_cli11)
if(WIN32)
  # The simulated driver is linked in, with the compiler's runtime: merloxsim.exe
  # needs no DLL but the system's. Install.cmake installs it with the simulator.
  target_link_libraries(merlox_sim_server PUBLIC merlox_sim)
  target_link_options(merloxsim PRIVATE -static)
  # The Wine tests serve a simulator from their own process, and run merloxsim.exe.
  target_link_libraries(merlox_wine_tests PRIVATE merlox_sim_server)
  target_include_directories(merlox_wine_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/shared-simulator)
  add_dependencies(merlox_wine_tests merloxsim)
  # Whole Windows processes sharing one running merloxsim.exe under Wine, one of
  # them killed; every process of the test in the build tree's one Wine prefix.
  add_test(NAME merloxsim_windows
           COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/tools/merloxsim_test.py
                   --wine ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:merloxsim>
                   $<TARGET_FILE:merloxctl>)
  set_tests_properties(merloxsim_windows PROPERTIES TIMEOUT 300)
  # Figure 6 of the benchmark under Wine (scripts/bench.sh, docs/performance.md); a
  # smoke run here keeps it working. Its figures are not checked.
  add_executable(merlox_wine_roundtrip ${PROJECT_SOURCE_DIR}/bench/WineRoundTrip.cpp)
  merlox_internal_target(merlox_wine_roundtrip)
  target_link_libraries(merlox_wine_roundtrip PRIVATE merlox_sim_server)
  target_link_options(merlox_wine_roundtrip PRIVATE -static)
  add_dependencies(merlox_wine_roundtrip MERLOX)
  add_test(NAME wine_roundtrip_smoke COMMAND merlox_wine_roundtrip --quick)
  set_tests_properties(wine_roundtrip_smoke PROPERTIES LABELS benchmark TIMEOUT 120)
else()
  merlox_link_host(merloxsim)
  # The shared simulator in the test's own process, the library's seam pointed at
  # it: sessions, cleanup after a process, concurrency, refused messages.
  file(GLOB MERLOXSIM_TEST_SOURCES CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/shared-simulator/*.cpp)
  add_executable(merloxsim_tests ${MERLOXSIM_TEST_SOURCES})
  merlox_internal_target(merloxsim_tests)
  target_include_directories(merloxsim_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/host)
  target_link_libraries(merloxsim_tests PRIVATE merlox_sim_server)
  merlox_link_host(merloxsim_tests)
  target_link_libraries(merloxsim_tests PRIVATE GTest::gtest_main GTest::gmock)
  add_test(NAME merloxsim_tests COMMAND merloxsim_tests)
  set_tests_properties(merloxsim_tests PROPERTIES TIMEOUT 300)
  # Whole processes sharing one running simulator, one of them killed.
  add_test(NAME merloxsim_processes
           COMMAND ${MERLOXCTL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/tools/merloxsim_test.py
                   $<TARGET_FILE:merloxsim> $<TARGET_FILE:merloxctl>)
  set_tests_properties(merloxsim_processes PROPERTIES TIMEOUT 300)
  set_tests_properties(merloxsim_tests merloxsim_processes PROPERTIES ENVIRONMENT
                       XDG_RUNTIME_DIR=${MERLOX_TEST_RUNTIME})
endif()

include(cmake/Merloxd.cmake)
