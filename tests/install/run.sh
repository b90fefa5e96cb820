#!/usr/bin/env bash
# Installs the built libraries into a temporary prefix, then builds and runs a user's programs against that
# prefix alone, outside the source tree: a C11 program through pkg-config, with the narrow and the wide
# CryptoAPI names, and through find_package(Zentaro) in a project that enables C alone; a C++20 program through
# find_package(Zentaro) and find_package(Quillon), with and without Qt; then the C examples the same way, run, those
# with a peer against OpenSSL's GOST engine (the smart-card one behind a private pcscd with a simulated card).
#   tests/install/run.sh <build folder>
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs see none of the machine's card readers (a card there would hold containers they would count or
# choose): no PC/SC service but the private pcscd that the smart-card how-to's commands run behind.
export PCSCLITE_CSOCK_NAME=$work/no-pcscd.comm

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$here/consumer.c" "$here/consumer.cpp" "$here/qt_consumer.cpp" "$here/CMakeLists.txt" "$here"/../../examples/c/*.c "$here"/../../examples/c/*.h "$work/"
cd "$work"

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zentaro.pc)")
libdir=$(pkg-config --variable=libdir zentaro)
soname=$(objdump -p "$libdir/libzentaro.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libzentaro.so.0 ] || { echo "libzentaro.so has the SONAME '$soname'"; exit 1; }
export LD_LIBRARY_PATH=$libdir ZENTARO_BASE_DIR=$work/tree
# Libraries built under a sanitizer need its runtime in the program that loads them (set by the test).
read -r -a sanitizer <<< "${ZT_SANITIZER_FLAGS:-}"

for names in narrow wide; do
  defines=()
  [ $names = wide ] && defines=(-DUNICODE)
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c11 -Wall -Wextra -Werror "${sanitizer[@]}" "${defines[@]}" $(pkg-config --cflags zentaro) \
    consumer.c -o "consumer_$names" $(pkg-config --libs zentaro)
  "./consumer_$names"
done

# Every installed header compiles with only what pkg-config names: it includes nothing left out.
for header in $(cd "$prefix/include/zentaro" && find . -name '*.h' | sort) \
              $(cd "$prefix/include" && find quillon -path quillon/ui -prune -o -name '*.h' -print | sort); do
  echo "#include <${header#./}>"
done > every_header.cpp
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++20 -fsyntax-only $(pkg-config --cflags quillon) every_header.cpp

# The screen libraries: their SONAMEs, and a small Qt program over both through their .pc files (here) and
# through find_package(Quillon) and find_package(Zentaro) (below), reading the appearance offscreen.
for library in quillon-ui zentaro-screens; do
  soname=$(objdump -p "$libdir/lib$library.so" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$library.so.0" ] || { echo "lib$library.so has the SONAME '$soname'"; exit 1; }
done
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++20 -fPIC "${sanitizer[@]}" $(pkg-config --cflags quillon-ui zentaro-screens) qt_consumer.cpp \
  -o qt_consumer_pc $(pkg-config --libs quillon-ui zentaro-screens)
QT_QPA_PLATFORM=offscreen ./qt_consumer_pc

# The engine's package asks a project for nothing but C: no C++, no Qt.
mkdir c
cp "$here/c/CMakeLists.txt" consumer.c c/
cmake -S c -B c/build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${sanitizer[*]}" >/dev/null
cmake --build c/build >/dev/null
c/build/consumer >/dev/null

cmake -S . -B cxx -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${sanitizer[*]}" >/dev/null
cmake --build cxx >/dev/null
cxx/consumer
QT_QPA_PLATFORM=offscreen cxx/qt_consumer
# Without Qt both packages are found, and asking for the screens stops at the component, naming what it lacks.
if cmake -S . -B no-qt -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=TRUE > no-qt.txt 2>&1; then
  echo "the screens component was found without Qt"; exit 1
fi
reason="Quillon could not be found because dependency Qt6 (Widgets) of its component screens could not be found."
tr -s ' \n' ' ' < no-qt.txt | grep -qF "$reason" || { cat no-qt.txt; exit 1; }

for source in "$here"/../../examples/c/*.c; do
  name=$(basename "$source" .c)
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c11 -Wall -Wextra -Werror "${sanitizer[@]}" $(pkg-config --cflags zentaro) "$name.c" -o "$name" \
    $(pkg-config --libs zentaro)
done
./verify_context | tail -1 | grep -qx "context released"
# Kuznyechik once the working tree's configuration switches the GOST R 34.12 ciphers on.
sed -i 's/^\[Parameters\]$/&\nenable_gr3412 = 1/' "$ZENTARO_BASE_DIR/Documents/krvcsp/etc/config.ini"
./session_keys | tee keys.txt
grep -q "^Kuznyechik, mode 32" keys.txt
./certificate "$here/../vectors/gost-certs/gost2012-256-A-cert.der" | grep -q "^SHA-1      07:38:3A:C4"
# A named container: each step a process of its own; the folder is private while it exists and goes with it. A
# create whose public key cannot be written leaves no container behind, so the same command then succeeds.
if ./container_signing create install-e2e missing/e2e.pub 2> create.err; then
  echo "a create wrote into a missing folder"; exit 1
fi
grep -q '^missing/e2e.pub: No such file or directory$' create.err || { cat create.err; exit 1; }
./container_signing create install-e2e e2e.pub
folder=$(find "$ZENTARO_BASE_DIR" -type d -name 'install-*')
[ "$(stat -c %a "$folder")" = 700 ] || { echo "container folder $folder is not 0700"; exit 1; }
[ -z "$(find "$folder" -type f ! -perm 600)" ] || { echo "a container file is not 0600"; exit 1; }
./container_signing sign install-e2e consumer.c e2e.sig
# A signature the disk has no room for is reported, though fwrite only fills a buffer: the failure shows at fclose.
if ./container_signing sign install-e2e consumer.c /dev/full 2> full.err; then
  echo "a signature went to a full disk"; exit 1
fi
grep -q '^/dev/full: No space left on device$' full.err || { cat full.err; exit 1; }
./container_signing verify e2e.pub consumer.c e2e.sig
# A signature already changed at the bit the self-check flips is refused, with no self-check after it: flipped
# back, it would pass.
perl -0777 -pe 'substr($_, 0, 1) ^= chr(1)' e2e.sig > e2e.bad
if ./container_signing verify e2e.pub consumer.c e2e.bad > verdict.txt; then cat verdict.txt; exit 1; fi
grep -q 'INVALID$' verdict.txt && ! grep -q flipped verdict.txt || { cat verdict.txt; exit 1; }
# A document of several MiB is signed and checked whole: the same bytes changed far past the first MiB fail.
awk 'BEGIN { for (line = 0; line < 131072; ++line) printf "%023d\n", line }' > large.txt # 3 MiB
cp large.txt changed.txt
printf X | dd of=changed.txt bs=1 seek=2500000 conv=notrunc status=none
./container_signing sign install-e2e large.txt large.sig
./container_signing verify e2e.pub large.txt large.sig
if ./container_signing verify e2e.pub changed.txt large.sig > verdict.txt; then
  cat verdict.txt; echo "a signature verified over a changed large file"; exit 1
fi
grep -q 'of changed.txt: INVALID$' verdict.txt || { cat verdict.txt; exit 1; }
# A file that cannot be read is refused with its name, never signed or hashed as if empty.
for run in "./container_signing sign install-e2e . folder.sig" "./file_digests ."; do
  if $run 2> unreadable.txt; then echo "$run succeeded on a folder"; exit 1; fi
  grep -q '^\.: Is a directory$' unreadable.txt || { cat unreadable.txt; exit 1; }
done
# No PC/SC service behind the socket: the key folders are listed as they are, and the missing card readers named.
PCSCLITE_CSOCK_NAME=$work/no-pcscd.comm ./card_signing readers > readers.txt 2> readers.err
[ "$(cut -f1 readers.txt)" = "$(printf 'HSM\nHDIMAGE')" ] || { cat readers.txt; exit 1; }
grep -q '^no smart-card reader was found: pcscd may not be running' readers.err || { cat readers.err; exit 1; }

# The examples that compare with OpenSSL's GOST engine: digests, and a signature it made.
gost() { openssl "$1" -engine gost "${@:2}" 2>/dev/null; }
if gost genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out key.pem; then
  for file in consumer.c large.txt; do
    ours=$(./file_digests $file)
    theirs=$(for md in md_gost12_256 md_gost12_512; do gost dgst -$md $file; done)
    [ "$ours" = "$theirs" ] || { printf 'file_digests:\n%s\nOpenSSL:\n%s\n' "$ours" "$theirs"; exit 1; }
  done
  echo "file_digests agrees with OpenSSL's GOST engine"
  gost req -new -x509 -key key.pem -subj "/CN=signer" -days 1 -outform DER -out signer.der
  for file in consumer.c large.txt; do
    gost dgst -md_gost12_256 -sign key.pem -out $file.sig $file
    ./verify_signature signer.der $file $file.sig
  done
  # The example reverses OpenSSL's bytes, so its self-check flips the file's last byte: changed there, the
  # signature is refused once.
  perl -0777 -pe 'substr($_, -1, 1) ^= chr(1)' consumer.c.sig > consumer.c.bad
  if ./verify_signature signer.der consumer.c consumer.c.bad > verdict.txt; then cat verdict.txt; exit 1; fi
  grep -q 'INVALID$' verdict.txt && ! grep -q flipped verdict.txt || { cat verdict.txt; exit 1; }
  # OpenSSL verifies the container's signatures, turned around, against the key the container exported.
  gost pkey -pubin -inform DER -in e2e.pub -out e2e.pem
  perl -0777 -pe '$_ = reverse' e2e.sig > e2e.sig.be
  gost dgst -md_gost12_256 -verify e2e.pem -signature e2e.sig.be consumer.c
  perl -0777 -pe '$_ = reverse' large.sig > large.sig.be
  gost dgst -md_gost12_256 -verify e2e.pem -signature large.sig.be large.txt
  if gost dgst -md_gost12_256 -verify e2e.pem -signature large.sig.be changed.txt; then
    echo "OpenSSL verified the large file's signature over the changed copy"; exit 1
  fi
elif [ "${ZT_REQUIRE_PEERS:-0}" = 1 ]; then
  echo "OpenSSL's GOST engine does not load"; exit 1
fi
./container_signing delete install-e2e
[ ! -e "$folder" ] || { echo "container folder $folder is still there"; exit 1; }

# The how-to pages' examples, each against OpenSSL's GOST engine.
bash "$here/howto.sh" "$build"
