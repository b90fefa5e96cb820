#!/bin/sh
# Makes the certificate hierarchies of the chain tests with OpenSSL (the GOST engine for the GOST ones):
# every certificate is issued by "openssl ca" with fixed dates, so the files never age when they are judged
# at 2026-06-01 (the tests' pTime, "openssl verify -attime 1780272000"). Writes DER files into the folder of
# this script; the keys stay in a temporary folder. "make-chain-fixtures.sh policy" writes only the policy
# set into policy/: TLS server chains with their servers' keys, private-key-usage periods and CRLs;
# "make-chain-fixtures.sh forgeries" only the forgery set into forgeries/.
set -eu
set_name=${1:-chains}
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > gost.cnf <<'CNF'
openssl_conf = conf
[conf]
engines = engines
[engines]
gost = gost
[gost]
default_algorithms = ALL
CNF

cat > ext.cnf <<'CNF'
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
certificatePolicies = 2.5.29.32.0
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
[ca_plain]
basicConstraints = critical,CA:true
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_pathlen0]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
[ca_nobc]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
[ca_nocertsign]
basicConstraints = critical,CA:true
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
[ca_explicit]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
policyConstraints = requireExplicitPolicy:0
[ee]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
subjectAltName = DNS:www.example.test
[ee_nopolicy]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:www.example.test
[ee_aia]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:http://ca.example.test/ca.der
[ca_nc]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
nameConstraints = critical,permitted;DNS:example.test,permitted;email:.example.test,permitted;dirName:nc_dir,excluded;DNS:bad.example.test
[nc_dir]
O = Zentaro Tests
[ee_nc_dns_other]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:www.other.test
[ee_nc_dns_bad]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:bad.example.test
[ee_nc_email]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:www.example.test,email:someone@other.test
[ee_nc_plain]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ee_selfaki]
basicConstraints = critical,CA:true
subjectKeyIdentifier = 0102030405
2.5.29.35 = DER:30:07:80:05:01:02:03:04:05
[ee_critical]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
1.2.643.100.113.99 = critical,DER:05:00
[tls_ee]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tls.example.test,IP:127.0.0.1
[tls_ee_clientonly]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tls.example.test,IP:127.0.0.1
[pkup_ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# privateKeyUsagePeriod 2025-01-01 to 2026-01-01
2.5.29.16 = DER:30:22:80:0F:32:30:32:35:30:31:30:31:30:30:30:30:30:30:5A:81:0F:32:30:32:36:30:31:30:31:30:30:30:30:30:30:5A
[pkup_ee]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# privateKeyUsagePeriod 2027-01-01 to 2028-01-01
2.5.29.16 = DER:30:22:80:0F:32:30:32:37:30:31:30:31:30:30:30:30:30:30:5A:81:0F:32:30:32:38:30:31:30:31:30:30:30:30:30:30:5A
[pkup_ee_bad]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
2.5.29.16 = DER:30:03:02:01:01
CNF

cat > ca.cnf <<'CNF'
[ca]
default_ca = issuer
[issuer]
database = index.txt
new_certs_dir = .
serial = serial
default_md = default
policy = anything
unique_subject = no
email_in_dn = yes
[anything]
countryName = optional
organizationName = optional
commonName = supplied
emailAddress = optional
CNF

valid_from=20250101000000Z
valid_to=20450101000000Z

# key <name> <algorithm>: rsa, gost256 or gost512.
key() {
    case $2 in
        rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null ;;
        gost256) OPENSSL_CONF=gost.cnf openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key" ;;
        gost512) OPENSSL_CONF=gost.cnf openssl genpkey -algorithm gost2012_512 -pkeyopt paramset:A -out "$1.key" ;;
    esac
}

