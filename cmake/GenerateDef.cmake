# Writes the module-definition file of MERLOX.dll, and with LIST_OUTPUT the name
# list of the Wine tests, by the export table's one reader; kept only for the build
# rules that still call it by this name (tools/exports writes both files itself).
# Usage: cmake -DTABLE=<ExportTable.txt> -DOUTPUT=<MERLOX.def> [-DLIST_OUTPUT=<file.inc>]
#              -P GenerateDef.cmake
find_program(python NAMES python3 REQUIRED)
set(arguments --def-file ${OUTPUT})
if(LIST_OUTPUT)
  list(APPEND arguments --name-list ${LIST_OUTPUT})
endif()
execute_process(COMMAND ${python} ${CMAKE_CURRENT_LIST_DIR}/../tools/exports/merlox_exports.py
                        --table ${TABLE} generate ${arguments} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the export table cannot be read")
endif()
