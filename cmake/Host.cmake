# Host build: the library sources against the Win32 stand-in, backed by the
# simulator, with the unit and concurrency tests.
add_subdirectory(src)
# The simulator behind the seam (merlox_sim_host), and the shared simulator's server.
add_subdirectory(sim)

# A host program with the library and the simulated cards behind it.
function(merlox_link_host target)
  target_link_libraries(${target} PRIVATE merlox_sim_host merlox_core)
endfunction()

file(GLOB MERLOX_HOST_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/host/*.cpp)
add_executable(merlox_host_tests ${MERLOX_HOST_TEST_SOURCES})
merlox_internal_target(merlox_host_tests)
merlox_link_host(merlox_host_tests)
target_link_libraries(merlox_host_tests PRIVATE GTest::gtest_main GTest::gmock)
add_test(NAME host_tests COMMAND merlox_host_tests)
set_tests_properties(host_tests PROPERTIES TIMEOUT 900)

set(MERLOX_HEADER_TEST_LIBRARY merlox_sim_host merlox_core)
include(cmake/HeaderTests.cmake)
include(cmake/Tools.cmake)
add_subdirectory(examples)

# The shared library for the language bindings, in the tree without sanitizers.
if(MERLOX_SANITIZER STREQUAL "none")
  include(cmake/Bindings.cmake)
  add_subdirectory(tests/docs)
endif()

# The performance benchmark, off by default: scripts/bench.sh turns it on in its
# own Release tree.
option(MERLOX_BENCHMARKS "Build the performance benchmark (merlox_bench)" OFF)
if(MERLOX_BENCHMARKS)
  add_subdirectory(bench)
endif()


# The process's first call, one case per process.
add_executable(merlox_first_call tests/first-call/FirstCall.cpp)
merlox_internal_target(merlox_first_call)
merlox_link_host(merlox_first_call)
foreach(case port_last_error handle_event_action speaker_frequency pwm_high_byte analog_channel
             input_channel timeout_not_a_number)
  add_test(NAME first_call_${case} COMMAND merlox_first_call ${case})
  set_tests_properties(first_call_${case} PROPERTIES PASS_REGULAR_EXPRESSION "first call: ok")
endforeach()
