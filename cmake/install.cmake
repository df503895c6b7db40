# What `cmake --install` lays out, for a source install and for the Debian
# packages (debian/, which splits it into led and led-sim).
# led: the tool, its manual page, the shell completions, the udev rule that
# lets the i2c group use bus 0, the group for systemd-sysusers, the module
# list that loads i2c-dev at boot, the boot units (installed, not enabled)
# with the file of their words and their helper, the doc files and the
# examples (the early drop-in, the boot script).
# led-sim (with LED_SIM): the demo board, the simulated adapter it preloads
# under the installed led and the run's supervisor it starts (in libexec,
# for led-sim alone: never on the loader's path, so the package needs no
# ldconfig), its manual page,
# completions and doc files. The tests are never installed.
include(GNUInstallDirs)

# Where the service manager looks for system units: lib/systemd/system
# under the prefix (/usr/local for a source install); Debian's packages give
# /lib/systemd/system. The units name the files of the prefix configured.
set(LED_SYSTEMD_UNIT_DIR lib/systemd/system
    CACHE STRING "Directory of the boot units, absolute or under the prefix")
set(LED_DEFAULTS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/led")
set(LED_UNIT_COMMAND "${CMAKE_INSTALL_FULL_LIBEXECDIR}/led/led-unit")
file(READ packaging/units/sandbox.conf LED_UNIT_SANDBOX)
foreach(unit led-boot.service led-ready.service)
  configure_file(packaging/units/${unit}.in units/${unit} @ONLY)
endforeach()
configure_file(packaging/led-unit led-unit @ONLY)
# The installed README: its links to files of the source tree become plain
# text, and the picture goes.
file(READ README.md led_readme)
string(REGEX REPLACE "!\\[[^]]*\\]\\(doc/[^)]*\\)\n\n" "" led_readme "${led_readme}")
string(REGEX REPLACE "\\[([^]]*)\\]\\((doc|packaging|debian)/[^)]*\\)" "\\1" led_readme
                     "${led_readme}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/README.md "${led_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md packaging/units/sandbox.conf)

set(led_bash_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(led_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
set(led_fish_dir ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

install(TARGETS led RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT led)
install(FILES doc/led.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT led)
install(FILES completion/led DESTINATION ${led_bash_dir} COMPONENT led)
install(FILES completion/_led DESTINATION ${led_zsh_dir} COMPONENT led)
install(FILES completion/led.fish DESTINATION ${led_fish_dir} COMPONENT led)
# udev, systemd-sysusers and systemd-modules-load read lib/ under /usr and
# /usr/local alike.
install(FILES packaging/60-led-i2c.rules DESTINATION lib/udev/rules.d COMPONENT led)
install(FILES packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME led.conf COMPONENT led)
install(FILES packaging/modules-load.conf DESTINATION lib/modules-load.d RENAME led.conf
        COMPONENT led)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/units/led-boot.service
              ${CMAKE_CURRENT_BINARY_DIR}/units/led-ready.service
        DESTINATION ${LED_SYSTEMD_UNIT_DIR} COMPONENT led)
install(FILES packaging/defaults DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default RENAME led
        COMPONENT led)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/led-unit
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/led COMPONENT led)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.md debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT led)
install(FILES packaging/examples/led-boot-early.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT led)
install(PROGRAMS packaging/examples/boot-leds.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT led)
if(LED_SIM)
  # led-sim finds the library and the supervisor by these paths from its own
  # directory (sim/CMakeLists.txt).
  install(TARGETS led-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT led-sim)
  install(TARGETS led-sim-supervise RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/led-sim
          COMPONENT led-sim)
  install(TARGETS ledsim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/led-sim COMPONENT led-sim
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES doc/led-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT led-sim)
  install(FILES completion/led-sim DESTINATION ${led_bash_dir} COMPONENT led-sim)
  install(FILES completion/_led-sim DESTINATION ${led_zsh_dir} COMPONENT led-sim)
  install(FILES completion/led-sim.fish DESTINATION ${led_fish_dir} COMPONENT led-sim)
  install(FILES debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/led-sim
          COMPONENT led-sim)
endif()
