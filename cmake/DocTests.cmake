# The documentation's examples, run as a reader would run them: every fenced code
# block that a page marks with <!-- doc-test --> (tests/docs/run_doc_blocks.py says
# how each language runs), against this tree's libmerlox.so, wheel, MerloxCards.dll
# and tools. Included from the tree without sanitizers, after cmake/Bindings.cmake.
set(MERLOX_DOC_RUNNER ${PROJECT_SOURCE_DIR}/tests/docs/run_doc_blocks.py)

# What the examples use; `ninja -C build/host doc_programs` builds it all.
set(MERLOX_DOC_PROGRAMS merlox_shared python_wheel merloxctl merloxsim merloxd)
set(MERLOX_DOC_CSHARP "")
if(TARGET csharp_package)
  list(APPEND MERLOX_DOC_PROGRAMS csharp_package)
  set(MERLOX_DOC_CSHARP --csharp-assembly ${MERLOX_CSHARP_ASSEMBLY} --mcs ${MERLOX_MCS}
                        --mono ${MERLOX_MONO})
endif()
add_custom_target(doc_programs DEPENDS ${MERLOX_DOC_PROGRAMS})

add_test(NAME doc_blocks
         COMMAND ${MERLOX_PYTHON} ${MERLOX_DOC_RUNNER} --source-dir ${PROJECT_SOURCE_DIR}
                 --library $<TARGET_FILE:merlox_shared> --tools-dir $<TARGET_FILE_DIR:merloxctl>
                 --wheel ${MERLOX_PYTHON_WHEEL} --python ${MERLOX_PYTHON}
                 --cc ${CMAKE_C_COMPILER} ${MERLOX_DOC_CSHARP})
set_tests_properties(doc_blocks PROPERTIES LABELS docs TIMEOUT 1200)

# The runner itself, on small pages of its own.
add_test(NAME doc_blocks_runner
         COMMAND ${MERLOX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/docs/test_run_doc_blocks.py
                 --library $<TARGET_FILE:merlox_shared> --cc ${CMAKE_C_COMPILER}
                 ${MERLOX_DOC_CSHARP})
set_tests_properties(doc_blocks_runner PROPERTIES LABELS docs TIMEOUT 300)
