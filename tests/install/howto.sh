#!/usr/bin/env bash
# The how-to pages' examples (docs/howto/) run against the installed prefix, OpenSSL's GOST engine on the other
# side. run.sh calls it from its work folder, where the C examples are built, with the prefix's library path
# and working tree in the environment.
#   howto.sh <build folder>
set -euo pipefail
build=$1
here=$(dirname "$(realpath "$0")")

cat > gost.cnf <<'CNF'
openssl_conf = d
[d]
engines = e
[e]
gost = g
[g]
engine_id = gost
default_algorithms = ALL
CNF
export OPENSSL_CONF=$PWD/gost.cnf
if ! openssl engine gost >/dev/null 2>&1; then
  [ "${ZT_REQUIRE_PEERS:-0}" != 1 ] || { echo "OpenSSL's GOST engine does not load"; exit 1; }
  echo "the how-to examples with OpenSSL skip: its GOST engine does not load"
  exit 0
fi
config=$ZENTARO_BASE_DIR/Documents/krvcsp/etc/config.ini

# docs/howto/pfx.md: OpenSSL's file, protected as the engine reads it, into a container; written out with
# forceTC26PFX, which OpenSSL reads back to the certificate's key.
openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout howto.key -out howto.crt \
  -subj /CN=howto -days 1 2>/dev/null
openssl x509 -in howto.crt -outform DER -out howto.der
openssl pkcs12 -export -keypbe gost89 -certpbe gost89 -macalg md_gost12_256 -inkey howto.key -in howto.crt \
  -name howto -passout pass:secret -out openssl.p12
grep -q '^forceTC26PFX' "$config" || sed -i 's/^\[Parameters\]$/&\nforceTC26PFX = 1/' "$config"
./pfx openssl.p12 secret engine.p12 | tee pfx.txt
grep -q 'into the container howto ' pfx.txt || { echo 'the PFX key is not in the container howto'; exit 1; }
openssl pkcs12 -in engine.p12 -passin pass:secret -nocerts -noenc | openssl pkey -pubout -out engine.pub
openssl x509 -in howto.crt -noout -pubkey > certificate.pub
cmp engine.pub certificate.pub || { echo "OpenSSL reads another key from the engine's PFX"; exit 1; }
./pfx engine.p12 secret again.p12 >/dev/null
# OpenSSL's default protection of a key (AES) is refused for a GOST key, with a code that says so.
openssl pkcs12 -export -inkey howto.key -in howto.crt -name aes -passout pass:secret -out aes.p12
if ./pfx aes.p12 secret unused.p12 2> aes.txt; then echo "an AES-protected GOST key was imported"; exit 1; fi
grep -q '0x80090008' aes.txt || { cat aes.txt; exit 1; }
# A GOST R 34.10-2012 512 key (tc26 512 A) signs with the hash of its length. An RSA key, in OpenSSL's default
# format, is refused before signing, and its new container is deleted.
openssl req -x509 -newkey gost2012_512 -pkeyopt paramset:1.2.643.7.1.2.1.2.1 -nodes -keyout 512.key -out 512.crt \
  -subj /CN=howto-512 -days 1 2>/dev/null
openssl pkcs12 -export -keypbe gost89 -certpbe gost89 -macalg md_gost12_512 -inkey 512.key -in 512.crt \
  -name howto-512 -passout pass:secret -out 512.p12
./pfx 512.p12 secret 512-again.p12 > pfx.txt
grep -q "into the container howto-512 " pfx.txt && grep -q "verifies it: valid$" pfx.txt || { cat pfx.txt; exit 1; }
./container_signing delete howto-512 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=howto-rsa -days 1 2>/dev/null
openssl pkcs12 -export -inkey rsa.key -in rsa.crt -name howto-rsa -passout pass:secret -out rsa.p12
if ./pfx rsa.p12 secret unused.p12 > pfx.txt 2>&1; then echo "an RSA key was signed with"; exit 1; fi
grep -q '^the key is not a GOST R 34.10 key' pfx.txt || { cat pfx.txt; exit 1; }
[ -z "$(find "$ZENTARO_BASE_DIR" -name 'howto-rsa.*')" ] || { echo "the RSA key's container is left"; exit 1; }

# docs/howto/cms.md: the container's key signs, OpenSSL verifies; OpenSSL signs, the engine verifies.
./cms_signing sign howto.der '\\.\HDIMAGE\howto' consumer.c ours.p7s
openssl cms -verify -binary -inform DER -in ours.p7s -content consumer.c -CAfile howto.crt -out /dev/null
# A document of several MiB (run.sh made it) is signed whole.
./cms_signing sign howto.der '\\.\HDIMAGE\howto' large.txt large.p7s
openssl cms -verify -binary -inform DER -in large.p7s -content large.txt -CAfile howto.crt -out /dev/null
openssl cms -sign -binary -outform DER -md md_gost12_256 -signer howto.crt -inkey howto.key -in consumer.c \
  -out theirs.p7s
