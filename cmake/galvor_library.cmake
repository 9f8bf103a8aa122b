# The library: its code as one object library, from which the shared library
# is linked and which the test programs link statically.
set(GALVOR_SOURCES
  src/board/library_state.cpp
  src/board/detection.cpp
  src/board/board_open.cpp
  src/board/register_access.cpp
  src/bridge/interrupt_waiter.cpp
  src/bridge/bridge_device.cpp
  src/bridge/space_access.cpp
  src/driver/driver_link.cpp
)
if(WIN32)
  message(FATAL_ERROR "The Windows platform layer is not built yet")
else()
  list(APPEND GALVOR_SOURCES
    src/platform/installed_device.cpp
    src/platform/posix/threads.cpp
    src/platform/posix/load.cpp
  )
endif()

add_library(galvor_objects OBJECT ${GALVOR_SOURCES})
target_include_directories(galvor_objects PUBLIC include PUBLIC src)
target_compile_options(galvor_objects PRIVATE ${GALVOR_WARNINGS})
set_target_properties(galvor_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
find_package(Threads REQUIRED)
target_link_libraries(galvor_objects PUBLIC Threads::Threads)

add_library(galvor SHARED $<TARGET_OBJECTS:galvor_objects>)
target_include_directories(galvor INTERFACE include)
target_link_libraries(galvor PRIVATE Threads::Threads)
# Only the exports and the device seam leave the library: hidden visibility
# alone still lets some template symbols out.
set(GALVOR_VERSION_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/galvor.map)
target_link_options(galvor PRIVATE -Wl,--version-script=${GALVOR_VERSION_SCRIPT} -Wl,--no-undefined)
set_target_properties(galvor PROPERTIES LINK_DEPENDS ${GALVOR_VERSION_SCRIPT})
