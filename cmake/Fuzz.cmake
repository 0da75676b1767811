# The hostile-card fuzzer: libFuzzer drives the library through the simulated
# driver, whose replies, counts and errors come from the fuzzer's input. A tree of
# its own (build/fuzz, clang++, MERLOX_FUZZ=ON, MERLOX_SANITIZER=address): libFuzzer
# comes with clang only. The library and simulator are instrumented for coverage;
# the fuzzer's own main comes with the harness.
add_subdirectory(src)
# common/ (the simulator's threads and locks, the guard's durations) and the
# simulator, instrumented the same way (merlox_fuzz_common, merlox_fuzz_sim).
add_subdirectory(common)
add_subdirectory(sim)

add_subdirectory(tests/fuzz)

# The guard's inputs from others, fuzzed through merloxd's library built here with
# clang and instrumented (tools/merloxd builds it and its fuzzers in this tree).
include(cmake/HeaderLibraries.cmake)
add_subdirectory(tools/merloxd)
