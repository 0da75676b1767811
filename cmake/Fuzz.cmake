# The hostile-card fuzzer: libFuzzer drives the library through the simulated
# driver, whose replies, counts and errors come from the fuzzer's input. A tree of
# its own (build/fuzz, clang++, MERLOX_FUZZ=ON, MERLOX_SANITIZER=address): libFuzzer
# comes with clang only. The library and simulator are instrumented for coverage;
# the fuzzer's own main comes with the harness.
add_library(merlox_fuzz_core STATIC ${MERLOX_LIBRARY_SOURCES} src/platform/HostWin32.cpp)
merlox_library_target(merlox_fuzz_core)
# common/ (the simulator's threads and locks, the guard's durations), instrumented
# like the rest, for the simulator and the guard.
file(GLOB MERLOX_FUZZ_COMMON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.cpp)
add_library(merlox_fuzz_common STATIC ${MERLOX_FUZZ_COMMON_SOURCES})
merlox_sim_target(merlox_fuzz_common)
target_link_libraries(merlox_fuzz_common PUBLIC pthread)
# The simulator, instrumented the same way (merlox_fuzz_sim).
add_subdirectory(sim)
foreach(target merlox_fuzz_core merlox_fuzz_common)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link>)
endforeach()
target_link_libraries(merlox_fuzz_core PUBLIC pthread)

add_executable(merlox_hostile_card_fuzzer tests/fuzz/HostileCardFuzzer.cpp)
merlox_internal_target(merlox_hostile_card_fuzzer)
target_compile_options(merlox_hostile_card_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(merlox_hostile_card_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_libraries(merlox_hostile_card_fuzzer PRIVATE merlox_fuzz_sim merlox_fuzz_core)

set(MERLOX_FUZZ_CORPUS ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)
set(MERLOX_FUZZ_WORK ${CMAKE_BINARY_DIR}/fuzz-corpus)
file(MAKE_DIRECTORY ${MERLOX_FUZZ_WORK})
# Every input kept in the repository, the crashes found once among them, runs
# again as a plain regression test.
add_test(NAME hostile_card_corpus COMMAND merlox_hostile_card_fuzzer -runs=0 ${MERLOX_FUZZ_CORPUS})
# A bounded fuzzing run: new inputs go to the build tree, the repository's corpus
# is only read. Copy what it finds into tests/fuzz/corpus to keep it.
add_test(NAME hostile_card_fuzz
         COMMAND merlox_hostile_card_fuzzer -max_total_time=30 -timeout=10 -rss_limit_mb=2048
                 -print_final_stats=1 ${MERLOX_FUZZ_WORK} ${MERLOX_FUZZ_CORPUS})
set_tests_properties(hostile_card_corpus hostile_card_fuzz PROPERTIES LABELS fuzz TIMEOUT 300)

# The guard's inputs from others: a line on the control channel, a request to the
# monitoring endpoint, a configuration file. merloxd's library (as cmake/Merloxd.cmake
# builds it for the host, without its program) is compiled here with clang and
# instrumented, over the same simulated cards.
include(cmake/HeaderLibraries.cmake)
file(GLOB MERLOX_FUZZ_GUARD_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/merloxd/*.cpp)
list(REMOVE_ITEM MERLOX_FUZZ_GUARD_SOURCES ${PROJECT_SOURCE_DIR}/tools/merloxd/Main.cpp
                                           ${PROJECT_SOURCE_DIR}/tools/merloxd/Simulation.cpp)
list(APPEND MERLOX_FUZZ_GUARD_SOURCES
     ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/PosixProbes.cpp
     ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/PosixControlChannel.cpp
     ${PROJECT_SOURCE_DIR}/tools/merloxd/platform/PosixDirectoryLock.cpp)
add_library(merlox_fuzz_guard STATIC ${MERLOX_FUZZ_GUARD_SOURCES})
target_compile_options(merlox_fuzz_guard PRIVATE ${MERLOX_WARNINGS} -fsanitize=fuzzer-no-link)
target_include_directories(merlox_fuzz_guard PUBLIC ${PROJECT_SOURCE_DIR}/tools/merloxd
                                                    ${PROJECT_SOURCE_DIR}/common
                                                    ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(merlox_fuzz_guard PUBLIC merlox_toml merlox_json merlox_boost
                                               merlox_fuzz_common merlox_fuzz_core pthread)

# A fuzzer of the guard: source names tests/fuzz/<source>Fuzzer.cpp, test the target
# (merlox_<test>_fuzzer) and its tests; the kept corpus is tests/fuzz/<test>-corpus with
# dashes. Each gets the corpus run and 10 s of fuzzing, to keep the suite short.
function(merlox_guard_fuzzer source test)
  set(target merlox_${test}_fuzzer)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/tests/fuzz/${source}Fuzzer.cpp)
  merlox_internal_target(${target})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE merlox_fuzz_guard merlox_fuzz_sim merlox_fuzz_core)
  string(REPLACE "_" "-" folder ${test})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/${folder}-corpus)
  set(work ${CMAKE_BINARY_DIR}/fuzz-${folder}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${test}_corpus COMMAND ${target} -runs=0 ${corpus})
  add_test(NAME ${test}_fuzz
           COMMAND ${target} -max_total_time=10 -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 ${work} ${corpus})
  set_tests_properties(${test}_corpus ${test}_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

merlox_guard_fuzzer(ControlLine control_line)
merlox_guard_fuzzer(HttpRequest http_request)
merlox_guard_fuzzer(ConfigFile config_file)
