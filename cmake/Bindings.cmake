# The host shared library libmerlox.so, with the simulated card inside, for the
# language bindings and their tests. Built only in a tree without sanitizers: a
# sanitized shared library cannot be loaded into an interpreter that was not
# started with the sanitizer's runtime. Its version script (MERLOX_VERSION_SCRIPT,
# written from the export table by tools/exports) exports the operations and the
# simulator's C interface, nothing else.

# The simulator's C interface comes in with merlox_sim_host.
add_library(merlox_shared SHARED)
merlox_sim_target(merlox_shared)
# Every operation goes into the shared library, referenced or not.
target_link_libraries(merlox_shared PRIVATE merlox_sim_host "$<LINK_LIBRARY:WHOLE_ARCHIVE,merlox_core>")
set_target_properties(merlox_shared PROPERTIES OUTPUT_NAME merlox LINK_DEPENDS
                                                ${MERLOX_VERSION_SCRIPT})
target_link_options(merlox_shared PRIVATE -Wl,--version-script=${MERLOX_VERSION_SCRIPT}
                    -Wl,--no-undefined)
target_link_libraries(merlox_shared PRIVATE pthread)

# The Python package, as the wheel a user installs: the tests run in a fresh venv
# that has the wheel and Debian's pytest (the system site packages), and nothing of
# the source tree, so that they test what pip installs.
include(cmake/PythonWheel.cmake)
merlox_python_wheel(linux_x86_64 merlox_shared)
add_test(NAME python_bindings
         COMMAND ${PROJECT_SOURCE_DIR}/tests/bindings/run-python-tests.sh ${MERLOX_PYTHON}
                 ${MERLOX_PYTHON_WHEEL} ${CMAKE_BINARY_DIR}/python-venv
                 ${PROJECT_SOURCE_DIR}/bindings/python/tests)
# merloxsim serves the shared simulator the MERLOX_SIMULATOR=NAME tests point at.
set_tests_properties(python_bindings PROPERTIES LABELS bindings TIMEOUT 300
                     ENVIRONMENT "MERLOXSIM_PROGRAM=$<TARGET_FILE:merloxsim>")

# The Python binding's benchmark (scripts/bench.sh), once with tiny counts to show it
# still runs; its figures are not checked here.
add_test(NAME python_bench_smoke
         COMMAND ${MERLOX_PYTHON} ${PROJECT_SOURCE_DIR}/bench/python_bench.py --quick)
set_tests_properties(python_bench_smoke PROPERTIES
  LABELS benchmark TIMEOUT 120
  ENVIRONMENT "MERLOX_LIBRARY=$<TARGET_FILE:merlox_shared>;PYTHONPATH=${PROJECT_SOURCE_DIR}/bindings/python;PYTHONDONTWRITEBYTECODE=1")

# Type hints: mypy in strict mode over the package and its tests.
find_program(MERLOX_MYPY mypy)
if(MERLOX_MYPY)
  add_test(NAME python_types
           COMMAND ${MERLOX_MYPY} --strict --no-incremental --cache-dir=/dev/null
                   ${PROJECT_SOURCE_DIR}/bindings/python/merlox
                   ${PROJECT_SOURCE_DIR}/bindings/python/tests)
  set_tests_properties(python_types PROPERTIES LABELS bindings TIMEOUT 300)
else()
  message(STATUS "mypy not found: the Python type hints are not checked")
endif()

