#!/usr/bin/env bash
# Builds a libFuzzer target with clang (ASan + UBSan) in build-fuzz/ and runs it for a while: the
# function-codec decoders (asn1fn), the class-codec names and algorithm identifiers (asn1data), the
# class-codec certificates and CRLs (asn1cert), the class-codec messages: content infos, signed data, time
# stamps, DVCS, OCSP requests and responses, S/MIME capabilities, PKCS#12 files and PKCS#8 keys (asn1msg), the class-codec PKI protocols: CRMF
# request messages, PKCS#10 requests, CMP status and error bodies, the CMP audit types and whole CMP messages with their bodies (asn1pki), the configuration store over hive files (registry), the
# SDK's JSON decoding of its models (json), the CryptoAPI layer's decoder of its predefined structures
# (capi_decode), its object decoding entry point and certificate and CRL contexts (capi_objects), its serialized
# stores and serialized elements (capi_stores), its name-text entry points (capi_names), or the provider's key
# import of blobs of every type under fixed import keys (provider_blobs), or the TLS package's application-protocol
# buffers, control tokens and public key conversions (tls_frame), a server's flights as the TLS client reads
# them, with the record check, alerts and protocol lists (tls_client), a client's flights, ClientHellos and key
# exchange bodies as the TLS server reads them (tls_server), security-context blobs (the kernel form's into a live context), received GOST
# public-key blobs and pre-shared-key texts (tls_import), or message decoding through the message
# functions and the one-call message functions (cms_decode), chain building over mutated certificate sets of a
# small hierarchy (chain), the readers of a key container's files, the exportable format's among them (container_files), the GOST content-key imports
# under fixed recipient keys (gost_keys), or PFX import past its MAC with keys in verify-only contexts
# (pfx_import), or the PKI object model's readers of hex, date-time, span and OID texts, of standalone OIDs,
# GeneralizedTimes, certificates, CRLs and names, and of its value classes from DER and text, CMP status and
# information lists, CMS attributes and content info among them (pki_model), or what a
# card answers through the APDU transport of the PC/SC reader, the TLV searches over it, the simple card modules'
# handlers, the Rutoken processors' parsers and the Rutoken modules' handlers of it (card_answers). Not
# part of the tests or CI.
# Every target has its seed folder in fuzz/corpus/.
#   scripts/fuzz.sh [seconds] [asn1fn|asn1data|asn1cert|asn1msg|asn1pki|registry|json|capi_decode|capi_objects|capi_stores|capi_names|provider_blobs|tls_frame|tls_client|tls_server|tls_import|cms_decode|chain|container_files|gost_keys|pfx_import|pki_model|card_answers]      default 60 asn1fn
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
target=${2:-asn1fn}
command -v clang++ >/dev/null || { echo "clang++ is needed to build the fuzz targets" >&2; exit 1; }
seeds=fuzz/corpus/$target
[ -d "$seeds" ] || { echo "no seed folder $seeds for the target $target" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_FUZZ=ON >/dev/null
cmake --build build-fuzz --target "${target}_fuzz"
corpus=build-fuzz/fuzz/corpus-$target
mkdir -p "$corpus"
# One input that runs longer than this is a finding (a timeout file), well before the run ends.
per_input=$(( seconds > 50 ? 25 : (seconds + 1) / 2 ))
# Undefined behaviour stops the run and leaves its input, as a memory fault does (the build does not
# recover from it either).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1
# A crash, leak or timeout file names its target.
"build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout="$per_input" -max_len=4096 -rss_limit_mb=2048 \
  -artifact_prefix="build-fuzz/fuzz/$target-" "$corpus" "$seeds"