# issue <name> <key> <subject> <issuer name or "self"> <extensions> [start end]: <name>.pem and <name>.der.
issue() {
    name=$1 keyname=$2 subject=$3 issuer=$4 section=$5 start=${6:-$valid_from} end=${7:-$valid_to}
    : > index.txt
    [ -f serial ] || echo 1000 > serial
    OPENSSL_CONF=gost.cnf openssl req -new -utf8 -key "$keyname.key" -subj "$subject" -out "$name.csr"
    if [ "$issuer" = self ]; then
        OPENSSL_CONF=gost.cnf openssl ca -batch -utf8 -config ca.cnf -selfsign -keyfile "$keyname.key" -in "$name.csr" \
            -out "$name.pem" -startdate "$start" -enddate "$end" -extfile ext.cnf -extensions "$section" -notext \
            2>/dev/null
    else
        OPENSSL_CONF=gost.cnf openssl ca -batch -utf8 -config ca.cnf -keyfile "$issuer.issuerkey" -cert "$issuer.pem" \
            -in "$name.csr" -out "$name.pem" -startdate "$start" -enddate "$end" -extfile ext.cnf -extensions "$section" \
            -notext 2>/dev/null
    fi
    ln -sf "$keyname.key" "$name.issuerkey"
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

# A copy with one byte of the signature flipped (the last byte of the encoding).
flip() {
    python3 - "$1.der" "$2.der" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[-1] ^= 0x01
open(sys.argv[2], 'wb').write(data)
PY
}


# The policy set: TLS server chains (GOST R 34.10-2012 256 and RSA) with the servers' keys, which tests serve
# with "openssl s_server" and "gnutls-serv", and private-key-usage periods with CRLs issued at fixed times.
policy_set() {
    mkdir -p "$out/policy"
    for alg in gost256 rsa; do
        p=tls-$alg
        key "$p-root" "$alg"; key "$p-ca" "$alg"; key "$p-ee" "$alg"
        issue "$p-root" "$p-root" "/CN=TLS Test Root $alg/O=Zentaro Tests" self root
        issue "$p-ca" "$p-ca" "/CN=TLS Test CA $alg/O=Zentaro Tests" "$p-root" ca
        issue "$p-ee" "$p-ee" "/CN=tls.example.test/O=Zentaro Tests" "$p-ca" tls_ee
        issue "$p-ee-expired" "$p-ee" "/CN=tls.example.test/O=Zentaro Tests" "$p-ca" tls_ee 20200101000000Z \
            20210101000000Z
        issue "$p-ee-clientonly" "$p-ee" "/CN=tls.example.test/O=Zentaro Tests" "$p-ca" tls_ee_clientonly
        for f in "$p-root" "$p-ca" "$p-ee" "$p-ee-expired" "$p-ee-clientonly"; do cp "$f.der" "$f.pem" "$out/policy/"; done
        cp "$p-ee.key" "$out/policy/"
    done
    # A CA whose key may sign only in 2025, an end certificate it issued later, and one whose period does not decode.
    key pkup-ca rsa; key pkup-ee rsa
    issue pkup-root pkup-ca "/CN=PKUP Test CA/O=Zentaro Tests" self pkup_ca
    issue pkup-ee pkup-ee "/CN=pkup.example.test/O=Zentaro Tests" pkup-root pkup_ee 20270101000000Z 20450101000000Z
    issue pkup-ee-bad pkup-ee "/CN=pkup.example.test/O=Zentaro Tests" pkup-root pkup_ee_bad
    # CRLs of that CA issued inside (2025-06-01) and outside (2027-06-01) its period.
    printf '[crl_aki]\nauthorityKeyIdentifier = keyid\n' >> ca.cnf
    for at in 20250601000000Z 20270601000000Z; do
        : > index.txt
        openssl ca -batch -config ca.cnf -gencrl -keyfile pkup-ca.key -cert pkup-root.pem -crl_lastupdate "$at" \
            -crl_nextupdate 20450101000000Z -crlexts crl_aki -out "pkup-crl-$at.pem" 2>/dev/null
        openssl crl -in "pkup-crl-$at.pem" -outform DER -out "$out/policy/pkup-crl-${at%%0000Z}.der"
    done
    for f in pkup-root pkup-ee pkup-ee-bad; do cp "$f.der" "$out/policy/"; done
}
# The forgery set (GOST R 34.10-2012 256): paths that must be refused however revocation is checked, each with
# one fault of its own, and the CRLs of every CA. The server keys stay beside them for the TLS tests.
forgeries_set() {
    mkdir -p "$out/forgeries"
    cat >> ext.cnf <<'EXT'
[f_ca_email]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[f_ca_client]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[f_ca_excluded]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
nameConstraints = critical,excluded;DNS:tls.example.test
[f_ca_permitted]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
nameConstraints = critical,permitted;DNS:example.test
[f_ee]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tls.example.test,IP:127.0.0.1
[f_ee_noeku]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tls.example.test,IP:127.0.0.1
[f_ee_uri]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = URI:evil.test
[f_ee_nosan]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
    grep -q '^\[crl_aki\]' ca.cnf || printf '[crl_aki]\nauthorityKeyIdentifier = keyid\n' >> ca.cnf
    for k in root ca sub ee leaf; do key "f-$k" gost256; done
    issue f-root f-root "/CN=Forgery Test Root/O=Zentaro Tests" self root
    issue f-ca f-ca "/CN=Forgery Test CA/O=Zentaro Tests" f-root ca
    # An ordinary server certificate, and a certificate its key issued as if it were a CA.
    issue f-ee f-ee "/CN=tls.example.test/O=Zentaro Tests" f-ca f_ee
    issue f-forged-by-ee f-leaf "/CN=tls.example.test/O=Forged" f-ee f_ee
    issue f-sub-nobc f-sub "/CN=Forgery Sub-CA without constraints/O=Zentaro Tests" f-ca ca_nobc
    issue f-ee-under-nobc f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-sub-nobc f_ee
    issue f-sub-nocertsign f-sub "/CN=Forgery Sub-CA without certificate signing/O=Zentaro Tests" f-ca ca_nocertsign
    issue f-ee-under-nocertsign f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-sub-nocertsign f_ee
    issue f-ca-pathlen0 f-ca "/CN=Forgery Test CA path length 0/O=Zentaro Tests" f-root ca_pathlen0
    issue f-sub-under-pathlen0 f-sub "/CN=Forgery Sub-CA below path length 0/O=Zentaro Tests" f-ca-pathlen0 ca
    issue f-ee-past-pathlen f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-sub-under-pathlen0 f_ee
    issue f-ca-excluded f-sub "/CN=Forgery CA excluding the host/O=Zentaro Tests" f-root f_ca_excluded
    issue f-ee-excluded f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca-excluded f_ee
    issue f-ee-critical f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca ee_critical
    issue f-ee-clientonly f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca tls_ee_clientonly
    # CAs limited to other usages than server authentication, over server certificates with and without an EKU.
    issue f-ca-email f-sub "/CN=Forgery CA for e-mail/O=Zentaro Tests" f-root f_ca_email
    issue f-ee-under-email f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca-email f_ee
    issue f-ee-noeku-under-email f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca-email f_ee_noeku
    issue f-ca-client f-sub "/CN=Forgery CA for clients/O=Zentaro Tests" f-root f_ca_client
    issue f-ee-under-client f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca-client f_ee
    # A CA permitted only names below example.test, over names of other kinds outside it.
    issue f-ca-permitted f-sub "/CN=Forgery CA for example.test/O=Zentaro Tests" f-root f_ca_permitted
    issue f-ee-permitted f-leaf "/CN=tls.example.test/O=Zentaro Tests" f-ca-permitted f_ee
    issue f-ee-uri f-leaf "/CN=Forgery URI/O=Zentaro Tests" f-ca-permitted f_ee_uri
    # The common name as a BMPString: the request is made with that string type and issued as it is.
    printf '[req]\ndistinguished_name = dn\nstring_mask = MASK:0x800\nprompt = no\n[dn]\nCN = evil.test\n' > bmp.cnf
    OPENSSL_CONF=gost.cnf openssl req -new -key f-leaf.key -config bmp.cnf -out f-ee-bmp-cn.csr
    : > index.txt
    OPENSSL_CONF=gost.cnf openssl ca -batch -config ca.cnf -keyfile f-ca-permitted.issuerkey -cert f-ca-permitted.pem \
        -in f-ee-bmp-cn.csr -out f-ee-bmp-cn.pem -startdate "$valid_from" -enddate "$valid_to" -extfile ext.cnf \
        -extensions f_ee_nosan -notext 2>/dev/null
    openssl x509 -in f-ee-bmp-cn.pem -outform DER -out f-ee-bmp-cn.der
    openssl asn1parse -inform DER -in f-ee-bmp-cn.der | grep -q BMPSTRING || { echo "the common name is not a BMPString"; exit 1; }
    # An empty CRL of every issuer, current from 2025 to 2045.
    for issuer in f-root f-ca f-ee f-sub-nobc f-sub-nocertsign f-ca-pathlen0 f-sub-under-pathlen0 f-ca-excluded \
        f-ca-email f-ca-client f-ca-permitted; do
        : > index.txt
        OPENSSL_CONF=gost.cnf openssl ca -batch -config ca.cnf -gencrl -keyfile "$issuer.issuerkey" -cert "$issuer.pem" \
            -crl_lastupdate "$valid_from" -crl_nextupdate "$valid_to" -crlexts crl_aki -out "$issuer.crl.pem" 2>/dev/null
        openssl crl -in "$issuer.crl.pem" -outform DER -out "$out/forgeries/$issuer.crl"
    done
    for f in f-*.pem; do
        case $f in *.crl.pem) ;; *) cp "${f%.pem}.der" "$f" "$out/forgeries/" ;; esac
    done
    cp f-ee.key f-leaf.key "$out/forgeries/"
}

