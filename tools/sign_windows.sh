#!/usr/bin/env bash
# Signs Windows programs, libraries and installers in place with Authenticode (osslsigncode,
# SHA-256), with the PEM certificate chain TARVEL_SIGN_CERT and its PEM key TARVEL_SIGN_KEY.
# The signing time is SOURCE_DATE_EPOCH's, so that a signed release is made again byte for
# byte (a counter-signature by a time-stamping authority would not be; none is asked for).
#   tools/sign_windows.sh FILE...
set -euo pipefail
: "${TARVEL_SIGN_CERT:?names the PEM certificate chain}" "${TARVEL_SIGN_KEY:?names its PEM key}"
for file in "$@"; do
    rm -f "$file.signed"
    osslsigncode sign -certs "$TARVEL_SIGN_CERT" -key "$TARVEL_SIGN_KEY" -h sha256 \
        -n "Tarvel FW Update" -time "${SOURCE_DATE_EPOCH:-$(date +%s)}" \
        -in "$file" -out "$file.signed" >/dev/null
    mv "$file.signed" "$file"
done
