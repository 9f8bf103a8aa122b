# Writes the DLL's import library: each export of the module-definition file
# under its __stdcall symbol (name@bytes, as callers compiled with the public
# header refer to it), imported by its undecorated name.
#   -DDLL= -DEXPORTS_DEF= -DIMPORT_LIBRARY= -DWORK_DIR= -DNM= -DDLLTOOL=
execute_process(COMMAND ${NM} --defined-only ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${DLL}")
endif()
file(STRINGS ${EXPORTS_DEF} exports REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]* +@[0-9]+")
get_filename_component(dll_name ${DLL} NAME)
set(decorated_def "LIBRARY ${dll_name}\nEXPORTS\n")
foreach(line IN LISTS exports)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*) +@([0-9]+)" entry "${line}")
  set(name ${CMAKE_MATCH_1})
  set(ordinal ${CMAKE_MATCH_2})
  string(REGEX MATCH " _${name}@([0-9]+)\n" symbol "${symbols}")
  if(NOT symbol)
    message(FATAL_ERROR "${dll_name} has no __stdcall symbol for ${name}")
  endif()
  string(APPEND decorated_def "    ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
endforeach()
set(decorated_def_file ${WORK_DIR}/${dll_name}.decorated.def)
file(WRITE ${decorated_def_file} "${decorated_def}")
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${decorated_def_file} --dllname ${dll_name}
                        --output-lib ${IMPORT_LIBRARY}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${DLLTOOL} could not write ${IMPORT_LIBRARY}")
endif()
