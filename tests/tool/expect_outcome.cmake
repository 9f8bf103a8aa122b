# Runs COMMAND (a list) and checks its exit status (STATUS) and that its
# standard error holds the line ERROR.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "${ERROR}\n" found)
if(NOT status STREQUAL STATUS OR found EQUAL -1)
  message(FATAL_ERROR "expected status ${STATUS} and '${ERROR}'; got status ${status}\nstdout: ${out}\nstderr: ${err}")
endif()
