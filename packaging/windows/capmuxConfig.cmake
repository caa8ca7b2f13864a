# find_package(capmux) for a Windows x64 host, MSVC or mingw-w64:
#   capmux::capmux  capmux.dll, with the public header <capture/capmux.h>
#   capmux::qvlog   qvlog.dll, the logging library, with <qvlog/qvlog.h>
# The FFmpeg DLLs beside them in bin/ must travel with the host's program.
# DllGetClassObject is not in the import library (ole32's has one of that
# name): reach it through GetProcAddress on the loaded capmux.dll.
get_filename_component(_capmux_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(MSVC)
  set(_capmux_implib_capmux "${_capmux_prefix}/lib/capmux.lib")
  set(_capmux_implib_qvlog "${_capmux_prefix}/lib/qvlog.lib")
else()
  set(_capmux_implib_capmux "${_capmux_prefix}/lib/libcapmux.dll.a")
  set(_capmux_implib_qvlog "${_capmux_prefix}/lib/libqvlog.dll.a")
endif()

if(NOT TARGET capmux::qvlog)
  add_library(capmux::qvlog SHARED IMPORTED)
  set_target_properties(capmux::qvlog PROPERTIES
    IMPORTED_LOCATION "${_capmux_prefix}/bin/qvlog.dll"
    IMPORTED_IMPLIB "${_capmux_implib_qvlog}"
    INTERFACE_INCLUDE_DIRECTORIES "${_capmux_prefix}/include")
endif()
if(NOT TARGET capmux::capmux)
  add_library(capmux::capmux SHARED IMPORTED)
  set_target_properties(capmux::capmux PROPERTIES
    IMPORTED_LOCATION "${_capmux_prefix}/bin/capmux.dll"
    IMPORTED_IMPLIB "${_capmux_implib_capmux}"
    INTERFACE_INCLUDE_DIRECTORIES "${_capmux_prefix}/include"
    # The header's COM types and identifiers come from the system.
    INTERFACE_LINK_LIBRARIES "ole32;uuid")
endif()
unset(_capmux_implib_capmux)
unset(_capmux_implib_qvlog)
set(capmux_FOUND TRUE)
