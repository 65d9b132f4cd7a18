# The Debian package: `cpack` in a configured and built tree makes plinket_<version>_<arch>.deb
# with both programs and their manual pages. dpkg-shlibdeps (dpkg-dev) works out Depends.
set(PLINKET_PACKAGE_MAINTAINER "plinket developers <plinket@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plinket)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "plinket developers")
set(CPACK_PACKAGE_CONTACT "${PLINKET_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The server host is compiled in, so the description says which one this package posts to.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "plinket reads a JSON file, encodes it as a MessagePack subdocument inside a one-parameter\n"
    "MessagePack envelope and posts it over HTTP to the document server at\n"
    "${PLINKET_SERVER_HOST}:9007, as the document of one type of one device.\n"
    "plinket-docserver is a local document server to try it against.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLINKET_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
