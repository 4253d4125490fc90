#!/usr/bin/env bash
# libtarvel is the core, the board's result, the production record (whose JSON lines it writes
# with nlohmann-json, as tarvel-flash does) and the C interface; nothing of tarvel-flash: no
# option parser (CLI11), no HTTP server (the station's page), no terminal or console code, no worker
# processes or output state of the command line.
#   library_contents.sh LIBTARVEL_SO
set -euo pipefail
forbidden=(
    'CLI::'                      # the command line's option parser
    'tarvel::CStationHttp'       # the station page's HTTP server
    'tarvel::TcpListen'
    'tarvel::IsTerminal'         # the console and the terminal's drawing
    'tarvel::TerminalColumns'
    'tarvel::FitWidth'
    'tarvel::StartConsole'
    'tarvel::ParseCommandLine'   # tarvel-flash's options
    'tarvel::StartWorker('       # worker processes of a run over several targets
    'tarvel::RunCommand('        # a station's --on-result command
    'tarvel::WakeUp'             # the gang's wake pipe
    'tarvel::OnInterrupt'        # signal hooks
    'tarvel::NoteOutputFailure'  # the command line's output state
    'tarvel::g_interrupted'
    'tarvel::g_outputFailed'
)
symbols=$(nm -C "$1")
status=0
for f in "${forbidden[@]}"; do
    if found=$(grep -F -m 3 -- "$f" <<<"$symbols"); then
        echo "library_contents: $(basename "$1") holds command-line code ($f):" >&2
        sed 's/^/    /' <<<"$found" >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "library_contents: $(basename "$1"): ok ($(grep -c . <<<"$symbols") symbols, none of the command line's)"
exit $status
