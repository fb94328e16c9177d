# Installation and the Debian package, included from the top-level
# CMakeLists.txt. The sample service is never installed: it answers with a
# made-up timetable and exists for demos and tests only.
include(GNUInstallDirs)

install(TARGETS kivuro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/kivuro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/kivuro.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kivuro)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_kivuro DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

if(KIVURO_TESTS)
  add_test(NAME bash_completion
    COMMAND bash ${PROJECT_SOURCE_DIR}/completions/completion_test.sh ${PROJECT_SOURCE_DIR}/completions/kivuro.bash)
endif()

# A distribution package links the system's shared libcurl and OpenSSL, so
# that their security updates reach kivuro; the self-contained build carries
# its own copies and makes no .deb.
if(NOT WIN32 AND NOT KIVURO_SYSTEM_CURL)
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
set(CPACK_PACKAGE_DESCRIPTION
    "kivuro asks the kivuro web service for station names, departure boards and journeys, and prints them in Japanese or as JSON.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIVURO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
