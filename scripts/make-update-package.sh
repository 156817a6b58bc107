#!/bin/sh
# Builds and signs the update package of a program, as a release does:
#   scripts/make-update-package.sh <program file> <package id> <caption> <private key> <output folder> [product word]
# Writes <output folder>/<word>_<major>_<minor>_<release>_<build>.upd (header and
# packed program, made by kelpack from the program's version note) and its detached
# Ed25519 signature "<package>.sig" (64 raw bytes), made with the maker's private key
# (PEM). The product word defaults to the program's file name; the camera server uses
# package id 7, the word "tvksrv" and its main window's caption. The programs check
# the signature against the key of the setting RK_UPDATE_PUBKEY (64 hex digits, printed
# below), or the key built into them.
# KELPACK names the packer when it is not in build/bin; PACK_METHOD picks the codec
# (0 LZHUF, 1 LZRW1-KH, 2 chosen by sampling, the default).
set -eu
if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "usage: $0 <program file> <package id> <caption> <private key> <output folder> [product word]" >&2
  exit 2
fi
program=$1 id=$2 caption=$3 key=$4 out=$5
word=${6:-$(basename "$program")}
here=$(cd "$(dirname "$0")/.." && pwd)
kelpack=${KELPACK:-$here/build/bin/kelpack}
[ -x "$kelpack" ] || { echo "$0: kelpack not found at $kelpack (build it, or set KELPACK)" >&2; exit 1; }
mkdir -p "$out"
tmp=$(mktemp "$out/.package.XXXXXX")
trap 'rm -f "$tmp" "$tmp.sig"' EXIT
"$kelpack" "$program" "$id" "$caption" "$tmp" "${PACK_METHOD:-2}" >/dev/null
# The version of the header (offset 4: four 16-bit little-endian numbers) names the package.
version=$(od --endian=little -An -tu2 -j4 -N8 "$tmp" | awk '{print $1 "_" $2 "_" $3 "_" $4}')
package="$out/${word}_${version}.upd"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$tmp" -out "$tmp.sig"
[ "$(wc -c < "$tmp.sig")" -eq 64 ] || { echo "$0: the key did not make an Ed25519 signature" >&2; exit 1; }
mv "$tmp.sig" "$package.sig"
mv "$tmp" "$package"
trap - EXIT
echo "$package"
echo "public key: $(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')"
