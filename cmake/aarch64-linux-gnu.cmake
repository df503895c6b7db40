# Cross build for 64-bit ARM Linux boards with Debian's cross toolchain
# (g++-aarch64-linux-gnu): the static board binary of the aarch64 preset.
# The Debian packages for arm64 come from dpkg-buildpackage -a arm64, which
# gives CMake the toolchain itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(led_cross_prefix aarch64-linux-gnu)

find_program(led_cross_cxx ${led_cross_prefix}-g++)
find_program(led_cross_cc ${led_cross_prefix}-gcc)
if(NOT led_cross_cxx OR NOT led_cross_cc)
  message(FATAL_ERROR "no ${led_cross_prefix}-g++ or ${led_cross_prefix}-gcc on the PATH: "
                      "install Debian's g++-${led_cross_prefix} (sudo apt install g++-${led_cross_prefix})")
endif()
set(CMAKE_C_COMPILER ${led_cross_cc})
set(CMAKE_CXX_COMPILER ${led_cross_cxx})

# The cross toolchain's own root, and the multiarch libraries of arm64
# packages (dpkg --add-architecture arm64).
set(CMAKE_LIBRARY_ARCHITECTURE ${led_cross_prefix})
set(CMAKE_FIND_ROOT_PATH /usr/${led_cross_prefix} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
