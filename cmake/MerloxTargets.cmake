# How the targets of each kind are built: every target of ours gets the same
# warnings and floating-point rules, and sees only the folders its kind may use.

# Warnings are errors on our own targets (not on GoogleTest).
set(MERLOX_WARNINGS -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor)

# Floating-point results are those of the operations as written: no fused
# multiply-add, which would change the last bit of the sensor conversions.
set(MERLOX_FLOAT_OPTIONS -ffp-contract=off)

function(merlox_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${MERLOX_WARNINGS}>
                                           $<$<COMPILE_LANGUAGE:CXX>:${MERLOX_FLOAT_OPTIONS}>)
endfunction()

# Include paths, one set for each kind of target. The library sees its own sources
# and the public headers, never the simulator; the simulator sees the library's
# platform seam and common/ (its threads and locks); tests and tools see what they test.
# The thread-safety annotations (src/annotations: macros only, no code) are the one
# piece of the library that common/ sees too, so that the library and the tools
# annotate their locks with one vocabulary.
set(MERLOX_LIBRARY_INCLUDES ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
set(MERLOX_ANNOTATIONS_INCLUDES ${PROJECT_SOURCE_DIR}/src/annotations)
set(MERLOX_SIM_INCLUDES ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/common
                        ${MERLOX_ANNOTATIONS_INCLUDES} ${MERLOX_LIBRARY_INCLUDES})

# The clang tree checks the locking rules stated on the library's and the
# simulator's fields.
function(merlox_thread_safety target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
  endif()
endfunction()

function(merlox_library_target target)
  merlox_target_defaults(${target})
  merlox_thread_safety(${target})
  target_include_directories(${target} PRIVATE ${MERLOX_LIBRARY_INCLUDES})
endfunction()

function(merlox_sim_target target)
  merlox_target_defaults(${target})
  merlox_thread_safety(${target})
  target_include_directories(${target} PRIVATE ${MERLOX_SIM_INCLUDES})
endfunction()

# A test, tool or benchmark that reaches into the library and the simulator.
function(merlox_internal_target target)
  merlox_target_defaults(${target})
  target_include_directories(${target} PRIVATE ${MERLOX_SIM_INCLUDES}
                                               ${PROJECT_SOURCE_DIR}/tests/common)
endfunction()

# A host program with the library and the simulated cards behind it.
function(merlox_link_host target)
  target_link_libraries(${target} PRIVATE merlox_sim_host merlox_core)
endfunction()

# A GoogleTest program of a host tree: the test's own process with the simulated
# driver behind the library, the host tests' fixtures on its include path. LIBRARIES
# (what the program tests) come before the library on the link line: they call it.
#   merlox_host_test_program(<target> SOURCES <file>... [LIBRARIES <target>...])
function(merlox_host_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${target} ${arg_SOURCES})
  merlox_internal_target(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/host)
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  merlox_link_host(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock)
endfunction()
