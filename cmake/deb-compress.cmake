# CPack pre-build step for the Debian package: compresses the manual page
# and the changelog in the staging tree the way Debian expects them
# (gzip -9n: best compression, no name or time stamp in the header).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
foreach(file IN ITEMS share/man/man1/led.1 share/doc/led/changelog)
  if(NOT EXISTS "${root}/${file}")
    message(FATAL_ERROR "deb-compress: ${root}/${file} is missing")
  endif()
  execute_process(COMMAND gzip -9nf "${root}/${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deb-compress: gzip ${file} failed: ${status}")
  endif()
endforeach()