./cms_signing verify theirs.p7s consumer.c | tee cms.txt
grep -q 'valid, signed by CN=howto' cms.txt
# Two signers, the signature that ends the message changed: refused as OpenSSL refuses it, naming the signer.
openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout second.key -out second.crt \
  -subj /CN=second -days 1 2>/dev/null
openssl cms -sign -binary -outform DER -md md_gost12_256 -signer howto.crt -inkey howto.key -signer second.crt \
  -inkey second.key -in consumer.c -out two.p7s
./cms_signing verify two.p7s consumer.c >/dev/null
perl -0777 -pe 'substr($_, -1, 1) ^= chr(1)' two.p7s > forged.p7s
if openssl cms -verify -binary -inform DER -in forged.p7s -content consumer.c -noverify -out /dev/null 2>/dev/null ||
   ./cms_signing verify forged.p7s consumer.c > cms.txt; then
  cat cms.txt; echo "a message with a forged second signer passed"; exit 1
fi
[ "$(grep -c '^signer [12] of 2 over consumer.c: INVALID' cms.txt)" = 1 ] || { cat cms.txt; exit 1; }
# An empty file is signed and valid; its self-check has no bit to flip.
: > empty.txt
openssl cms -sign -binary -outform DER -md md_gost12_256 -signer howto.crt -inkey howto.key -in empty.txt \
  -out empty.p7s
./cms_signing verify empty.p7s empty.txt > cms.txt || { cat cms.txt; exit 1; }
! grep -q flipped cms.txt || { cat cms.txt; exit 1; }

./container_signing delete howto

# docs/howto/certificate-request.md: a key's request, OpenSSL's CA issues it, the certificate is bound.
openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/CN=Howto CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der
# The CA's configuration is the one the page shows.
sed -n '/^    \[ca\]$/,/^$/s/^    //p' "$(dirname "$0")/../../docs/howto/certificate-request.md" > ca.cnf
grep -q '^subjectAltName = DNS:localhost$' ca.cnf || { echo "certificate-request.md shows no ca.cnf"; cat ca.cnf; exit 1; }
: > index.txt
echo 1000 > serial
echo 01 > crlnumber
issue() { # <request PEM> <certificate stem> [extensions]
  openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -extensions "${3:-client}" -in "$1" \
    -out "$2.pem" 2>/dev/null
  openssl x509 -in "$2.pem" -outform DER -out "$2.der"
}
./certificate_request request howto-client "CN=howto client" client.req.der
openssl req -inform DER -in client.req.der -out client.req
issue client.req client
./certificate_request install howto-client client.der
# A certificate for another key is refused with the key's code and taken out of "My": a later use does not find it.
openssl req -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout other.key -subj "/CN=howto client" \
  -out other.req 2>/dev/null
issue other.req other
if ./certificate_request install howto-client other.der 2> other.txt; then
  echo "a certificate for another key was bound"; exit 1
