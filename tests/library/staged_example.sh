#!/usr/bin/env bash
# The C example as a user builds it: the library installed into a staging prefix, the example
# compiled with what pkg-config says, then run against a simulated device on loopback.
#   staged_example.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

for component in lib dev; do
    cmake --install "$build" --prefix "$work/stage" --component "$component" >/dev/null
done
pc=$(find "$work/stage" -name tarvel.pc)
[ -n "$pc" ] || { echo "staged_example: no tarvel.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
example=$(find "$work/stage" -name flash.c -path '*examples*')
# C99, every warning an error: the header is plain C.
cc -std=c99 -Wall -Wextra -Werror -pedantic "$example" $(pkg-config --cflags --libs tarvel) \
    -o "$work/flash"
libdir=$(pkg-config --variable=libdir tarvel)

# A CMake project finds the same through find_package(Tarvel).
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(Tarvel 1 REQUIRED)
add_executable(flash flash.c)
target_link_libraries(flash PRIVATE Tarvel::tarvel)
CMAKE
cp "$example" "$work/consumer/"
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/stage" >/dev/null
cmake --build "$work/consumer/build" >/dev/null

"$build/tarvel-sim" --port 0 --max-seconds 120 >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/sim.out" && break
    sleep 0.05
done
address=$(sed -n 's/.*listening on \(127\.[0-9.]*:[0-9]*\).*/\1/p' "$work/sim.out" | head -1)
[ -n "$address" ] || { echo "staged_example: the simulator did not start" >&2; exit 1; }
LD_LIBRARY_PATH=$libdir "$work/flash" "udp:$address" "$source/examples/blinky.hex" | tee "$work/out"
grep -q "flashed and verified" "$work/out"
LD_LIBRARY_PATH=$libdir "$work/consumer/build/flash" "udp:$address" "$source/examples/blinky.hex" \
    >/dev/null
echo "staged_example: ok"
