# CPack pre-build step for the Debian package: compresses the manual page
# and the changelog in the staging tree the way Debian expects them
# (gzip -9n: best compression, no name or time stamp in the header).
# Each package (led, led-sim) has its own staging tree under the temporary
# directory, named after its component.
set(led_compress_led share/man/man1/led.1 share/doc/led/changelog)
set(led_compress_led-sim share/man/man1/led-sim.1 share/doc/led-sim/changelog)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  foreach(file IN LISTS led_compress_${component})
    if(NOT EXISTS "${root}/${file}")
      message(FATAL_ERROR "deb-compress: ${root}/${file} is missing")
    endif()
    execute_process(COMMAND gzip -9nf "${root}/${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "deb-compress: gzip ${file} failed: ${status}")
    endif()
  endforeach()
endforeach()