if [ "$set_name" = policy ]; then
    policy_set
    exit 0
fi
if [ "$set_name" = forgeries ]; then
    forgeries_set
    exit 0
fi

# One hierarchy per algorithm: root, CA, end certificate, and the faulty variants.
for alg in rsa gost256 gost512; do
    p=$alg
    key "$p-root" "$alg"; key "$p-ca" "$alg"; key "$p-ee" "$alg"; key "$p-sub" "$alg"
    issue "$p-root" "$p-root" "/CN=Chain Test Root $alg/O=Zentaro Tests" self root
    issue "$p-ca" "$p-ca" "/CN=Chain Test CA $alg/O=Zentaro Tests" "$p-root" ca
    issue "$p-ee" "$p-ee" "/CN=www.example.test/O=Zentaro Tests" "$p-ca" ee
done

p=rsa
issue rsa-ca-expired rsa-ca "/CN=Chain Test CA rsa/O=Zentaro Tests" rsa-root ca 20200101000000Z 20240101000000Z
issue rsa-ee-under-expired rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca-expired ee
issue rsa-ee-future rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca ee 20300101000000Z 20400101000000Z
flip rsa-ee rsa-ee-badsig
flip rsa-ca rsa-ca-badsig
issue rsa-ca-nobc rsa-sub "/CN=Chain Test CA no constraints/O=Zentaro Tests" rsa-root ca_nobc
issue rsa-ee-under-nobc rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca-nobc ee
issue rsa-ca-pathlen0 rsa-ca "/CN=Chain Test CA rsa/O=Zentaro Tests" rsa-root ca_pathlen0
key rsa-sub2 rsa
issue rsa-subca rsa-sub2 "/CN=Chain Test Sub-CA/O=Zentaro Tests" rsa-ca-pathlen0 ca
issue rsa-ee-under-subca rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-subca ee
issue rsa-ca-nocertsign rsa-sub "/CN=Chain Test CA no certificate signing/O=Zentaro Tests" rsa-root ca_nocertsign
issue rsa-ee-under-nocertsign rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca-nocertsign ee
issue rsa-ca-explicit rsa-sub "/CN=Chain Test CA explicit policy/O=Zentaro Tests" rsa-root ca_explicit
issue rsa-ee-explicit-policy rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca-explicit ee
issue rsa-ee-explicit-nopolicy rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca-explicit ee_nopolicy
issue rsa-ee-critical rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca ee_critical
issue aia-ee rsa-ee "/CN=www.example.test/O=Zentaro Tests" rsa-ca ee_aia
issue rsa-ee-cyrillic rsa-ee "/CN=Тест/O=Zentaro Tests" rsa-ca ee