# The C# declarations, compiled with Debian's Mono into a test program that runs
# them against libmerlox.so ("merlox" resolves to it on Linux).
include(cmake/CSharpPackage.cmake)
set(MERLOX_BINDINGS_TARGETS merlox_shared python_wheel merloxsim)
if(MERLOX_MCS AND MERLOX_MONO)
  set(MERLOX_CSHARP_TEST ${CMAKE_BINARY_DIR}/MerloxCSharpTest.exe)
  set(MERLOX_CSHARP_SOURCES ${PROJECT_SOURCE_DIR}/bindings/csharp/Merlox.cs
                            ${PROJECT_SOURCE_DIR}/bindings/csharp/MerloxSim.cs
                            ${PROJECT_SOURCE_DIR}/bindings/csharp/tests/MerloxTest.cs)
  # The simulator is in libmerlox.so itself on this build.
  add_custom_command(OUTPUT ${MERLOX_CSHARP_TEST}
                     COMMAND ${MERLOX_MCS} -warnaserror -define:MERLOXSIM_HOST
                             -out:${MERLOX_CSHARP_TEST}
                             ${MERLOX_CSHARP_SOURCES}
                     DEPENDS ${MERLOX_CSHARP_SOURCES}
                     COMMENT "Compiling the C# declarations and their test")
  add_custom_target(merlox_csharp_test DEPENDS ${MERLOX_CSHARP_TEST})
  list(APPEND MERLOX_BINDINGS_TARGETS merlox_csharp_test)
  add_test(NAME csharp_bindings COMMAND ${MERLOX_MONO} ${MERLOX_CSHARP_TEST})
  set_tests_properties(csharp_bindings PROPERTIES
    LABELS bindings TIMEOUT 120 PASS_REGULAR_EXPRESSION "all passed"
    ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:merlox_shared>")

  # MerloxCards as a user gets it: packed with the Linux library, installed with nuget
  # from a local feed into a test project, and run there with Mono.
  if(MERLOX_NUGET)
    merlox_csharp_package(MerloxCards.Development linux-x64
                          "MERLOX for Linux development and CI: libmerlox.so with simulated cards inside; no hardware access."
                          merlox_shared)
    list(APPEND MERLOX_BINDINGS_TARGETS csharp_package)
    add_test(NAME csharp_package
             COMMAND ${PROJECT_SOURCE_DIR}/tests/bindings/run-csharp-package-test.sh
                     ${MERLOX_NUGET} ${MERLOX_MCS} ${MERLOX_MONO} ${MERLOX_NUGET_PACKAGE}
                     MerloxCards.Development ${PROJECT_VERSION} linux-x64
                     ${CMAKE_BINARY_DIR}/csharp-package-test
                     ${PROJECT_SOURCE_DIR}/bindings/csharp/tests/CardTest.cs
                     $<TARGET_FILE:merloxsim>)
    set_tests_properties(csharp_package PROPERTIES
      LABELS bindings TIMEOUT 300 PASS_REGULAR_EXPRESSION "all passed")
    # docs/csharp.md's route without MSBuild: its command lines as the page writes them.
    add_test(NAME csharp_doc_route
             COMMAND ${MERLOX_PYTHON} ${PROJECT_SOURCE_DIR}/bindings/csharp/tests/doc_route.py
                     ${PROJECT_SOURCE_DIR}/docs/csharp.md linux
                     ${CMAKE_BINARY_DIR}/csharp-doc-route ${MERLOX_NUGET_PACKAGE}
                     --expect "linux output")
    set_tests_properties(csharp_doc_route PROPERTIES LABELS "bindings;docs" TIMEOUT 300)
  else()
    message(STATUS "nuget not found: the C# package is not built")
  endif()
else()
  message(STATUS "mcs or mono not found: the C# declarations are not tested")
endif()

# What the binding tests need, and nothing else of the host tree.
add_custom_target(bindings DEPENDS ${MERLOX_BINDINGS_TARGETS})

# Every operation declared in each binding with the export table's signature, and
# every function of merloxsim.h in the simulator's bindings. Python: the package
# imported and its ctypes functions read once it has declared them on libmerlox.so.
# C#: the DllImport methods of the compiled declarations, read by reflection. (VB's
# Declare statements are written from the table: tools/exports' export_table_sources.)
add_test(NAME binding_declarations_python
         COMMAND ${MERLOX_EXPORTS_PYTHON} ${MERLOX_EXPORTS_TOOL} --table ${MERLOX_EXPORT_TABLE}
                 check-python ${PROJECT_SOURCE_DIR}/bindings/python --compiler ${CMAKE_C_COMPILER})
set_tests_properties(binding_declarations_python PROPERTIES LABELS bindings ENVIRONMENT
  "MERLOX_LIBRARY=$<TARGET_FILE:merlox_shared>;PYTHONDONTWRITEBYTECODE=1")
if(MERLOX_MCS AND MERLOX_MONO)
  set(MERLOX_LIST_DLL_IMPORTS ${CMAKE_BINARY_DIR}/ListDllImports.exe)
  add_custom_command(OUTPUT ${MERLOX_LIST_DLL_IMPORTS}
                     COMMAND ${MERLOX_MCS} -warnaserror -out:${MERLOX_LIST_DLL_IMPORTS}
                             ${PROJECT_SOURCE_DIR}/tools/exports/ListDllImports.cs
                     DEPENDS ${PROJECT_SOURCE_DIR}/tools/exports/ListDllImports.cs
                     COMMENT "Compiling the lister of DllImport declarations")
  add_custom_target(merlox_list_dll_imports DEPENDS ${MERLOX_LIST_DLL_IMPORTS})
  add_dependencies(bindings merlox_list_dll_imports)
  add_test(NAME binding_declarations_csharp
           COMMAND ${MERLOX_EXPORTS_PYTHON} ${MERLOX_EXPORTS_TOOL} --table ${MERLOX_EXPORT_TABLE}
                   check-csharp ${MERLOX_CSHARP_TEST} --lister ${MERLOX_LIST_DLL_IMPORTS}
                   --mono ${MERLOX_MONO} --compiler ${CMAKE_C_COMPILER})
  set_tests_properties(binding_declarations_csharp PROPERTIES LABELS bindings)
endif()

# The bindings' status texts are those of MERLOX_StatusText in merlox.h, as each
# side gives them: the header's function in a C program, the C# binding's in a C#
# program (with Mono), the Python package's imported.
add_executable(merlox_status_texts tests/bindings/StatusTexts.c)
target_include_directories(merlox_status_texts PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(merlox_status_texts PRIVATE -Wall -Wextra -Werror -pedantic)
add_dependencies(bindings merlox_status_texts)
set(MERLOX_CSHARP_STATUS_TEXTS none)
if(MERLOX_MCS AND MERLOX_MONO)
  set(MERLOX_CSHARP_STATUS_TEXTS ${CMAKE_BINARY_DIR}/StatusTexts.exe)
  set(sources ${PROJECT_SOURCE_DIR}/tests/bindings/StatusTexts.cs
              ${PROJECT_SOURCE_DIR}/bindings/csharp/MerloxStatus.cs)
  add_custom_command(OUTPUT ${MERLOX_CSHARP_STATUS_TEXTS}
                     COMMAND ${MERLOX_MCS} -warnaserror -out:${MERLOX_CSHARP_STATUS_TEXTS} ${sources}
                     DEPENDS ${sources}
                     COMMENT "Compiling the C# binding's status texts into a program")
  add_custom_target(merlox_csharp_status_texts DEPENDS ${MERLOX_CSHARP_STATUS_TEXTS})
  add_dependencies(bindings merlox_csharp_status_texts)
endif()
add_test(NAME binding_status_texts
         COMMAND ${MERLOX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/bindings/check_status_texts.py
                 $<TARGET_FILE:merlox_status_texts> ${MERLOX_CSHARP_STATUS_TEXTS}
                 "${MERLOX_MONO}" ${PROJECT_SOURCE_DIR}/bindings/python)
set_tests_properties(binding_status_texts PROPERTIES LABELS bindings
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# libmerlox.so exports the operations and merloxsim.h's functions, nothing of its C++.
add_test(NAME shared_library_exports
         COMMAND ${MERLOX_EXPORTS_PYTHON} ${MERLOX_EXPORTS_TOOL} --table ${MERLOX_EXPORT_TABLE}
                 check-shared-library $<TARGET_FILE:merlox_shared> --nm ${CMAKE_NM}
                 --compiler ${CMAKE_C_COMPILER})
set_tests_properties(shared_library_exports PROPERTIES LABELS bindings)
