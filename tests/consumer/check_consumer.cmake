# Installs the build into a prefix of its own, then builds and runs the
# consumer against it: once found with find_package(galvor), once with the
# flags of pkg-config.
#   -DBUILD_DIR= -DWORK_DIR= -DLIBDIR= -DC_COMPILER= -DC_FLAGS= -DPKG_CONFIG=
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${failed}\n${output}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(found ${WORK_DIR}/find_package)
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${found} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_C_FLAGS=${C_FLAGS})
run(${CMAKE_COMMAND} --build ${found})
run(${found}/consumer)

execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
                        ${PKG_CONFIG} --cflags --libs galvor
                OUTPUT_VARIABLE package_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pkg-config does not know galvor in ${prefix}")
endif()
separate_arguments(package_flags UNIX_COMMAND "${package_flags}")
separate_arguments(compile_flags UNIX_COMMAND "${C_FLAGS}")
set(linked ${WORK_DIR}/pkg-config/consumer)
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
run(${C_COMPILER} ${compile_flags} ${CMAKE_CURRENT_LIST_DIR}/consumer.c ${package_flags} -o ${linked})
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${linked})
message(STATUS "built and ran against ${prefix}, with find_package and with pkg-config")
