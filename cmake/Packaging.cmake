# The Debian package, built with `cpack -G DEB` from a build tree. Its
# run-time dependencies are computed by dpkg-shlibdeps from the libraries
# the installed binary links, so they follow whatever the build linked.

set(CREATETOKEN_PACKAGE_MAINTAINER "The pelk developers <pelk@noreply.codeberg.org>" CACHE STRING
    "Maintainer named in the Debian package")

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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME createtoken)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CREATETOKEN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
string(REGEX REPLACE "\\.git$" "" CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CREATETOKEN_WEBSITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library, so dpkg-shlibdeps cannot see it; without trusted roots no
# server's certificate verifies.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)

include(CPack)
