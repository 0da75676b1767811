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

add_subdirectory(tools/merloxsim)

add_subdirectory(tools/merloxd)
