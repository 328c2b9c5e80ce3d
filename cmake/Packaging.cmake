# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# The Debian package, built with `cpack -G DEB` from a build tree. Its
# run-time dependencies are computed by dpkg-shlibdeps from the libraries
# the installed binary links, so they follow whatever the build linked.
# Its version is the project's; the same source packs to the same bytes
# (cmake/SourceDateEpoch.cmake.in).

set(CREATETOKEN_PACKAGE_MAINTAINER "The pelk developers <pelk@noreply.codeberg.org>" CACHE STRING
    "Maintainer named in the Debian package")
string(REGEX REPLACE "\\.git$" "" CREATETOKEN_HOMEPAGE "${CREATETOKEN_WEBSITE}")

# -- the files Debian expects in usr/share/doc/createtoken -------------------
# The copyright file, machine-readable. A statically linked C++ runtime and
# Boost.JSON are part of the binary, so their licences are stated too.
if(CREATETOKEN_STATIC_CXX_RUNTIME)
  string(JOIN "\n" CREATETOKEN_COPYRIGHT_LINKED_HEADER
    "License: Apache-2.0 and GPL-3+ with GCC-exception-3.1 exception and BSL-1.0"
    "Comment: usr/bin/createtoken holds, besides this project's code, the parts"
    " of the C++ runtime (libstdc++ and libgcc, GPL-3+ with the GCC Runtime"
    " Library Exception: copyright Free Software Foundation, Inc.) and of"
    " Boost.JSON and Boost.Container (BSL-1.0: copyright Vinnie Falco,"
    " Krystian Stasiowski, Ion Gaztanaga and the Boost contributors) that it"
    " uses, linked statically from Debian's libstdc++-12-dev, libgcc-12-dev"
    " and libboost-json1.81-dev."
    "")
  file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright-linked-licenses CREATETOKEN_COPYRIGHT_LINKED)
  string(PREPEND CREATETOKEN_COPYRIGHT_LINKED "\n")
else()
  set(CREATETOKEN_COPYRIGHT_LINKED_HEADER "")
  set(CREATETOKEN_COPYRIGHT_LINKED "")
endif()
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CREATETOKEN_HOMEPAGE}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog: CHANGELOG.md in Debian's format, gzipped without name or
# time stamp as the manual page is. Its newest entry must be this version.
find_program(CREATETOKEN_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${PROJECT_BINARY_DIR}/packaging/changelog
          -DPACKAGE=createtoken -DMAINTAINER=${CREATETOKEN_PACKAGE_MAINTAINER} -DVERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake
  COMMAND ${CREATETOKEN_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake
  COMMENT "Writing the changelog"
  VERBATIM)
add_custom_target(createtoken_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# -- the package --------------------------------------------------------------
configure_file(${PROJECT_SOURCE_DIR}/cmake/SourceDateEpoch.cmake.in ${PROJECT_BINARY_DIR}/CPackSourceDateEpoch.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceDateEpoch.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME createtoken)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR pelk)
set(CPACK_PACKAGE_CONTACT ${CREATETOKEN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "register the pelk client application on a Mastodon server")
# Lines of the extended description, as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "createtoken registers the OAuth 2.0 client application pelk on the"
  "Mastodon server built into it (${CREATETOKEN_SERVER}) and prints the"
  "client id and client secret the server issues for it. It takes no"
  "arguments and keeps no state: every run registers one more application.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME createtoken)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CREATETOKEN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library, so dpkg-shlibdeps cannot see it; without trusted roots no
# server's certificate verifies.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)

include(CPack)
