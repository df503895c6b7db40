# What `cmake --install` lays out and how CPack turns it into Debian
# packages. led: the tool, its manual page, the bash completion, the udev
# rule that lets the i2c group use bus 0, the package's doc files, the
# example boot units and the example boot script.
# led-sim (with LED_SIM): the demo board, the simulated adapter it preloads
# under the installed led (in libexec, for led-sim alone: never on the
# loader's path, so the package needs no ldconfig), its manual page and doc
# files. The tests are never installed.
include(GNUInstallDirs)

set(LED_DEB_MAINTAINER "led developers <led-dev@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS led RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT led)
install(FILES doc/led.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT led)
install(FILES completion/led DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT led)
# udev reads rules from lib/udev/rules.d under /usr and /usr/local alike.
install(FILES packaging/60-led-i2c.rules DESTINATION lib/udev/rules.d COMPONENT led)
install(FILES README.md packaging/copyright packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT led)
# Example units that run an effect while the system boots (README, "At boot"),
# and the same as a script for a board without them.
install(FILES packaging/examples/led-boot.service packaging/examples/led-boot-early.conf
              packaging/examples/led-ready.service packaging/examples/i2c-dev.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT led)
install(PROGRAMS packaging/examples/boot-leds.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT led)
if(LED_STATIC)
  install(FILES packaging/lintian-overrides-static
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME led COMPONENT led)
endif()
set(led_components led)
if(LED_SIM)
  # led-sim finds the library by this path from its own directory
  # (sim/CMakeLists.txt).
  install(TARGETS led-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT led-sim)
  install(TARGETS ledsim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/led-sim COMPONENT led-sim
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES doc/led-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT led-sim)
  install(FILES packaging/copyright packaging/changelog
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/led-sim COMPONENT led-sim)
  list(APPEND led_components led-sim)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${led_components})
set(CPACK_PACKAGE_NAME led)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LED_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE led)
# Each package's description starts with its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_LED_PACKAGE_NAME led)
set(CPACK_DEBIAN_LED_DESCRIPTION "${PROJECT_DESCRIPTION}
led sets the six RGB LEDs on the board's LED driver chip (I2C bus 0,
address 0x23) through the Linux i2c-dev interface: one colour at a time,
steady on or off, blinking slow or fast, or breathing. The blink and
breathe effects run detached in the background until they are killed.
.
A udev rule gives members of the i2c group access to /dev/i2c-0, so the
command works without root.")
set(CPACK_DEBIAN_LED-SIM_PACKAGE_NAME led-sim)
set(CPACK_DEBIAN_LED-SIM_DESCRIPTION "Preview led commands and scripts on a simulated board
led-sim runs the installed led on a simulated I2C adapter and LED chip,
never on the real bus, and shows the six LEDs in the terminal as the tool
writes them: one command, or a whole script (a boot sequence, say) with
every led it runs on the same simulated board, at any speed. Every process
of a run is sealed in a sandbox that holds no real I2C node and sees no
process outside the run. It can also write the run as an animated SVG
picture.")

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
# led-sim runs the led of its own version, sealed in bubblewrap's sandbox.
set(CPACK_DEBIAN_LED_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_LED-SIM_PACKAGE_DEPENDS "led (= ${PROJECT_VERSION}), bubblewrap")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_LED_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian wants the manual page and the changelog compressed; `cmake --install`
# keeps them plain.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb-compress.cmake)

include(CPack)
