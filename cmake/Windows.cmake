# Windows build: MERLOX.dll with its export table, the simulator for Windows test
# programs, and the tests that run the shipped DLL under Wine.
include(cmake/VersionResource.cmake)
add_subdirectory(src)

# The simulator for Windows test programs (merlox_sim), MERLOXSIM.dll and the shared
# simulator's server.
add_subdirectory(sim)
add_subdirectory(tests/windows)

# The Python wheel for Windows, with both DLLs; its contents and tags are checked
# here, its code runs in the host build's tests from the Linux wheel.
include(cmake/PythonWheel.cmake)
merlox_python_wheel(win_amd64 MERLOX MERLOXSIM)
add_test(NAME python_wheel_windows
         COMMAND ${MERLOX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/bindings/check_windows_wheel.py
                 ${MERLOX_PYTHON_WHEEL} ${PROJECT_VERSION})

# The NuGet package for Windows, with both DLLs; its contents are checked here, the
# assembly runs in the host build's tests from the Linux package.
include(cmake/CSharpPackage.cmake)
if(MERLOX_MCS AND MERLOX_NUGET)
  merlox_csharp_package(MerloxCards win-x64
                        "MERLOX for .NET on 64-bit Windows: MERLOX.dll and MERLOXSIM.dll (simulated cards for tests) with the MerloxCards assembly."
                        MERLOX MERLOXSIM)
  add_test(NAME csharp_package_windows
           COMMAND ${MERLOX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/bindings/check_windows_nuget.py
                   ${MERLOX_NUGET_PACKAGE} ${PROJECT_VERSION})
else()
  message(STATUS "mcs or nuget not found: the NuGet package is not built")
endif()

add_subdirectory(tests/header)
include(cmake/Tools.cmake)
add_subdirectory(examples)
# Last: it installs targets the files above define.
include(cmake/Install.cmake)
