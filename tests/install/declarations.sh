#!/usr/bin/env bash
# Installs the built libraries into a temporary prefix and holds the engine's export map against the installed
# headers, as a C user meets them: a C11 program includes every installed C header, takes the address of every C
# name of libzentaro.so's version script, links against the installed library through pkg-config and runs. Then
# the same headers with the POSIX headers before and after them, warnings as errors, using both meanings of
# CMSG_DATA (the socket header's ancillary-data macro and the CryptoAPI's message type).
#   tests/install/declarations.sh <build folder>
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zentaro.pc)")
export PKG_CONFIG_PATH
LD_LIBRARY_PATH=$(pkg-config --variable=libdir zentaro)
export LD_LIBRARY_PATH ZENTARO_BASE_DIR=$work/tree
cd "$work"

# The C names of the version script lie between "global:" and the C++ block (or "local:").
names=$(awk '/global:/ {take = 1; next} /extern "C\+\+"|local:/ {take = 0} take {gsub(/[ ;]/, ""); if ($0 != "") print}' \
  "$build/zentaro.map")
[ -n "$names" ] || { echo "no C name in $build/zentaro.map"; exit 1; }

# The SDK host's environment and the secret holder it uses are C++ interfaces (the C++ check of install_tree
# compiles them); every other installed header is C. The support runtime's headers name POSIX types (sigset_t),
# so the program asks for POSIX as a C11 program on this system does.
headers=$(cd "$prefix/include/zentaro" && find . -name '*.h' ! -path './host/*' ! -path './secmem/*' | sed 's|^\./||' | sort)
# Libraries built under a sanitizer need its runtime in the program that loads them (set by the test).
read -r -a sanitizer <<< "${ZT_SANITIZER_FLAGS:-}"
cflags=(-std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror "${sanitizer[@]}")
includes() { for header in $headers; do echo "#include <$header>"; done; }

{
  echo "#include <stddef.h>"
  includes
  echo "const void *const exported[] = {"
  for name in $names; do echo "    (const void *)&$name,"; done
  echo "};"
  echo "int main(void) { return exported[0] == NULL; }"
} > declarations.c
# shellcheck disable=SC2046
"${CC:-cc}" "${cflags[@]}" $(pkg-config --cflags zentaro) declarations.c -o declarations $(pkg-config --libs zentaro)
./declarations
echo "$(echo "$names" | wc -l) exported C names declared by $(echo "$headers" | wc -l) installed headers"

posix() {
  printf '#include <%s>\n' sys/socket.h sys/types.h sys/stat.h netinet/in.h arpa/inet.h netdb.h unistd.h fcntl.h \
    errno.h signal.h pthread.h poll.h stdio.h stdlib.h string.h time.h wchar.h limits.h stdint.h
}
use='unsigned char *payload(struct cmsghdr *header) { return CMSG_DATA(header); }
HCRYPTMSG open_data(void) { return CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_DATA, NULL,
                                                         NULL, NULL); }'
for order in posix_first posix_last; do
  if [ $order = posix_first ]; then { posix; includes; echo "$use"; } > $order.c
  else { includes; posix; echo "$use"; } > $order.c; fi
  # shellcheck disable=SC2046
  "${CC:-cc}" "${cflags[@]}" $(pkg-config --cflags zentaro) -c $order.c -o $order.o
done
echo "the installed headers and the POSIX headers compile together in either order"
