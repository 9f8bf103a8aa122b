# Installs the build into a prefix of its own, then builds and runs the
# consumers against it: once found with find_package(galvor), once with the
# flags of pkg-config and the run path the manual gives for a prefix
# outside the loader's path. With SIMULATOR=ON the program on simulated
# boards too (galvor::sim, galvor-sim.pc).
#   -DBUILD_DIR= -DWORK_DIR= -DLIBDIR= -DC_COMPILER= -DC_FLAGS= -DPKG_CONFIG= [-DSIMULATOR=ON]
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

set(programs consumer)
set(packages galvor)
if(SIMULATOR)
  list(APPEND programs simulated_boards)
  list(APPEND packages galvor-sim)
endif()

set(found ${WORK_DIR}/find_package)
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${found} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_C_FLAGS=${C_FLAGS} -DSIMULATOR=${SIMULATOR})
run(${CMAKE_COMMAND} --build ${found})

# pkg-config sees the prefix alone; the programs' environment names no
# library path.
function(package_flags package variable)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
                          ${PKG_CONFIG} ${ARGN} ${package}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "pkg-config does not know ${package} in ${prefix}")
  endif()
  set(${variable} "${flags}" PARENT_SCOPE)
endfunction()
separate_arguments(compile_flags UNIX_COMMAND "${C_FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
foreach(program package IN ZIP_LISTS programs packages)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${found}/${program})
  package_flags(${package} flags --cflags --libs)
  package_flags(${package} libdir --variable=libdir)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(linked ${WORK_DIR}/pkg-config/${program})
  run(${C_COMPILER} ${compile_flags} ${CMAKE_CURRENT_LIST_DIR}/${program}.c ${flags} -Wl,-rpath,${libdir} -o ${linked})
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${linked})
endforeach()
message(STATUS "built and ran ${programs} against ${prefix}, with find_package and with pkg-config")
