# Runs the desktop journey into a fault and checks that the failing step changed nothing the host holds:
# the rows of the user store and of the keychain (read with the sqlite3 program from the copies the journey
# saved just before and just after the step) and which users' keys are cached.
#
#   cmake -DPROGRAM=<quillon_desktop> -DFAULT=<name> -DHOLDINGS=<folder> -DSQLITE3=<sqlite3> -P fault_keeps_holdings.cmake

file(REMOVE_RECURSE "${HOLDINGS}")
execute_process(COMMAND "${PROGRAM}" --script --fault "${FAULT}" --holdings "${HOLDINGS}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the journey into ${FAULT} failed (${status})")
endif()

# The rows of one store as INSERT statements; a store not made yet has none.
function(read_rows store out)
  set(rows "")
  if(EXISTS "${store}")
    execute_process(COMMAND "${SQLITE3}" "${store}" ".dump --data-only" RESULT_VARIABLE status OUTPUT_VARIABLE rows
                    ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "sqlite3 could not read ${store}: ${error}")
    endif()
  endif()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

foreach(moment before after)
  if(NOT EXISTS "${HOLDINGS}/${moment}/cached-keys")
    message(FATAL_ERROR "the journey saved no holdings ${moment} the step")
  endif()
endforeach()
set(report "")
foreach(store "Documents/QuillonStorage.sqlite" "Private/keychain.sqlite")
  read_rows("${HOLDINGS}/before/${store}" before)
  read_rows("${HOLDINGS}/after/${store}" after)
  if(NOT before STREQUAL after)
    message(FATAL_ERROR "${FAULT} changed the rows of ${store}\nbefore:\n${before}\nafter:\n${after}")
  endif()
  string(REGEX MATCHALL "INSERT INTO" inserts "${before}")
  list(LENGTH inserts count)
  string(APPEND report " ${store}: ${count} rows;")
endforeach()
file(READ "${HOLDINGS}/before/cached-keys" before)
file(READ "${HOLDINGS}/after/cached-keys" after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "${FAULT} changed the cached keys\nbefore:\n${before}\nafter:\n${after}")
endif()
string(REPLACE "\n" "; " cached "${before}")
message(STATUS "unchanged by ${FAULT}:${report} cached keys: ${cached}")
file(REMOVE_RECURSE "${HOLDINGS}")
