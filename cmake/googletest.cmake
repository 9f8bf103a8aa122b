# GoogleTest: an installed package where this build can link it, else the
# sources Debian ships, compiled with this build's own flags. Debian's
# package holds 64-bit libraries only, which the 32-bit and MinGW builds
# cannot use.
set(GALVOR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, used where no installed GoogleTest links")
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/installed_googletest ${CMAKE_BINARY_DIR}/installed_googletest)
if(NOT GALVOR_INSTALLED_GTEST_LINKS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${GALVOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
include(GoogleTest)