# A CA constrained to example.test names (with bad.example.test excluded), e-mail below example.test and the
# directory subtree O=Zentaro Tests, and end certificates inside and outside those subtrees.
issue nc-ca rsa-sub "/CN=Chain Test Constrained CA/O=Zentaro Tests" rsa-root ca_nc
issue nc-ee-ok rsa-ee "/CN=www.example.test/O=Zentaro Tests" nc-ca ee
issue nc-ee-dns-other rsa-ee "/CN=www.example.test/O=Zentaro Tests" nc-ca ee_nc_dns_other
issue nc-ee-dns-bad rsa-ee "/CN=www.example.test/O=Zentaro Tests" nc-ca ee_nc_dns_bad
issue nc-ee-email-other rsa-ee "/CN=www.example.test/O=Zentaro Tests" nc-ca ee_nc_email
issue nc-ee-dn-other rsa-ee "/CN=www.example.test/O=Other Tests" nc-ca ee_nc_plain
issue nc-ee-cn-only rsa-ee "/CN=www.other.test/O=Zentaro Tests" nc-ca ee_nc_plain
# A certificate whose authority key identifier names its own subject key identifier.
issue selfaki rsa-sub2 "/CN=Self Named/O=Zentaro Tests" rsa-ca ee_selfaki

# A second root that cross-certifies the CA's key: the CA then has two paths to two trusted roots.
key rsa-root2 rsa
issue rsa-root2 rsa-root2 "/CN=Chain Test Second Root/O=Zentaro Tests" self root
issue rsa-ca-by-root2 rsa-ca "/CN=Chain Test CA rsa/O=Zentaro Tests" rsa-root2 ca

