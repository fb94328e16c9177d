# Loaded right after project() by scripts/build-windows.sh (through
# CMAKE_PROJECT_INCLUDE) when cross-building for Windows. It hands the
# project's own find_package/pkg_check_modules calls the libraries that the
# script cross-built under KIVURO_WINDOWS_DEPS, so the project's CMake files
# stay the same for every platform.
if(NOT KIVURO_WINDOWS_DEPS)
  return()
endif()
if(NOT WIN32)
  message(FATAL_ERROR "KIVURO_WINDOWS_DEPS is for a Windows build (use cmake/mingw-w64-x86_64.cmake)")
endif()
set(_deps "${KIVURO_WINDOWS_DEPS}")

# libcurl, static, with Schannel. The target is made here with everything a
# static link needs; FindCURL then only confirms the paths.
find_library(_kivuro_zlib NAMES libz.a REQUIRED NO_CACHE)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libcurl.a"
  IMPORTED_LINK_INTERFACE_LANGUAGES C
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_kivuro_zlib};ws2_32;winmm;crypt32;bcrypt;advapi32")
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${_deps}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${_deps}/lib/libcurl.a" CACHE FILEPATH "" FORCE)

# utf8proc through pkg-config, which must see the cross-built .pc file only;
# its library is then looked up under the deps root.
list(APPEND CMAKE_FIND_ROOT_PATH "${_deps}")
set(ENV{PKG_CONFIG_LIBDIR} "${_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
