# The Debian package, made by CPack's DEB generator (scripts/package.sh runs
# it): dromel_VERSION-1_amd64.deb with what `cmake --install` installs, under
# /usr, and what a Debian package adds: the manual pages and changelogs
# compressed, the licence as a Debian copyright file (cmake/deb_staging.cmake).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dromel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the dromel developers")
set(DROMEL_PACKAGE_MAINTAINER "dromel developers <dromel@example.org>" CACHE STRING
  "Maintainer of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${DROMEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs are stripped in the staging folder, as Debian strips them.
set(CPACK_DROMEL_STRIP "${CMAKE_STRIP}")

# The package's revision: 1 for the first package of each release.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it needs, as dpkg-shlibdeps finds them: the C and C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What `apt show dromel` shows: a line, then a few paragraphs (CPack puts the
# line first).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert plain-text lists into DROMEL.DAT and keep it sorted")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "dromel turns plain-text lists of header lines (a key, a tag and a label)
and value lines (numbers) into the fixed 54-byte records of DROMEL.DAT,
then rewrites that file sorted by key and value, with one record of each
group of duplicates. It reads the lists and writes the file of a 1992 DOS
utility byte for byte, asks its two questions when started bare, and takes
many lists in one run from a script. A run that fails or is stopped leaves
the old file as it was.

dromel-dump shows the records of a DROMEL.DAT file, all of them or those
of a key, as aligned text or CSV, writes them back as a list, or checks
the file for anything a rewrite would change.")

# Runs in the staging folder before the package is made from it.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb_staging.cmake")
set(CPACK_DROMEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_DROMEL_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_DROMEL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/dromel")

include(CPack)
