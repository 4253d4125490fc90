# Cross-building for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 on 64-bit Raspberry Pi OS or
# Debian) with Debian's cross toolchain and its multiarch libraries (libudev-dev:arm64 and the
# rest in /usr/lib/aarch64-linux-gnu). The suites run under qemu-user.
set(TARVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(TARVEL_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
