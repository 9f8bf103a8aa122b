# The library: its portable code with the platform layer, as object sets
# from which the shared library is linked and which the test programs link
# statically (galvor_objects).
set(GALVOR_SOURCES
  src/board/library_state.cpp
  src/board/detection.cpp
  src/board/board_open.cpp
  src/board/register_access.cpp
  src/interrupt/interrupt_service.cpp
  src/interrupt/interrupt_exports.cpp
  src/bridge/interrupt_waiter.cpp
  src/bridge/interrupt_control.cpp
  src/bridge/bridge_device.cpp
  src/bridge/space_access.cpp
  src/driver/driver_link.cpp
)
# A program that links the library's code statically (the test programs) is
# served by the device it installs through GalvorInstallDevice and runs
# process attach at its start. The POSIX shared library is built from the
# same set; the Windows DLL reaches the kernel driver and runs process attach
# from its load notification.
set(GALVOR_STATIC_SOURCES
  src/platform/installed_device.cpp
  src/platform/static_load.cpp
)
if(WIN32)
  list(APPEND GALVOR_SOURCES src/platform/windows/threads.cpp)
  set(GALVOR_DLL_SOURCES
    src/platform/windows/driver_device.cpp
    src/platform/windows/dll_main.cpp
  )
else()
  list(APPEND GALVOR_SOURCES src/platform/posix/threads.cpp)
endif()

function(galvor_add_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC include PUBLIC src)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PUBLIC Threads::Threads PRIVATE galvor_warnings)
endfunction()

galvor_add_objects(galvor_objects ${GALVOR_SOURCES} ${GALVOR_STATIC_SOURCES})

if(WIN32)
  # GALVOR.dll with its import library: the exports of the module-definition
  # file, by name and ordinal, and nothing else.
  galvor_add_objects(galvor_dll_objects ${GALVOR_SOURCES} ${GALVOR_DLL_SOURCES})
  set(GALVOR_EXPORTS_DEF ${CMAKE_CURRENT_SOURCE_DIR}/src/galvor.def)
  add_library(galvor SHARED $<TARGET_OBJECTS:galvor_dll_objects> ${GALVOR_EXPORTS_DEF})
  set_target_properties(galvor PROPERTIES
    OUTPUT_NAME GALVOR
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  # The names in the .def are undecorated; they resolve to the __stdcall
  # symbols (name@bytes).
  target_link_options(galvor PRIVATE -Wl,--enable-stdcall-fixup)
  # The linker's import library would name the functions undecorated too,
  # which __stdcall callers cannot link against: it is replaced by one that
  # maps the decorated names onto the DLL's undecorated exports.
  add_custom_command(TARGET galvor POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:galvor> -DEXPORTS_DEF=${GALVOR_EXPORTS_DEF}
            -DIMPORT_LIBRARY=$<TARGET_LINKER_FILE:galvor> -DWORK_DIR=${PROJECT_BINARY_DIR}
            -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/import_library.cmake
    VERBATIM)
else()
  add_library(galvor SHARED $<TARGET_OBJECTS:galvor_objects>)
  # Only the exports and the device seam leave the library: hidden visibility
  # alone still lets some template symbols out.
  set(GALVOR_VERSION_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/galvor.map)
  target_link_options(galvor PRIVATE -Wl,--version-script=${GALVOR_VERSION_SCRIPT} -Wl,--no-undefined)
  set_target_properties(galvor PROPERTIES LINK_DEPENDS ${GALVOR_VERSION_SCRIPT})
endif()
target_include_directories(galvor INTERFACE include)
target_link_libraries(galvor PRIVATE Threads::Threads)
