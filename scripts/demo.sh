#!/usr/bin/env bash
# Installs, builds and runs the examples of what the libraries do.
# The engine's working tree goes below build/demo unless ZENTARO_BASE_DIR names another base folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cd "$(pwd -P)"

scripts/install-deps.sh
# The first configure generates the ASN.1 codecs and takes a while: its progress shows.
echo "== configure (cmake --preset default)"
cmake --preset default
echo "== build the examples"
cmake --build --preset default --target examples
# Canonical, so that what the examples print has no ".." and no doubled slashes.
ZENTARO_BASE_DIR=$(realpath -m "${ZENTARO_BASE_DIR:-$PWD/build/demo}")
export ZENTARO_BASE_DIR
for example in build/examples/*; do
  [ -x "$example" ] && [ -f "$example" ] || continue
  # The control pane and the desktop host are windows: they run by themselves below.
  case "$(basename "$example")" in control_pane | quillon_desktop) continue ;; esac
  echo "== $(basename "$example")"
  "$example"
done

echo "== control_pane (offscreen; PNGs of the pane, its question and its report in build/demo/screens)"
QT_QPA_PLATFORM=offscreen build/examples/control_pane --save build/demo/screens

echo "== quillon_desktop (offscreen, scripted; a PNG of each SDK screen of the journey in build/demo/screens)"
QT_QPA_PLATFORM=offscreen build/examples/quillon_desktop --script --screens build/demo/screens
echo "   saved:"
find build/demo/screens -maxdepth 1 -name '[0-9][0-9]-*.png' | sort | sed 's/^/   /'

# The C examples build as a user's programs would: against an installed tree, through pkg-config alone.
prefix=$PWD/build/demo/prefix
cmake --install build --prefix "$prefix" >/dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zentaro.pc)")
export PKG_CONFIG_PATH
mkdir -p "$prefix/bin"
for source in examples/c/*.c; do
  name=$(basename "$source" .c)
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra $(pkg-config --cflags zentaro) "$source" -o "$prefix/bin/$name" $(pkg-config --libs zentaro)
done
export LD_LIBRARY_PATH
LD_LIBRARY_PATH=$(pkg-config --variable=libdir zentaro)
gost() { openssl "$1" -engine gost "${@:2}" 2>/dev/null; }
echo "== file_digests README.md"
"$prefix/bin/file_digests" README.md
echo "   OpenSSL's GOST engine:"
for md in md_gost12_256 md_gost12_512; do gost dgst -$md README.md | sed 's/^/   /'; done
echo "== verify_context"
"$prefix/bin/verify_context"
# The demo's tree switches Magma and Kuznyechik on, as a user does in the configuration file.
config=$ZENTARO_BASE_DIR/Documents/krvcsp/etc/config.ini
grep -q '^enable_gr3412 = 1$' "$config" || sed -i 's/^\[Parameters\]$/&\nenable_gr3412 = 1/' "$config"
echo "== session_keys (each buffer decrypted again and compared; enable_gr3412 = 1 in $config)"
"$prefix/bin/session_keys"
certificate=tests/vectors/gost-certs/gost2012-256-A-cert.der
echo "== certificate $certificate"
"$prefix/bin/certificate" "$certificate"
echo "   OpenSSL:"
openssl x509 -inform DER -in "$certificate" -noout -subject -issuer -dates -fingerprint -sha1 | sed 's/^/   /'
echo "== verify_signature: a key, certificate and signature of README.md made by OpenSSL's GOST engine"
signer=build/demo/signer
mkdir -p "$signer"
gost genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$signer/key.pem"
gost req -new -x509 -key "$signer/key.pem" -subj "/CN=demo signer" -days 1 -outform DER -out "$signer/cert.der"
gost dgst -md_gost12_256 -sign "$signer/key.pem" -out "$signer/README.sig" README.md
"$prefix/bin/verify_signature" "$signer/cert.der" README.md "$signer/README.sig"
echo "== container_signing: a named container made, signing README.md in a later process, verified, removed"
"$prefix/bin/container_signing" create demo-signing "$signer/container.pub"
"$prefix/bin/container_signing" sign demo-signing README.md "$signer/container.sig"
"$prefix/bin/container_signing" verify "$signer/container.pub" README.md "$signer/container.sig"
"$prefix/bin/container_signing" delete demo-signing
