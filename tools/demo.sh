#!/usr/bin/env bash
# Shows the example firmware's flash image: start, length and CRC.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/tarvel-flash" info examples/blinky.hex
