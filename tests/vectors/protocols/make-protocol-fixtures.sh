#!/bin/sh
# Makes the fixtures of the time-stamp, OCSP and DVCS class-codec tests with OpenSSL 3: time-stamp
# queries and replies of `openssl ts` (its authority's key and certificate are kept, for the tests that
# send it requests of their own), OCSP responses of `openssl ocsp` for a good and a revoked certificate,
# and DVCS requests and responses built by `openssl asn1parse -genconf` over dvcs.cnf, with a
# certificate, an OCSP response, a CRL and a signer info brought in by ../pkcs15/der2genconf.py, each
# signed by `openssl cms -sign` as the eContent of its content type. Throwaway keys; run once, the files
# are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'Protocol fixture content\n' > msg.txt

# Time stamps: queries with and without the certificate request, without a nonce, with a policy the
# authority has and with one it refuses; replies to the first (granted) and to the last (rejected).
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout tsa.key -subj "/CN=protocol fixture tsa" -days 3650 \
  -addext "extendedKeyUsage=critical,timeStamping" -out tsa.pem
cp tsa.key tsa.pem "$out/"
cp "$here/tsa.cnf" tsa.cnf
echo 01 > tsaserial
query() { # name, options...
  name=$1; shift
  openssl ts -query -data msg.txt -sha256 "$@" -out "$out/$name.der"
}
query tsq-cert -cert
query tsq-plain
query tsq-nononce -no_nonce
query tsq-policy -tspolicy 1.3.6.1.4.1.55555.1.2
query tsq-badpolicy -tspolicy 1.3.6.1.4.1.55555.9.9
openssl ts -reply -config tsa.cnf -queryfile "$out/tsq-cert.der" -out "$out/tsr-granted.der"
openssl ts -reply -config tsa.cnf -queryfile "$out/tsq-nononce.der" -out "$out/tsr-nononce.der"
openssl ts -reply -config tsa.cnf -queryfile "$out/tsq-badpolicy.der" -out "$out/tsr-rejected.der"

# OCSP: a CA that answers for a good and a revoked certificate, by name and by key hash.
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = fixture_ca
[ fixture_ca ]
dir = .
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/caserial
default_md = sha256
policy = any
default_days = 3650
[ any ]
commonName = supplied
CNF
: > index.txt
echo 1000 > caserial
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout ca.key -subj "/CN=protocol fixture ca" -days 3650 -out ca.pem
for name in good revoked; do
  openssl req -new -nodes -newkey rsa:2048 -keyout "$name.key" -subj "/CN=protocol fixture $name" -out "$name.csr"
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -out "$name.pem"
done
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem -crl_reason keyCompromise
openssl x509 -in good.pem -outform DER -out "$out/ocsp-good-cert.der"
for name in good revoked; do
  openssl ocsp -issuer ca.pem -cert "$name.pem" -no_nonce -reqout "$name.req"
  respond() { openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -ndays 3650 -reqin "$name.req" "$@"; }
  respond -respout "$out/ocsp-$name.der"
  respond -resp_key_id -respout "$out/ocsp-$name-keyid.der"
done

# DVCS: requests and responses from dvcs.cnf, with outside DER as configuration sections, each signed
# as the eContent of id-ct-DVCSRequestData or id-ct-DVCSResponseData by a DVCS certificate.
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout dvcs.key -subj "/CN=protocol fixture dvcs" -days 3650 \
  -addext "extendedKeyUsage=critical,1.3.6.1.5.5.7.3.10" -out dvcs.pem
openssl cms -sign -in msg.txt -nodetach -signer dvcs.pem -inkey dvcs.key -outform DER -out signed.der
{
  cat "$here/dvcs.cnf"
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" "$out/ocsp-good-cert.der" cert
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" "$out/ocsp-good.der" ocsp
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" "$here/../x509/class-rsa-crl.der" crl
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" signed.der signers 1.0.4
} > dvcs-all.cnf
dvcs() { # name, top section, content type
  { echo "asn1 = $2"; cat dvcs-all.cnf; } > "$1.cnf"
  openssl asn1parse -genconf "$1.cnf" -noout -out "$1.der"
  openssl cms -sign -binary -nodetach -econtent_type "$3" -in "$1.der" -signer dvcs.pem -inkey dvcs.key \
    -outform DER -out "$out/$1.der"
}
dvcs dvcs-cpd SEQUENCE:cpd_request 1.2.840.113549.1.9.16.1.7
dvcs dvcs-vsd SEQUENCE:vsd_request 1.2.840.113549.1.9.16.1.7
dvcs dvcs-cpkc SEQUENCE:cpkc_request 1.2.840.113549.1.9.16.1.7
dvcs dvcs-certinfo SEQUENCE:certinfo_response 1.2.840.113549.1.9.16.1.8
dvcs dvcs-error IMPLICIT:0C,SEQUENCE:error_notice 1.2.840.113549.1.9.16.1.8