# Two CAs that certify each other and no root. Each is first its own issuer ("seed") so that
# "openssl ca" can sign with its key under its name.
# seed <name> <key> <subject>: a self-signed stand-in whose key and name issue under that name.
seed() {
    openssl req -new -x509 -key "$2.key" -subj "$3" -days 1 -out "$1.pem" 2>/dev/null
    ln -sf "$2.key" "$1.issuerkey"
}
key loop-a rsa; key loop-b rsa
seed loop-a-seed loop-a "/CN=Loop A/O=Zentaro Tests"
seed loop-b-seed loop-b "/CN=Loop B/O=Zentaro Tests"
issue loop-a-by-b loop-a "/CN=Loop A/O=Zentaro Tests" loop-b-seed ca_plain
issue loop-b-by-a loop-b "/CN=Loop B/O=Zentaro Tests" loop-a-seed ca_plain
issue loop-ee rsa-ee "/CN=Loop End/O=Zentaro Tests" loop-a-seed ee_nopolicy

# Twelve CAs, each certified by each of the others, and no root.
mkdir -p "$out/mesh"
i=0
while [ $i -lt 12 ]; do key "mesh-$i" rsa; seed "mesh-$i" "mesh-$i" "/CN=Mesh $i/O=Zentaro Tests"; i=$((i + 1)); done
i=0
while [ $i -lt 12 ]; do
    j=0
    while [ $j -lt 12 ]; do
        if [ $i -ne $j ]; then
            issue "mesh-$i-by-$j" "mesh-$i" "/CN=Mesh $i/O=Zentaro Tests" "mesh-$j" ca_plain
            cp "mesh-$i-by-$j.der" "$out/mesh/"
        fi
        j=$((j + 1))
    done
    i=$((i + 1))
done
issue mesh-ee rsa-ee "/CN=Mesh End/O=Zentaro Tests" mesh-0 ee_nopolicy
cp mesh-ee.der "$out/mesh/"

# A linear chain of 40 certificates under a trusted root.
mkdir -p "$out/linear"
key linear-00 rsa
issue linear-00 linear-00 "/CN=Linear 00/O=Zentaro Tests" self root
k=1
prev=linear-00
while [ $k -lt 40 ]; do
    n=$(printf '%02d' $k)
    key "linear-$n" rsa
    issue "linear-$n" "linear-$n" "/CN=Linear $n/O=Zentaro Tests" "$prev" ca_plain
    prev="linear-$n"
    k=$((k + 1))
done
cp linear-*.der "$out/linear/"

# CRLs of the RSA CA with fixed dates: the end certificate revoked on 2026-01-01 for keyCompromise and the
# not-yet-valid one without a reason; a second, empty CRL issued at the same moment.
crl() {
    printf '%s' "$2" > index.txt
    openssl ca -batch -config ca.cnf -gencrl -keyfile rsa-ca.key -cert rsa-ca.pem -crl_lastupdate 20260101000000Z \
        -crl_nextupdate 20270101000000Z -out "$1.pem" 2>/dev/null
    openssl crl -in "$1.pem" -outform DER -out "$1.der"
}
serial() { openssl x509 -in "$1.pem" -noout -serial | cut -d= -f2; }
tab=$(printf '\t')
crl rsa-ca-crl "R${tab}450101000000Z${tab}260101000000Z,keyCompromise${tab}$(serial rsa-ee)${tab}unknown${tab}/CN=www.example.test
R${tab}400101000000Z${tab}260101000000Z${tab}$(serial rsa-ee-future)${tab}unknown${tab}/CN=www.example.test
"
crl rsa-ca-crl-empty ""
# The same CRL with the reasonCode cut short (its ENUMERATED claims two bytes and has one).
python3 - rsa-ca-crl.der rsa-ca-crl-cut.der <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.find(bytes.fromhex('0603551d1504030a0101'))
data[at + 8] = 0x02
open(sys.argv[2], 'wb').write(data)
PY

for f in aia-ee.der nc-*.der selfaki.der rsa-*.der gost256-*.der gost512-*.der loop-a-by-b.der loop-b-by-a.der loop-ee.der; do cp "$f" "$out/"; done
