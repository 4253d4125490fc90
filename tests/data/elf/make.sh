#!/bin/sh
# Rebuilds tarvel_app.elf and the hex file objcopy makes of it, with Debian's MIPS cross
# compiler (apt install gcc-mipsel-linux-gnu). Both are checked in; the tests only read them.
set -eu
cd "$(dirname "$0")"
mipsel-linux-gnu-gcc -Os -march=mips32r2 -EL -mno-abicalls -fno-pic -G0 -nostdlib -static \
    -ffreestanding -Wl,--build-id=none -Wl,-z,max-page-size=16 -Wl,-z,common-page-size=16 -T tarvel_app.ld -o tarvel_app.elf tarvel_app.c
mipsel-linux-gnu-objcopy -O ihex tarvel_app.elf tarvel_app.hex
