#!/bin/sh
# Makes the CMP transcripts of the message-frame tests with OpenSSL 3's `openssl cmp` against its mock
# server: each exchange's requests (-reqout) and answers (-rspout) in the order they went, one file per
# message. Password-based MAC protection unless named otherwise. Throwaway keys; run once, the files are
# committed (the CA and the client's key are kept for the tests that enrol against a responder of their own).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -new -nodes -newkey rsa:2048 -keyout cmpca.key -subj "/CN=cmp transcript ca" -days 3650 \
  -out cmpca.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out client.key
openssl req -new -key client.key -subj "/CN=cmp transcript client" -out client.csr
openssl x509 -req -in client.csr -CA cmpca.pem -CAkey cmpca.key -set_serial 4660 -days 3650 -out client.pem
openssl x509 -in client.pem -outform DER -out "$out/client-cert.der"
cp client.key "$out/client.key"

exchange() { # name, requests, answers, then options of the mock server, --, options of the client
  name=$1 reqs=$2 rsps=$3; shift 3
  srv=""
  while [ "$1" != "--" ]; do srv="$srv $1"; shift; done
  shift
  req="" rsp=""
  for r in $reqs; do req="$req${req:+,}$out/$name-$r.der"; done
  for r in $rsps; do rsp="$rsp${rsp:+,}$out/$name-$r.der"; done
  # shellcheck disable=SC2086
  openssl cmp -use_mock_srv -srv_ref transcript-srv $srv -rsp_cert client.pem \
    -recipient "/CN=cmp transcript ca" -subject "/CN=cmp transcript client" -reqout "$req" -rspout "$rsp" \
    -certout "$name.pem" "$@"
}
pbm_srv="-srv_secret pass:transcript-secret"
pbm="-secret pass:transcript-secret -ref transcript"
sig_srv="-srv_cert cmpca.pem -srv_key cmpca.key -srv_trusted cmpca.pem"
sig="-cert client.pem -key client.key -srvcert cmpca.pem -extracerts cmpca.pem"

# an initialisation with its confirmation (certConf, which the frame of the first version does not know)
exchange ir "ir certconf" "ip pkiconf" $pbm_srv -- -cmd ir $pbm -newkey client.key
# signature protection both ways, with extra certificates
exchange cr "cr" "cp" $sig_srv -rsp_extracerts cmpca.pem -- -cmd cr $sig -newkey client.key -disable_confirm
exchange kur "kur" "kup" $pbm_srv -- -cmd kur $pbm -oldcert client.pem -newkey client.key -disable_confirm
exchange p10cr "p10cr" "cp" $pbm_srv -- -cmd p10cr $pbm -csr client.csr -disable_confirm
exchange rr "rr" "rp" $pbm_srv -- -cmd rr $pbm -oldcert client.pem -revreason 1
exchange genm "genm" "genp" $pbm_srv -- -cmd genm $pbm -infotype signKeyPairTypes
# implicit confirmation asked and granted: implicitConfirm in the general information of both
exchange implicit "ir" "ip" $pbm_srv -grant_implicitconf -- -cmd ir $pbm -newkey client.key -implicit_confirm
# one poll before the certificate: a waiting ip, then a pollReq (which the first version does not know)
# answered by the ip with the certificate
exchange poll "ir pollreq" "ip-waiting ip" $pbm_srv -poll_count 1 -check_after 0 -- \
  -cmd ir $pbm -newkey client.key -disable_confirm
# an error body, and a refusal in the ip: rejection, bad proof of possession and a text
exchange error "ir" "error" $pbm_srv -send_error -- -cmd ir $pbm -newkey client.key -disable_confirm ||
  test -s "$out/error-error.der"
exchange rejected "ir" "ip" $pbm_srv -pkistatus 2 -failure 9 -statusstring transcript-refusal -- \
  -cmd ir $pbm -newkey client.key -disable_confirm || test -s "$out/rejected-ip.der"

# A basic OCSP response whose one response extension, the instant-revocation indicator
# (1.2.643.2.2.47.3), carries the rp message above, made by `openssl asn1parse -genconf` (the message
# goes in as the hex of the extension's OCTET STRING; the signature is a placeholder, which no codec checks).
rp=$(od -An -v -tx1 "$out/rr-rp.der" | tr -d ' \n')
cat > ocsp.cnf <<CONF
asn1 = SEQUENCE:basic
[basic]
tbs = SEQUENCE:tbs
alg = SEQUENCE:rsa
signature = FORMAT:HEX,BITSTRING:00
[tbs]
responder = EXPLICIT:2,OCTETSTRING:responder
producedAt = GENTIME:20300101000000Z
responses = SEQUENCE:responses
extensions = EXPLICIT:1,SEQUENCE:extensions
[responses]
single = SEQUENCE:single
[single]
certID = SEQUENCE:certid
good = IMPLICIT:0,NULL
thisUpdate = GENTIME:20300101000000Z
[certid]
alg = SEQUENCE:sha1
issuerNameHash = FORMAT:HEX,OCTETSTRING:0000000000000000000000000000000000000000
issuerKeyHash = FORMAT:HEX,OCTETSTRING:0000000000000000000000000000000000000000
serial = INTEGER:4660
[sha1]
algorithm = OID:sha1
parameters = NULL
[rsa]
algorithm = OID:sha256WithRSAEncryption
parameters = NULL
[extensions]
indicator = SEQUENCE:indicator
[indicator]
extnID = OID:1.2.643.2.2.47.3
extnValue = FORMAT:HEX,OCTETSTRING:$rp
CONF
openssl asn1parse -genconf ocsp.cnf -noout -out "$out/ocsp-instant-revocation.der"
