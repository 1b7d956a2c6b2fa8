# Compiles the locale INPUT in CHARMAP into the directory DIR with LOCALEDEF, for a test that loads
# it through LOCPATH. Never fails the build: without the locale sources (Debian package `locales`)
# it leaves DIR absent, says so, and the test that needs it skips with the reason.
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${LOCALEDEF} -i ${INPUT} -f ${CHARMAP} ${DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
# Status 1 means warnings only, with the locale written; anything else leaves nothing usable.
if((rc EQUAL 0 OR rc EQUAL 1) AND EXISTS ${DIR}/LC_NUMERIC)
  return()
endif()
file(REMOVE_RECURSE ${DIR})
# rc is a status, or the reason localedef could not be run at all.
if(rc MATCHES "^[0-9]+$")
  set(rc "status ${rc}")
endif()
string(STRIP "${out}" out)
if(out)
  set(rc "${rc}: ${out}")
endif()
message("localedef could not make ${INPUT}.${CHARMAP} (${rc}); the test that needs it will skip")
