# Included from the top-level CMakeLists.txt everywhere but Windows (where
# cmake/windows-deps.cmake does this job), before the project looks for its
# libraries. By default it makes kivuro self-contained: a libcurl cut down to
# HTTP and HTTPS and an OpenSSL cut down to what an HTTPS client needs (both
# built once by scripts/build-deps.sh from Debian's sources), zlib,
# utf8proc, libstdc++ and libgcc are linked in
# statically and glibc alone stays shared, because loading Debian's libcurl
# and the thirty-odd libraries it needs costs more than kivuro's whole run.
# glibc stays shared since a static one cannot load the NSS modules that
# name resolution uses.
#
# KIVURO_SYSTEM_CURL=ON links the system's shared libraries instead, as a
# distribution package should, so that their security updates reach kivuro.
# The project's own find_package/pkg_check_modules calls are the same either
# way: this file only hands them other answers.

# Found libraries stay in the cache: those found for the other way of linking
# are dropped when a build directory is switched (one from before this file
# existed linked the system's).
if(KIVURO_SYSTEM_CURL)
  set(_kivuro_linked system)
else()
  set(_kivuro_linked static)
endif()
if(NOT "${KIVURO_LINKED_AS}" STREQUAL "" AND NOT KIVURO_LINKED_AS STREQUAL _kivuro_linked
   OR "${KIVURO_LINKED_AS}" STREQUAL "" AND EXISTS "${CMAKE_BINARY_DIR}/CMakeCache.txt")
  foreach(_v CURL_INCLUDE_DIR CURL_LIBRARY CURL_LIBRARY_RELEASE CURL_LIBRARY_DEBUG
             OPENSSL_INCLUDE_DIR OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY
             ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG pkgcfg_lib_UTF8PROC_utf8proc)
    unset(${_v} CACHE)
  endforeach()
endif()
set(KIVURO_LINKED_AS ${_kivuro_linked} CACHE INTERNAL "how the last configure linked the libraries")
if(KIVURO_SYSTEM_CURL)
  return()
endif()

set(KIVURO_DEPS_DIR "" CACHE PATH "Where scripts/build-deps.sh keeps the static libcurl and OpenSSL (empty: its per-machine cache)")
# Returns at once when the cached libcurl was made by the current recipe; the
# script's last line names its folder.
set(_kivuro_deps_arg)
if(KIVURO_DEPS_DIR)
  set(_kivuro_deps_arg "${KIVURO_DEPS_DIR}")
endif()
execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/build-deps.sh" ${_kivuro_deps_arg}
                RESULT_VARIABLE _kivuro_rc OUTPUT_VARIABLE _kivuro_deps_out)
if(NOT _kivuro_rc EQUAL 0)
  message(FATAL_ERROR "scripts/build-deps.sh failed (see above); -DKIVURO_SYSTEM_CURL=ON builds against the system's libcurl instead")
endif()
string(STRIP "${_kivuro_deps_out}" _kivuro_deps_out)
string(REGEX REPLACE "^.*\n" "" _kivuro_deps "${_kivuro_deps_out}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/scripts/build-deps.sh" "${PROJECT_SOURCE_DIR}/scripts/lib/curl-source.sh")

# Every later find_package(OpenSSL/ZLIB), the tests' included, gets the same
# static libraries, so no program holds two copies through its own links.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${_kivuro_deps}")
set(OPENSSL_INCLUDE_DIR "${_kivuro_deps}/include" CACHE PATH "" FORCE)
set(OPENSSL_SSL_LIBRARY "${_kivuro_deps}/lib/libssl.a" CACHE FILEPATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${_kivuro_deps}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
find_package(OpenSSL 3 REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_kivuro_deps}/lib/libcurl.a"
  IMPORTED_LINK_INTERFACE_LANGUAGES C
  INTERFACE_INCLUDE_DIRECTORIES "${_kivuro_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB")
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${_kivuro_deps}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${_kivuro_deps}/lib/libcurl.a" CACHE FILEPATH "" FORCE)

# pkg_check_modules keeps the library it found in this cache entry; given in
# advance, the static one is taken.
find_library(_kivuro_utf8proc NAMES libutf8proc.a REQUIRED NO_CACHE)
set(pkgcfg_lib_UTF8PROC_utf8proc "${_kivuro_utf8proc}" CACHE FILEPATH "" FORCE)

