# Host build: the library sources against the Win32 stand-in, backed by the
# simulator, with the unit and concurrency tests.
add_subdirectory(src)
# The simulator behind the seam (merlox_sim_host), and the shared simulator's server.
add_subdirectory(sim)

add_subdirectory(tests/host)
add_subdirectory(tests/header)
add_subdirectory(tests/first-call)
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
