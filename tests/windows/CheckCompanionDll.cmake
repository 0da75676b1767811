# Checks the built MERLOXSIM.dll by the export table's reader: it exports exactly
# the names of its .def file and imports only Windows system DLLs, so that it loads
# into an application's test process on a bare system, beside MERLOX.dll. Kept only
# for the test that still calls it by this name.
# Usage: cmake -DDLL=<MERLOXSIM.dll> -DDEF=<MERLOXSIM.def> -DOBJDUMP=<objdump>
#              -P CheckCompanionDll.cmake
find_program(python NAMES python3 REQUIRED)
execute_process(COMMAND ${python} ${CMAKE_CURRENT_LIST_DIR}/../../tools/exports/merlox_exports.py
                        check-dll ${DLL} --objdump ${OBJDUMP} --def-file ${DEF}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "CheckCompanionDll: ${DLL} does not match ${DEF}")
endif()