# PKCS#10: requests of `openssl req` with extensions, over RSA, P-256 and GOST R 34.10-2012 keys (the GOST
# parameter sets named by OID), and one whose attributes stand against DER order: its request info is
# made by `openssl asn1parse -genconf` (a SEQUENCE under the [0], which genconf does not sort as it sorts a
# SET) and signed by `openssl dgst`.
request() { # name, key options...
  name=$1; shift
  openssl req -new -nodes "$@" -keyout "$name.key" -subj "/CN=protocol fixture $name/O=Fixture" \
    -addext "subjectAltName=DNS:$name.example" -addext "keyUsage=critical,digitalSignature" -outform DER \
    -out "$out/$name.der"
}
request req-rsa -newkey rsa:2048
request req-p256 -newkey ec -pkeyopt ec_paramgen_curve:P-256
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1 -out gost256.key
openssl genpkey -engine gost -algorithm gost2012_512 -pkeyopt paramset:1.2.643.7.1.2.1.2.1 -out gost512.key
request req-gost256 -engine gost -key gost256.key -md_gost12_256
request req-gost512 -engine gost -key gost512.key -md_gost12_512
openssl pkey -in req-rsa.key -pubout -outform DER -out rsa-spki.der
{
  cat <<'CNF'
asn1 = SEQUENCE:info
[info]
version = INTEGER:0
subject = SEQUENCE:subject
key = SEQUENCE:spki_1
attributes = IMPLICIT:0C,SEQUENCE:attributes
[subject]
cn = SET:cn
[cn]
cn = SEQUENCE:cn_value
[cn_value]
type = OID:commonName
value = UTF8:protocol fixture attributes
[attributes]
unstructured = SEQUENCE:unstructured
challenge = SEQUENCE:challenge
[unstructured]
type = OID:unstructuredName
values = SET:unstructured_values
[unstructured_values]
value = UTF8:an unstructured name written first
[challenge]
type = OID:challengePassword
values = SET:challenge_values
[challenge_values]
value = UTF8:pw
CNF
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" rsa-spki.der spki
} > info.cnf
openssl asn1parse -genconf info.cnf -noout -out info.der
openssl dgst -sha256 -sign req-rsa.key -out info.sig info.der
{
  printf 'asn1 = SEQUENCE:request\n[request]\ninfo = SEQUENCE:info_1\nalg = SEQUENCE:alg\n'
  printf 'signature = FORMAT:HEX,BITSTRING:%s\n' "$(od -An -v -tx1 info.sig | tr -d ' \n')"
  printf '[alg]\nalgorithm = OID:sha256WithRSAEncryption\nparameters = NULL\n'
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" info.der info
} > request.cnf
openssl asn1parse -genconf request.cnf -noout -out "$out/req-attributes.der"
openssl req -verify -inform DER -in "$out/req-attributes.der" -noout 2>&1 | grep -q "verify OK"

# CMP requests of `openssl cmp` against its mock server, the certificate request messages of each
# taken by the tests inside its body: an initialisation request protected by a password-based MAC with
# validity, alternative names and policies, one protected by a signature, certification requests
# with an RA-verified proof and with none, a key update, and a PKCS#10 request.
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout cmpca.key -subj "/CN=cmp fixture ca" -days 3650 -out cmpca.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out client.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out client2.key
openssl req -new -key client.key -subj "/CN=cmp fixture client" -out client.csr
openssl req -new -key client2.key -subj "/CN=cmp fixture client" -out client2.csr
openssl x509 -req -in client.csr -CA cmpca.pem -CAkey cmpca.key -set_serial 4660 -days 3650 -out client.pem
openssl x509 -req -in client2.csr -CA cmpca.pem -CAkey cmpca.key -set_serial 4661 -days 3650 -out client2.pem
printf '[policies]\ncertificatePolicies = 1.2.3.4\n' > cmp.cnf
cmpreq() { # name, the certificate the mock server enrols, options... (it answers as the client protects)
  name=$1 issued=$2; shift 2
  case "$*" in
    *-secret*) server="-srv_secret pass:fixture-secret" ;;
    *) server="-srv_cert cmpca.pem -srv_key cmpca.key -srv_trusted cmpca.pem" ;;
  esac
  # shellcheck disable=SC2086
  openssl cmp -config cmp.cnf -use_mock_srv -srv_ref fixture-srv $server -rsp_cert "$issued" \
    -recipient "/CN=cmp fixture ca" -subject "/CN=cmp fixture client" -disable_confirm \
    -reqout "$out/$name.der" -certout "$name.pem" "$@"
}
pbm="-secret pass:fixture-secret -ref fixture"
sig="-cert client.pem -key client.key -srvcert cmpca.pem"
cmpreq cmp-ir-pbm client.pem -cmd ir $pbm -newkey client.key -popo 1 -days 30 -sans fixture.example -policies policies
cmpreq cmp-ir-sig client2.pem -cmd ir $sig -newkey client2.key -popo 1
cmpreq cmp-cr-raverified client.pem -cmd cr $pbm -newkey client.key -popo 0 -accept_raverified
# the mock server refuses a request without a proof; the request is what is kept
cmpreq cmp-cr-nopopo client.pem -cmd cr $pbm -newkey client.key -popo -1 || test -s "$out/cmp-cr-nopopo.der"
cmpreq cmp-kur client.pem -cmd kur -cert client2.pem -key client2.key -srvcert cmpca.pem -oldcert client.pem -newkey client.key
cmpreq cmp-p10cr client.pem -cmd p10cr $pbm -csr client.csr

# The CMP transcripts of the message frame, in their own folder.
mkdir -p "$out/cmp"
sh "$here/cmp/make-cmp-transcripts.sh" "$out/cmp"

# OCSP requests of `openssl ocsp` and messages signed with S/MIME capabilities, in their own folder.
mkdir -p "$out/ocsp-smime"
sh "$here/ocsp-smime/make-ocsp-smime-fixtures.sh" "$out/ocsp-smime"
