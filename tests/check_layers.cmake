# Fails when the library's include graph differs from its picture of layers:
# a file of src/ may include headers of its own layer and the layers below,
# in the order board and interrupt (one layer), bridge, driver, platform, and
# the public headers. The one exception: the load entry points of
# src/platform run process attach, which belongs to the board layer above.
# System headers are allowed by name: every layer may include the C++
# standard library's, and src/platform alone the operating systems' listed
# here; any other is a fault until it is added to the list.
#   -DSOURCE_DIR=<the library's src/>
cmake_minimum_required(VERSION 3.25)

set(rank_board 1)
set(rank_interrupt 1)
set(rank_bridge 2)
set(rank_driver 3)
set(rank_platform 4)
set(load_entry_points platform/static_load.cpp platform/windows/dll_main.cpp)
set(standard_header_pattern "^[a-z_]+$")
set(platform_headers
  windows.h
  dlfcn.h errno.h pthread.h sched.h time.h unistd.h
  linux/membarrier.h sys/mman.h sys/syscall.h
  dirent.h fcntl.h linux/vfio.h poll.h sys/eventfd.h sys/ioctl.h sys/types.h)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT DEFINED rank_${layer})
    list(APPEND faults "${source}: in no layer")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(NOT header MATCHES "${standard_header_pattern}"
         AND NOT (layer STREQUAL "platform" AND header IN_LIST platform_headers))
        list(APPEND faults "${source}: <${header}> is not among the system headers ${layer} may include")
      endif()
      continue()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
    else()
      continue()
    endif()
    if(NOT header MATCHES "^([^/]+)/")
      continue()
    endif()
    set(included_layer "${CMAKE_MATCH_1}")
    if(DEFINED rank_${included_layer} AND rank_${included_layer} LESS rank_${layer}
       AND NOT source IN_LIST load_entry_points)
      list(APPEND faults "${source}: includes ${header} of ${included_layer}, a layer above ${layer}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" report)
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH sources checked)
message(STATUS "${checked} files of src/ keep to their layers")
