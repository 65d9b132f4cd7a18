# The Debian packages: `cpack` in a configured and built tree makes one .deb per install
# component, plinket_<version>_<arch>.deb and plinket-docserver_<version>_<arch>.deb, each with
# its programs, manual pages, copyright file and changelog. dpkg-shlibdeps (dpkg-dev) works out
# Depends, and `file` picks the programs out for it (scripts/install-deps package installs both).
# The version is the Debian one, <upstream>-<revision>, from packaging/changelog, whose upstream
# part must be this project's version.
set(PLINKET_PACKAGE_MAINTAINER "plinket developers <plinket@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog plinket_changelog_top LIMIT_COUNT 1)
if(NOT plinket_changelog_top MATCHES "^plinket \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line is not \"plinket (<version>-<revision>) ...\": ${plinket_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plinket)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "plinket developers")
set(CPACK_PACKAGE_CONTACT "${PLINKET_PACKAGE_MAINTAINER}")
# Each package's description starts with its own synopsis; an empty summary keeps CPack from
# putting the project's in front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PLINKET_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLINKET_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE plinket)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cpack fails when dpkg-shlibdeps is missing, rather than leave Depends empty.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingChecks.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The server host is compiled in, so plinket's description says which one it posts to.
set(CPACK_DEBIAN_PLINKET_PACKAGE_NAME plinket)
set(CPACK_DEBIAN_PLINKET_PACKAGE_SUGGESTS plinket-docserver)
string(CONCAT CPACK_DEBIAN_PLINKET_DESCRIPTION
    "deliver a JSON subdocument as a MessagePack blob to a document server\n"
    "plinket reads a JSON file, encodes it as a MessagePack subdocument inside a\n"
    "one-parameter MessagePack envelope and posts it over HTTP, as the document\n"
    "of one type of one device, to the document server built in:\n"
    "${PLINKET_SERVER_HOST}:9007. plinket-show prints such a blob, or the\n"
    "document the server stores, back as JSON. plinket-batch delivers a whole\n"
    "manifest of such documents over keep-alive connections, with retries and a\n"
    "report line per row.")

set(CPACK_DEBIAN_PLINKET-DOCSERVER_PACKAGE_NAME plinket-docserver)
string(CONCAT CPACK_DEBIAN_PLINKET-DOCSERVER_DESCRIPTION
    "local document server to try plinket against\n"
    "plinket-docserver takes the MessagePack blobs that plinket posts, checks\n"
    "their form, stores one file per device and document type and serves them\n"
    "back on GET. On request it misbehaves in well-defined ways, so that clients\n"
    "can be tested against broken servers. It is meant for a developer's machine\n"
    "and for tests, not for production.")

include(CPack)
