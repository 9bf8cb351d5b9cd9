# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: `cpack -G DEB` in the build folder writes
# ostrivel_VERSION-REVISION_ARCH.deb.
#
# CPack, not a debian/ folder: the package is made from the same install
# rules as `cmake --install`, with the version of project() and nothing
# written twice (a debian/ folder keeps a version of its own in
# debian/changelog and lists the files again), and it needs no debhelper. A
# distribution that packages the program keeps a debian/ folder of its own,
# which one shipped here would only get in the way of.

# Debian's revision of the package: 1 for each new version of the program,
# higher for a new package of the same version.
set(OSTRIVEL_DEB_REVISION 1)
set(OSTRIVEL_DEB_VERSION ${PROJECT_VERSION}-${OSTRIVEL_DEB_REVISION})
set(OSTRIVEL_MAINTAINER "The Ostrivel developers <developers@ostrivel.example>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrivel)
set(CPACK_PACKAGE_VENDOR "The Ostrivel developers")
set(CPACK_PACKAGE_CONTACT ${OSTRIVEL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "empty floppy diskettes onto the hard disk")
set(CPACK_PACKAGE_DESCRIPTION
    "Ostrivel empties a box of old floppy diskettes onto the hard disk. While it
is started it polls the drives A: and B:; when a diskette holds anything, it
copies every folder and file on it into one save folder, checks each copy,
writes a journal, erases the diskette, checks that it is empty and beeps.
A diskette is only erased once everything on it is safely on the disk.
.
The window and all its messages are in Russian.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian strips what it installs; the debug information stays in the build.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTRIVEL_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTRIVEL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links, with their versions, from dpkg-shlibdeps
# (dpkg-dev); the toolkit's platform plugins, which no library names but
# without which the window cannot open, besides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# Mounting diskettes as a user, and opening the drive for the FAT check.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `make package_source`: the sources without the build folders.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/")

include(CPack)
