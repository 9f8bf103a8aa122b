# Each program in PROGRAMS (a list) has a RUNPATH or RPATH, and no element
# of it is empty: the loader takes an empty element for the current
# directory, where anyone may have left a library.
#   -DREADELF= -DPROGRAMS=
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${READELF} -d ${program} failed")
  endif()
  string(REGEX MATCH "\\((RUNPATH|RPATH)\\)[^[]*\\[([^]\n]*)\\]" entry "${dynamic}")
  if(NOT entry)
    message(FATAL_ERROR "${program} has no RUNPATH:\n${dynamic}")
  endif()
  set(kind ${CMAKE_MATCH_1})
  set(path "${CMAKE_MATCH_2}")
  if(path STREQUAL "" OR path MATCHES "^:|::|:$")
    message(FATAL_ERROR "${program}: its ${kind} [${path}] has an empty element")
  endif()
  message(STATUS "${program}: ${kind} [${path}]")
endforeach()
