# Checks that a module exports exactly the global names of its linker export list.
#   cmake -DMODULE=path/to/module.so -DEXPORTS=path/to/exports.map -P check_exports.cmake
file(READ ${EXPORTS} map)
string(REGEX REPLACE "/\\*[^*]*\\*/" "" map "${map}")
string(REGEX MATCH "global:([^}]*)local:" global "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_1}")
list(SORT expected)

execute_process(COMMAND nm -D --defined-only ${MODULE} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
foreach(line IN LISTS lines)
  string(REGEX MATCH "[^ ]+$" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

if(NOT expected)
  message(FATAL_ERROR "no global names in ${EXPORTS}")
endif()
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${MODULE} exports\n  ${exported}\ninstead of\n  ${expected}")
endif()
list(LENGTH expected count)
message(STATUS "${MODULE}: exactly the ${count} names of ${EXPORTS}")
