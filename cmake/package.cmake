# The Debian package: `cpack` in a build folder (scripts/package.sh) makes
# kelvane_<version>_amd64.deb from the install rules, laid out under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KVN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for OpenStack clouds")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kelvane connects to OpenStack clouds with a stored profile, an openrc file,\n\
the OS_* environment or a cloud of clouds.yaml, and lists, inspects, creates,\n\
changes, deletes and acts on the resources of every service in the cloud's\n\
catalog: servers with a creation wizard and serial consoles, networks and\n\
their topology, volumes, images, quotas and usage history, project cleanup.\n\
It draws its whole interface itself in one native window.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The install rules link the fonts and the CA bundle relative to the final
# prefix, so they must run with the prefix /usr and the staging folder as
# DESTDIR rather than with the staging folder as the prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# The libraries (Allegro and the add-ons used, OpenSSL 3, cJSON, the C and
# C++ run-times) come from dpkg-shlibdeps with the versions the program was
# linked against; the files reached through links are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-inter, fonts-jetbrains-mono, ca-certificates")
include(CPack)
