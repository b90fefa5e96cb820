#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the examples and the benchmarks use.
# Idempotent: nothing is fetched when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config python3 gettext-base libc-bin libc-dev-bin locales lld
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl libssl-dev libengine-gost-openssl gnutls-bin ca-certificates faketime
  libtommath-dev libtomcrypt-dev
  libcurl4-openssl-dev curl zlib1g-dev libjsoncpp-dev
  libsqlite3-dev sqlite3 python3-cryptography python3-asn1crypto python3-pyasn1-modules
  tzdata
  pcscd libpcsclite-dev vsmartcard-vpcd pcsc-tools
  qt6-base-dev qt6-pdf-dev fonts-dejavu-core
  libzbar-dev libqrencode-dev
  qpdf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