# A static library's symbols stay inside the program that links it: a test
# that also loads a shared library built on the system's OpenSSL (the test
# service's HTTP library) then keeps two separate OpenSSLs instead of one
# half-replaced by the other. Libraries named but not used are not loaded.
# Every program that links one of these libraries gets this with it.
foreach(_t CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  set_property(TARGET ${_t} APPEND PROPERTY INTERFACE_LINK_OPTIONS LINKER:--exclude-libs,ALL LINKER:--as-needed)
endforeach()

# The C++ runtime goes into the programs that are shipped, kivuro and
# kivuro-mcp, only: the tests share theirs with the system libraries they
# load. A test keeps each program that way.
#
# Still position-independent, on purpose: as a PIE kivuro relocates some
# 280 KiB of pointer tables (mostly OpenSSL's) at every start, each page a
# copy-on-write fault (about 70 of them; `-no-pie` would save them, and
# docs/performance.md has the figures), but a program that parses what a
# server sends keeps its own code at a random address.
# The project's own libraries that kivuro links, directly or through
# another, into the variable named out.
function(_kivuro_linked_libraries target out)
  set(seen ${${out}})
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(lib IN LISTS libs)
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    list(APPEND seen ${lib})
    _kivuro_linked_libraries(${lib} seen)
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The oldest glibc each program runs on, as the README says: kivuro's RELR
# needs 2.36 (Debian 12); kivuro-mcp, which the MCP bundle carries to other
# distributions, goes without it and runs on 2.35 (Ubuntu 22.04).
set(_kivuro_glibc_kivuro 2.36)
set(_kivuro_glibc_kivuro-mcp 2.35)

function(_kivuro_self_contained)
  foreach(prog kivuro kivuro-mcp)
    if(TARGET ${prog})
      _kivuro_self_contained_program(${prog})
    endif()
  endforeach()
endfunction()

function(_kivuro_self_contained_program prog)
  # Each function and datum of the program's code in a section of its own,
  # so that the link keeps only what it reaches (the libraries above are
  # built the same way).
  set(code)
  _kivuro_linked_libraries(${prog} code)
  foreach(t ${prog} ${code})
    target_compile_options(${t} PRIVATE -ffunction-sections -fdata-sections)
  endforeach()
  set_property(TARGET ${prog} APPEND PROPERTY LINK_OPTIONS -static-libstdc++ -static-libgcc)
  # Fewer pages for the loader to touch at every start: unreached sections
  # dropped, and kivuro's relative relocations packed into a bitmap (RELR,
  # which glibc 2.36 applies; some 16,000 of them, 24 bytes each otherwise).
  # kivuro-mcp starts once for a whole session of an assistant, not once a
  # question: it keeps them unpacked and so runs on glibc 2.35 (Ubuntu 22.04),
  # whose loader has no RELR, for half a millisecond more at its start.
  set_property(TARGET ${prog} APPEND PROPERTY LINK_OPTIONS LINKER:--gc-sections)
  if(prog STREQUAL kivuro)
    set_property(TARGET ${prog} APPEND PROPERTY LINK_OPTIONS LINKER:-z,pack-relative-relocs)
  endif()
  if(KIVURO_TESTS)
    string(REPLACE "-" "_" name ${prog})
    add_test(NAME ${name}_loads_glibc_only COMMAND sh -c [=[
      extra=$(ldd "$1" | awk '{ print $1 }' |
        grep -vxE 'linux-vdso\.so\.1|(/.*/)?ld-linux[-a-z0-9_.]*\.so\.[0-9]+|lib(c|m|pthread)\.so\.[0-9]+')
      [ -z "$extra" ] || { echo "$2 loads more than glibc:" $extra; exit 1; }
    ]=] sh $<TARGET_FILE:${prog}> ${prog})
    # The newest glibc version that the program asks for, RELR counting as
    # the 2.36 that brought it, is no newer than the one the README names.
    set(floor ${_kivuro_glibc_${prog}})
    string(REPLACE "." "_" floor_name ${floor})
    add_test(NAME ${name}_runs_on_glibc_${floor_name} COMMAND sh -c [=[
      v=$(objdump -p "$1" | sed -n 's/.* GLIBC_\([0-9.]*\)$/\1/p; s/.* GLIBC_ABI_DT_RELR$/2.36/p' | sort -uV | tail -1)
      [ "$(printf '%s\n' "$v" "$2" | sort -V | tail -1)" = "$2" ] || { echo "$3 needs glibc $v, newer than $2"; exit 1; }
    ]=] sh $<TARGET_FILE:${prog}> ${floor} ${prog})
  endif()
endfunction()
cmake_language(DEFER CALL _kivuro_self_contained)
