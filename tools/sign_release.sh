#!/usr/bin/env bash
# SHA256SUMS of a release folder's files, and its detached OpenPGP signature SHA256SUMS.asc
# when TARVEL_GPG_KEY names a key of the caller's keyring (gpg's GNUPGHOME, if set); says
# whether the Windows files are Authenticode-signed.
#   tools/sign_release.sh DIST
set -euo pipefail
dist=$1
cd "$dist"
rm -f SHA256SUMS SHA256SUMS.asc
find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort | xargs -r -d '\n' sha256sum >SHA256SUMS
echo "release: SHA256SUMS of $(wc -l <SHA256SUMS) files" >&2
if [ -n "${TARVEL_GPG_KEY:-}" ]; then
    gpg --batch --yes --local-user "$TARVEL_GPG_KEY" --armor --detach-sign --output SHA256SUMS.asc \
        SHA256SUMS
    echo "release: SHA256SUMS.asc signed by $TARVEL_GPG_KEY" >&2
else
    echo "release: SHA256SUMS is not signed (no TARVEL_GPG_KEY)" >&2
fi
signature=$(mktemp -u)
for file in *-setup-win64.exe; do
    [ -f "$file" ] || continue
    if osslsigncode extract-signature -in "$file" -out "$signature" >/dev/null 2>&1; then
        rm -f "$signature"
        echo "release: $file is Authenticode-signed" >&2
    else
        echo "release: $file is not signed" >&2
    fi
done
