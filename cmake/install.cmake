# What `cmake --install` lays out and how CPack turns it into a Debian
# package: the tool, its manual page, the bash completion, the udev rule that
# lets the i2c group use bus 0, and the package's doc files. The simulated
# adapter and the tests are never installed.
include(GNUInstallDirs)

set(LED_DEB_MAINTAINER "led developers <led-dev@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS led RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/led.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/led DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# udev reads rules from lib/udev/rules.d under /usr and /usr/local alike.
install(FILES packaging/60-led-i2c.rules DESTINATION lib/udev/rules.d)
install(FILES README.md packaging/copyright packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Example units that run an effect while the system boots (README, "At boot").
install(FILES packaging/examples/led-boot.service packaging/examples/led-boot-early.conf
              packaging/examples/led-ready.service packaging/examples/i2c-dev.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(LED_STATIC)
  install(FILES packaging/lintian-overrides-static
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME led)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME led)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LED_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
led sets the six RGB LEDs on the board's LED driver chip (I2C bus 0,
address 0x23) through the Linux i2c-dev interface: one colour at a time,
steady on or off, blinking slow or fast, or breathing. The blink and
breathe effects run detached in the background until they are killed.
.
A udev rule gives members of the i2c group access to /dev/i2c-0, so the
command works without root.")

# The package's architecture is the target's, not the build machine's.
set(led_deb_arch_x86_64 amd64)
set(led_deb_arch_aarch64 arm64)
if(DEFINED led_deb_arch_${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${led_deb_arch_${CMAKE_SYSTEM_PROCESSOR}})
endif()
# dpkg-shlibdeps adds to Depends the libraries the binary loads; the static
# board build loads none. postinst creates the i2c group with groupadd, which
# passwd provides and which is not Essential. Everything else the maintainer
# scripts call is Essential (getent) or optional (udevadm, when udev runs).
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian wants the manual page and the changelog compressed; `cmake --install`
# keeps them plain.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb-compress.cmake)

include(CPack)
