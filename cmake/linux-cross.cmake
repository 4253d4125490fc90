# What linux-arm64.cmake and linux-armhf.cmake share: Debian's cross compilers for
# TARVEL_CROSS_TRIPLE, libraries and CMake packages from the multiarch folders of that triple
# only, and qemu-user to run what was built (the suites through ctest).
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${TARVEL_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${TARVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVEL_CROSS_TRIPLE})
set(PKG_CONFIG_EXECUTABLE ${TARVEL_CROSS_TRIPLE}-pkg-config)
# The host's own library folder is never searched: only /usr/lib/${TARVEL_CROSS_TRIPLE}.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake)
find_program(TARVEL_QEMU_PROGRAM NAMES ${TARVEL_QEMU}-static ${TARVEL_QEMU})
if(TARVEL_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEL_QEMU_PROGRAM})
endif()
