# Installation, the Debian package, the license notices and the Windows
# version block, included from the top-level CMakeLists.txt. The sample
# service is never installed: it answers with a made-up timetable and exists
# for demos and tests only.
include(GNUInstallDirs)

# Which notices this build ships (see packaging/notices/list).
if(WIN32)
  set(KIVURO_NOTICES_BUILD windows)
elseif(KIVURO_SYSTEM_CURL)
  set(KIVURO_NOTICES_BUILD deb)
else()
  set(KIVURO_NOTICES_BUILD linux)
endif()

# The programs that are installed: kivuro and, where it is built, the MCP
# server beside it.
set(KIVURO_PROGRAMS kivuro)
if(TARGET kivuro-mcp)
  list(APPEND KIVURO_PROGRAMS kivuro-mcp)
endif()

# The link map shows every archive and object that went into each program,
# so the notices can be checked against what was really linked.
foreach(_prog IN LISTS KIVURO_PROGRAMS)
  target_link_options(${_prog} PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/${_prog}.map")
endforeach()

install(TARGETS ${KIVURO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# For the packaging scripts, which read the version from here.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/version CONTENT "@PROJECT_VERSION@\n" @ONLY)
# The manual page takes its version from project() too; the .deb and the
# Windows package are made from this copy.
foreach(_prog IN LISTS KIVURO_PROGRAMS)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${_prog}.1 ${PROJECT_BINARY_DIR}/packaging/${_prog}.1 @ONLY)
endforeach()

if(WIN32)
  # The version block Windows shows under the file's properties, from the
  # project's one version.
  set(KIVURO_VERSION_QUAD ${PROJECT_VERSION_MAJOR})
  foreach(_part MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${_part}}" STREQUAL "")
      string(APPEND KIVURO_VERSION_QUAD ",0")
    else()
      string(APPEND KIVURO_VERSION_QUAD ",${PROJECT_VERSION_${_part}}")
    endif()
  endforeach()
  set(_description_kivuro "kivuro - 日本の経路検索・発車案内 CLI")
  set(_description_kivuro-mcp "kivuro-mcp - 駅・発車案内・経路を答える MCP サーバー")
  foreach(KIVURO_RC_NAME IN LISTS KIVURO_PROGRAMS)
    set(KIVURO_RC_DESCRIPTION "${_description_${KIVURO_RC_NAME}}")
    configure_file(${PROJECT_SOURCE_DIR}/cmd/kivuro/windows/version.rc.in
                   ${PROJECT_BINARY_DIR}/${KIVURO_RC_NAME}-version.rc @ONLY)
    target_sources(${KIVURO_RC_NAME} PRIVATE ${PROJECT_BINARY_DIR}/${KIVURO_RC_NAME}-version.rc)
  endforeach()
  # The Windows files are packaged by scripts/package-windows.sh.
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/completions/kivuro.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kivuro)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_kivuro DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

# The manual page is Japanese, so it lives under the ja locale; man1 holds a
# link to it, so that `man kivuro` finds it under any other locale too, there
# being no English page.
set(_pkg ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg})
set(_pages)
foreach(_prog IN LISTS KIVURO_PROGRAMS)
  add_custom_command(OUTPUT ${_pkg}/${_prog}.1.gz
    COMMAND gzip -9n -c ${_pkg}/${_prog}.1 > ${_pkg}/${_prog}.1.gz
    DEPENDS ${_pkg}/${_prog}.1 VERBATIM)
  list(APPEND _pages ${_pkg}/${_prog}.1.gz)
endforeach()
add_custom_command(OUTPUT ${_pkg}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${_pkg}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
file(GLOB _notice_texts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/notices/*)
add_custom_command(OUTPUT ${_pkg}/copyright
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/notices.sh text ${KIVURO_NOTICES_BUILD} > ${_pkg}/copyright
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/notices.sh ${_notice_texts} VERBATIM)
add_custom_target(kivuro_package_files ALL DEPENDS ${_pages} ${_pkg}/changelog.gz ${_pkg}/copyright)
foreach(_prog IN LISTS KIVURO_PROGRAMS)
  file(CREATE_LINK ../ja/man1/${_prog}.1.gz ${_pkg}/${_prog}.1.gz-link SYMBOLIC)
  install(FILES ${_pkg}/${_prog}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1)
  install(FILES ${_pkg}/${_prog}.1.gz-link DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME ${_prog}.1.gz)
endforeach()
install(FILES ${_pkg}/copyright ${_pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(KIVURO_TESTS)
  add_test(NAME bash_completion
    COMMAND bash ${PROJECT_SOURCE_DIR}/completions/completion_test.sh ${PROJECT_SOURCE_DIR}/completions/kivuro.bash)
  add_test(NAME notices_check COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/notices-test.sh)
  foreach(_prog IN LISTS KIVURO_PROGRAMS)
    set(_name notices_cover_linked_code)
    if(NOT _prog STREQUAL kivuro)
      set(_name notices_cover_${_prog})
    endif()
    add_test(NAME ${_name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/notices.sh check ${KIVURO_NOTICES_BUILD} ${PROJECT_BINARY_DIR}/${_prog}.map)
  endforeach()
endif()

# A distribution package links the system's shared libcurl and OpenSSL, so
# that their security updates reach kivuro; the self-contained build carries
# its own copies and makes no .deb.
if(NOT KIVURO_SYSTEM_CURL)
  message(STATUS "No .deb from the self-contained build: configure with -DKIVURO_SYSTEM_CURL=ON for one")
  # Left by an earlier configure of this directory with the system's libraries.
  file(REMOVE "${PROJECT_BINARY_DIR}/CPackConfig.cmake" "${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake")
  return()
endif()

set(KIVURO_MAINTAINER "kivuro maintainers <maintainers@kivuro.jp>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME kivuro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIVURO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for public transport in Japan")
# Lines of at most 80 characters; CPack indents them for the control file.
set(CPACK_PACKAGE_DESCRIPTION [=[
kivuro asks the kivuro web service for station names, departure boards and
journeys between two places, and prints them in Japanese or as JSON.
kivuro-mcp answers the same questions for AI assistants as a Model Context
Protocol server, over stdio or HTTP.]=])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIVURO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)

if(KIVURO_TESTS)
  # Makes the .deb of this build and runs lintian on it.
  add_test(NAME deb_package_lintian
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/debian/check-deb.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(deb_package_lintian PROPERTIES SKIP_RETURN_CODE 77)
endif()
