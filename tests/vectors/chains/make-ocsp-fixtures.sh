#!/bin/sh
# Makes, at test time, the certificates of the OCSP signing checks and an index for "openssl ocsp -index":
# "make-ocsp-fixtures.sh <folder>". In the folder, as DER and PEM (keys as .key):
#   ca (a CA), other-ca (another CA), by ca: responder (OCSP signing usage and the no-check extension), plain (an
#   end entity without that usage), good, revoked (keyCompromise in index.txt), unknown (not in index.txt),
#   tsa (critical extended key usage: time stamping alone) and tsa-two (time stamping and client
#   authentication); by other-ca: other; impostor-ca (the subject name of ca, a key of its own) and by it
#   impostor-responder (OCSP signing usage).
# "make-ocsp-fixtures.sh <folder> chains", run after it on the same folder, adds what only the whole-chain tests
# use: by ca, checked-responder (OCSP signing usage without no-check); crl-none.der, a CRL of ca listing nothing,
# and crl-checked.der, one listing checked-responder (keyCompromise); when OpenSSL's GOST engine loads,
# GOST R 34.10-2012 (256, parameter set 1.2.643.7.1.2.1.1.1) keys: gost-ca, and by it gost-responder (as
# responder) and gost-good (in gost-index.txt as valid).
# ids.txt: one line per certificate id made by "openssl ocsp -issuer -cert -reqout" and read back with
# python3-cryptography: <certificate> <hash OID> <issuer name hash> <issuer key hash> <serial content octets>, hex;
# for good, other and responder with SHA-1 and SHA-256, and for good with GOST R 34.11-2012 (256) when OpenSSL's
# GOST engine loads. req-good.der, req-revoked.der and req-unknown.der are requests (SHA-1, no nonce) to post.
# Certificates are valid for 20 years from their making.
set -eu
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$out"

cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
[responder]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
noCheck = ignored
[checked-responder]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
[ee]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
[tsa]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[tsa-two]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping,clientAuth
CNF

# name, issuer (empty: self-signed), extension section, serial, subject common name (default: "ocsp <name>");
# the key's algorithm options are in $keyopts.
keyopts="-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
make() {
    # shellcheck disable=SC2086
    openssl genpkey $keyopts -out "$1.key" 2>/dev/null
    openssl req -new -key "$1.key" -subj "/CN=${5:-ocsp $1}" -config ext.cnf -out "$1.csr"
    if [ -z "$2" ]; then
        openssl x509 -req -in "$1.csr" -signkey "$1.key" -extfile ext.cnf -extensions "$3" -set_serial "$4" \
            -days 7300 -out "$1.pem" 2>/dev/null
    else
        openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -extfile ext.cnf -extensions "$3" \
            -set_serial "$4" -days 7300 -out "$1.pem" 2>/dev/null
    fi
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    rm -f "$1.csr"
}
if [ "${2:-}" = chains ]; then
    make checked-responder ca checked-responder 0x80AA03
    # The CA's CRLs: one listing nothing, one listing checked-responder.
    crl() {  # output, index lines
        mkdir -p crldb && printf '%b' "$2" > crldb/index.txt
        printf '[ca]\ndefault_ca = d\n[d]\ndatabase = crldb/index.txt\ndefault_md = sha256\ndefault_crl_days = 30\n' \
            > crldb/ca.cnf
        OPENSSL_CONF= openssl ca -gencrl -config crldb/ca.cnf -keyfile ca.key -cert ca.pem -out crldb/crl.pem 2>/dev/null
        openssl crl -in crldb/crl.pem -outform DER -out "$1"
        rm -rf crldb
    }
    crl crl-none.der ""
    crl crl-checked.der "R\t450101000000Z\t250601000000Z,keyCompromise\t$(openssl x509 -in checked-responder.pem -noout \
        -serial | cut -d= -f2)\tunknown\t/CN=ocsp checked-responder\n"

    gost() {  # gost.cnf is the base run's
        export OPENSSL_CONF="$out/gost.cnf"
        keyopts="-algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1"
        make gost-ca "" ca 0x21 &&
            make gost-responder gost-ca responder 0x22 &&
            make gost-good gost-ca ee 0x23 &&
            printf 'V\t450101000000Z\t\t23\tunknown\t/CN=ocsp gost-good\n' > gost-index.txt
    }
    (gost) || rm -f gost-*
    exit 0
fi

make ca "" ca 0x01
make other-ca "" ca 0x02
make responder ca responder 0x80AA01
make plain ca ee 0x11
make good ca ee 0x80AA01F0
make revoked ca ee 0x13
make unknown ca ee 0x14
make tsa ca tsa 0x15
make tsa-two ca tsa-two 0x16
make other other-ca ee 0x80AA01
make impostor-ca "" ca 0x03 "ocsp ca"
make impostor-responder impostor-ca responder 0x80AA02

: > index.txt
for n in responder plain good revoked; do
    serial=$(openssl x509 -in "$n.pem" -noout -serial | cut -d= -f2)
    if [ "$n" = revoked ]; then
        printf 'R\t450101000000Z\t250601000000Z,keyCompromise\t%s\tunknown\t/CN=ocsp %s\n' "$serial" "$n" >> index.txt
    else
        printf 'V\t450101000000Z\t\t%s\tunknown\t/CN=ocsp %s\n' "$serial" "$n" >> index.txt
    fi
done

for n in good revoked unknown; do
    openssl ocsp -issuer ca.pem -cert "$n.pem" -no_nonce -reqout "req-$n.der" >/dev/null 2>&1
done

# python3-cryptography reads every id in one run: starting it costs more than all the requests together.
ids() {  # certificate, issuer, digest option, OID
    openssl ocsp -issuer "$2.pem" "$3" -cert "$1.pem" -no_nonce -reqout "id-$1-$4.der" >/dev/null 2>&1 || return 1
    printf '%s %s\n' "$1" "$4" >> ids.pending
}
: > ids.pending
for n in good responder; do
    ids "$n" ca -sha1 1.3.14.3.2.26
    ids "$n" ca -sha256 2.16.840.1.101.3.4.2.1
done
ids other other-ca -sha1 1.3.14.3.2.26
ids other other-ca -sha256 2.16.840.1.101.3.4.2.1
printf 'openssl_conf = conf\n[conf]\nengines = engines\n[engines]\ngost = gost\n[gost]\ndefault_algorithms = ALL\n' \
    > gost.cnf
OPENSSL_CONF="$out/gost.cnf" ids good ca -md_gost12_256 1.2.643.7.1.1.2.2 || true
python3 - <<'PY' > ids.txt
from cryptography.x509 import ocsp
for line in open("ids.pending"):
    cert, oid = line.split()
    r = ocsp.load_der_ocsp_request(open(f"id-{cert}-{oid}.der", "rb").read())
    n = r.serial_number
    print(cert, oid, r.issuer_name_hash.hex(), r.issuer_key_hash.hex(),
          n.to_bytes(n.bit_length() // 8 + 1, "big").hex())
PY
rm -f ids.pending id-*.der
