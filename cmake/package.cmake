# The Debian package that `make package` builds with CPack: one
# paddleball_<version>_<arch>.deb holding what data/ installs, its Depends
# computed by dpkg-shlibdeps from the libraries the program links, and
# libmosquitto, which it loads only when publishing. Its
# version is project()'s; a new one also needs an entry in data/changelog
# and in the AppStream releases, and the manual page's .TH line
# (scripts/check-install checks all three).
set(PADDLEBALL_PACKAGE_CONTACT "paddleball developers <paddleball@paddleball.invalid>"
    CACHE STRING "Maintainer of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME paddleball)
set(CPACK_PACKAGE_VENDOR "paddleball developers")
set(CPACK_PACKAGE_CONTACT ${PADDLEBALL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two-player paddle game server with a window")
# The long description as Debian shows it, in lines of at most 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A small game server with one window, which shows a ball bouncing off the\n"
  "window's edges, a red and a green paddle and a hit counter for each.\n"
  "\n"
  "Two players move the paddles over TCP port 12340, one text line per move,\n"
  "each answered with the ball's position. Any number of viewers receive the\n"
  "ball's position as a stream of text lines from TCP port 12345.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PADDLEBALL_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program opens libmosquitto.so.1 with dlopen() when it publishes, so
# dpkg-shlibdeps does not see it; what it finds is appended to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmosquitto1 (>= 2.0)")
# The broker that the shipped example configuration is for (spectators),
# and the bridge that serves the installed page and carries its moves to
# port 12340 (see the manual page's FILES).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nats-server, websockify")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