fi
grep -q 'refuses the certificate: 0x8009[0-9A-F]\{4\}$' other.txt || { cat other.txt; exit 1; }
other=$(openssl x509 -in other.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
if ./tls_client localhost 1 / "$other" 2> other.txt; then echo "tls_client connected to port 1"; exit 1; fi
grep -q "^no certificate $other in My" other.txt || { cat other.txt; exit 1; }

# docs/howto/chains.md: a server certificate, a revoked one and the CA's CRL; the root trusted without a screen.
for name in localhost revoked; do
  openssl req -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout $name.key -subj /CN=$name \
    -out $name.req 2>/dev/null
  issue $name.req $name server
done
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -out ca.crl 2>/dev/null
openssl crl -in ca.crl -outform DER -out ca.crl.der
if ./chain_check verify localhost.der ca.der ca.crl.der > chain.txt; then echo "a chain to an untrusted root passed"; exit 1; fi
grep -q 'UNTRUSTED ROOT' chain.txt || { cat chain.txt; exit 1; }
./chain_check trust ca.der
./chain_check verify localhost.der ca.crl.der
if ./chain_check verify revoked.der ca.crl.der > chain.txt; then echo "a revoked certificate passed"; exit 1; fi
grep -q 'revoked: REVOKED' chain.txt || { cat chain.txt; exit 1; }
# A CRL past its next update says nothing of revocation now.
openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -crl_lastupdate 20200101000000Z \
  -crl_nextupdate 20200102000000Z -out stale.crl 2>/dev/null
openssl crl -in stale.crl -outform DER -out stale.crl.der
if ./chain_check verify localhost.der stale.crl.der > chain.txt; then echo "a stale CRL passed"; exit 1; fi
grep -q 'localhost: REVOCATION UNKNOWN (no usable CRL)' chain.txt || { cat chain.txt; exit 1; }

# docs/howto/tls-client.md: OpenSSL's s_server on loopback asks for a client certificate and answers a GET with
# what it saw; the client connects without a certificate and with the one bound above.
ciphers='GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0'
exec {server}< <(exec openssl s_server -accept 127.0.0.1:0 -www -no_tls1_3 -cert localhost.pem -key localhost.key \
  -cipher "$ciphers" -verify 1 -CAfile ca.pem 2>&1)
server_pid=$!
# A second server sends files (-WWW), for an answer long enough to be cut.
exec {files}< <(exec openssl s_server -accept 127.0.0.1:0 -WWW -no_tls1_3 -cert localhost.pem -key localhost.key \
  -cipher "$ciphers" 2>&1)
files_pid=$!
trap 'kill $server_pid $files_pid 2>/dev/null || true' EXIT
port= files_port=
while read -r -u "$server" line; do
  case $line in ACCEPT*) port=${line##*:}; break ;; esac
done
while read -r -u "$files" line; do
  case $line in ACCEPT*) files_port=${line##*:}; break ;; esac
done
[ -n "$port" ] && [ -n "$files_port" ] || { echo "s_server did not start"; exit 1; }
./tls_client localhost "$port" / > anonymous.txt
grep -q 'no client certificate available' anonymous.txt || { cat anonymous.txt; exit 1; }
thumbprint=$(openssl x509 -in client.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
./tls_client localhost "$port" / "$thumbprint" > authenticated.txt
grep -q 'Subject: CN *= *howto client' authenticated.txt || { cat authenticated.txt; exit 1; }
echo "tls_client: s_server saw no certificate, then the one the engine's key is bound to"
# The answer is whole only with the server's TLS close: a relay that passes two records of the 3 MiB file and
# closes both sides cuts it; a server that never answers is given up on after the client's time-out; one that
# closes during the handshake is named.
exec {relay}< <(exec python3 "$here/tls_relay.py" "$files_port")
relay_pid=$!
trap 'kill $server_pid $files_pid $relay_pid 2>/dev/null || true' EXIT
read -r -u "$relay" cut_port silent_port hangup_port
if ./tls_client localhost "$cut_port" /large.txt > cut.txt 2> cut.err; then
  echo "tls_client took a cut answer ($(wc -c < cut.txt) bytes) as whole"; exit 1
fi
grep -q '^localhost closed the connection before its TLS close: the answer may be cut$' cut.err || { cat cut.err; exit 1; }
if TLS_CLIENT_TIMEOUT=1 timeout 20 ./tls_client localhost "$silent_port" / 2> silent.err; then exit 1; fi
grep -q '^localhost sent nothing for 1 s: given up$' silent.err || { cat silent.err; exit 1; }
if ./tls_client localhost "$hangup_port" / 2> hangup.err; then exit 1; fi
grep -q '^localhost closed the connection during the handshake$' hangup.err || { cat hangup.err; exit 1; }
echo "tls_client: a cut answer, a silent server and a hang-up are reported"
# A forged server: a localhost certificate issued with the key of the CA's ordinary server certificate. The CA
# publishes no CRL, which the example's credentials let pass; the forgery must not pass with it.
openssl req -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout forged.key -subj /CN=localhost/O=Forged \
  -out forged.req 2>/dev/null
printf 'subjectAltName = DNS:localhost\n' > forged.ext
openssl x509 -req -in forged.req -CA localhost.pem -CAkey localhost.key -set_serial 7 -days 30 -extfile forged.ext \
  -out forged.pem 2>/dev/null
cat localhost.pem ca.pem > forged-issuers.pem
openssl x509 -in forged.pem -outform DER -out forged.der
# Without the CRL the server certificate's revocation is undecided, and its other fault stands beside it.
if ./chain_check verify forged.der localhost.der > chain.txt; then echo "a forged chain passed"; exit 1; fi
grep -q '^the chain of forged.der: REVOCATION UNKNOWN (no usable CRL), NOT A CA OR PATH TOO LONG (basic constraints) (0x00000440)$' \
  chain.txt || { cat chain.txt; exit 1; }
exec {forger}< <(exec openssl s_server -accept 127.0.0.1:0 -www -no_tls1_3 -cert forged.pem -key forged.key \
  -cert_chain forged-issuers.pem -cipher "$ciphers" 2>&1)
forger_pid=$!
trap 'kill $server_pid $files_pid $relay_pid $forger_pid 2>/dev/null || true' EXIT
forged_port=
while read -r -u "$forger" line; do
  case $line in ACCEPT*) forged_port=${line##*:}; break ;; esac
done
[ -n "$forged_port" ] || { echo "the forged s_server did not start"; exit 1; }
if ./tls_client localhost "$forged_port" / > forged.txt 2> forged.err; then
  echo "tls_client accepted a server certificate issued by another server certificate"; exit 1
fi
grep -q '^TLS with localhost failed: 0x80090327' forged.err || { cat forged.err; exit 1; }
echo "tls_client: a server certificate issued with another server's key is refused"

# docs/howto/smart-card.md: keys on simulated cards behind a private pcscd.
bash "$(dirname "$0")/card.sh" "$build/tests/testing/pcsc_stack"
