#!/usr/bin/env bash
# Takes the README's screenshot of the updater window under Xvfb: the window after connecting to
# the simulator and running Erase-Program-Verify (the ui test of that chain saves its window).
#   tools/screenshot.sh [BUILD_DIR] [OUT.png]
set -euo pipefail
build=${1:-build}
out=${2:-docs/tarvel-update.png}
cd "$(dirname "$0")/.."
command -v xvfb-run >/dev/null || { echo "screenshot: xvfb-run missing (Debian package xvfb)" >&2; exit 2; }
mkdir -p "$(dirname "$out")"
TARVEL_SCREENSHOT="$PWD/$out" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 800x900x24" "$build/tests/ui_tests" --gtest_filter=Window.ChainAgainstTheSimulator
echo "screenshot: $out"
