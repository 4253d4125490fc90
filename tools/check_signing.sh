#!/usr/bin/env bash
# The release's signatures with throwaway keys: a certificate authority and a code-signing
# certificate made here (openssl) sign the Windows build's programs, DLL and installer
# (tools/sign_windows.sh), and osslsigncode verifies each against that authority, the same
# bytes twice; an unsigned file is told apart. A key in a temporary keyring signs SHA256SUMS
# (tools/sign_release.sh) and gpg verifies SHA256SUMS.asc; a changed SHA256SUMS fails it.
#   tools/check_signing.sh BUILD_WIN_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Tarvel Throwaway Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:3072 -nodes -keyout signer.key -out signer.csr \
    -subj "/CN=Tarvel Throwaway Code Signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 \
    -extfile ext 2>/dev/null
cat signer.pem ca.pem >chain.pem
stage=$(ls -d "$build"/zip/tarvel-flash-*-win64)
mkdir files
cp "$stage/tarvel-flash.exe" "$stage/tarvel-update.exe" "$stage/sdk/bin/tarvel.dll" \
    "$build"/tarvel-update-*-setup-win64.exe files/
if osslsigncode verify -CAfile ca.pem -in files/tarvel-flash.exe >/dev/null 2>&1; then
    echo "check: an unsigned program passed verification" >&2
    exit 1
fi
cp -r files again
export TARVEL_SIGN_CERT=$work/chain.pem TARVEL_SIGN_KEY=$work/signer.key SOURCE_DATE_EPOCH=1798761600
"$root/tools/sign_windows.sh" files/*
"$root/tools/sign_windows.sh" again/*
for file in files/*; do
    osslsigncode verify -CAfile ca.pem -in "$file" >"$work/verify" 2>&1 ||
        { cat "$work/verify" >&2; echo "check: $file: the signature does not verify" >&2; exit 1; }
    grep -q "Tarvel Throwaway Code Signer" "$work/verify"
    cmp -s "$file" "again/$(basename "$file")" ||
        { echo "check: $file: signed twice, two different files" >&2; exit 1; }
    echo "check: $(basename "$file"): Authenticode signature verified against the test authority"
done

export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Tarvel Throwaway Release Key <release@example.org>" \
    rsa3072 sign 1d 2>/dev/null
mkdir dist
cp files/tarvel-flash.exe files/tarvel.dll files/tarvel-update-*-setup-win64.exe dist/
TARVEL_GPG_KEY=release@example.org "$root/tools/sign_release.sh" dist 2>"$work/release.err"
grep -q "setup-win64.exe is Authenticode-signed" "$work/release.err" ||
    { cat "$work/release.err" >&2; exit 1; }
(cd dist && sha256sum --quiet -c SHA256SUMS)
gpg --batch --verify dist/SHA256SUMS.asc dist/SHA256SUMS 2>"$work/gpg.out" ||
    { cat "$work/gpg.out" >&2; exit 1; }
grep -q 'Good signature from "Tarvel Throwaway Release Key' "$work/gpg.out"
echo "tarvel.dll changed" >>dist/SHA256SUMS
if gpg --batch --verify dist/SHA256SUMS.asc dist/SHA256SUMS >/dev/null 2>&1; then
    echo "check: a changed SHA256SUMS passed its signature" >&2
    exit 1
fi
echo "check: SHA256SUMS.asc verified with the test key; a changed SHA256SUMS fails it"
unset TARVEL_GPG_KEY
"$root/tools/sign_release.sh" dist 2>"$work/release.err"
grep -q "SHA256SUMS is not signed" "$work/release.err"
cp "$build"/tarvel-update-*-setup-win64.exe dist/
"$root/tools/sign_release.sh" dist 2>"$work/release.err"
grep -q "setup-win64.exe is not signed" "$work/release.err"
[ ! -e dist/SHA256SUMS.asc ]
echo "check: without a key, SHA256SUMS is said to be unsigned and has no signature; a signed and an unsigned installer are told apart"
