# Cross-building for 32-bit ARM Linux with hardware floating point (a Raspberry Pi 3, 4 or 5 on
# 32-bit Raspberry Pi OS or Debian armhf), as linux-arm64.cmake does for 64-bit.
set(TARVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(TARVEL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
