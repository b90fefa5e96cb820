#!/bin/sh
# Makes, at test time, a hierarchy whose CRL distribution points and authority information access name a
# loopback server: "make-revocation-fixtures.sh <folder> <base URL> rsa|gost256 [large]". In the folder, as DER
# (and each also as PEM, with ".pem" added to a CRL's name and in place of a certificate's ".der"):
#   root.der, ca.der (distribution point <base>/root.crl, issuer at <base>/root.der), end certificates
#   ee-good, ee-revoked (keyCompromise), ee-serveronly (extended key usage serverAuth alone, listed nowhere), ee-hold (certificateHold on the base, removeFromCRL on the delta),
#   ee-delta (keyCompromise on the delta only), ee-fresh (listed nowhere), each with the distribution point
#   <base>/ca.crl and the issuer at <base>/ca.der, the last three with a freshest-CRL pointer to
#   <base>/delta.crl, ee-nodp without either and ee-two with <base>/a-first.crl before <base>/ca.crl; root.crl (empty), root-revoking.crl (the CA revoked), ca.crl (number 10), ca-stale.crl (2020-2021), ca-otherkey.crl (same name, another
#   key), ca-critical.crl (an unknown critical extension), delta.crl (number 11, base 10), delta-high.crl
#   (base 12), delta-low.crl (number 9), root-useronly.crl (onlyContainsUserCerts, revoking nothing),
#   reasons-a.crl and reasons-b.crl (empty, each limited to four of the eight reasons); signer.der (a CRL signer
#   under the CA's own name, issued by the CA, its distribution point <base>/ca.crl) with ca-delegated-0.crl and ca-delegated-1.crl (signed by it,
#   matching mode 0 and 1, the CA's entries); sub.der (a CA under the CA, its issuer at <base>/ca.der) with
#   ee-sub under it (its issuer at <base>/bundle.p7b) and bundle.p7b (sub and the CA, certificates-only
#   PKCS#7); ee.key, the end certificates' key; for rsa with "large" also ca-large.crl
#   (number 10, 100,000 entries: 99,999 serials nobody holds and ee-revoked's as the 99,990th), which takes
#   longer to sign than all the rest.
# The RSA keys are the fixed ones of revocation-keys/ beside this script: only the certificates and CRLs name
# the server, and a new 2048-bit key per run cost more than the certificates it signs.
# Every date is fixed: certificates 2025-2045, CRLs issued 2025-06-01 and next due 2045-01-01, so that
# "openssl verify -crl_check_all -use_deltas -attime 1780272000" judges them as the tests do.
set -eu
keys=$(cd "$(dirname "$0")" && pwd)/revocation-keys
out=$(mkdir -p "$1" && cd "$1" && pwd)
base=$2
alg=$3
large=${4:-}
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

cat > ext.cnf <<CNF
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/root.crl
authorityInfoAccess = caIssuers;URI:$base/root.der
[ee]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/ca.crl
authorityInfoAccess = caIssuers;URI:$base/ca.der
[sub]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:$base/ca.der
[ee_sub]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:$base/bundle.p7b
[crlsigner]
basicConstraints = CA:false
keyUsage = critical,cRLSign,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/ca.crl
[ee_server]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/ca.crl
authorityInfoAccess = caIssuers;URI:$base/ca.der
[ee_fresh]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/ca.crl
freshestCRL = URI:$base/delta.crl
authorityInfoAccess = caIssuers;URI:$base/ca.der
[ee_two]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/a-first.crl, URI:$base/ca.crl
[ee_nodp]
basicConstraints = CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[crl_base]
authorityKeyIdentifier = keyid
[crl_mode0]
authorityKeyIdentifier = keyid
1.2.643.2.2.49.1 = DER:0A:01:00
[crl_mode1]
authorityKeyIdentifier = keyid
1.2.643.2.2.49.1 = DER:0A:01:01
[crl_critical]
authorityKeyIdentifier = keyid
1.2.643.100.113.98 = critical,DER:05:00
[crl_delta]
authorityKeyIdentifier = keyid
2.5.29.27 = critical,DER:02:01:0A
[crl_delta_high]
authorityKeyIdentifier = keyid
2.5.29.27 = critical,DER:02:01:0C
[crl_useronly]
authorityKeyIdentifier = keyid
issuingDistributionPoint = critical,@idp_user
[idp_user]
onlyuser = TRUE
[crl_reasons_a]
authorityKeyIdentifier = keyid
issuingDistributionPoint = critical,@idp_reasons_a
[idp_reasons_a]
onlysomereasons = keyCompromise,CACompromise,affiliationChanged,superseded
[crl_reasons_b]
authorityKeyIdentifier = keyid
issuingDistributionPoint = critical,@idp_reasons_b
[idp_reasons_b]
onlysomereasons = cessationOfOperation,certificateHold,privilegeWithdrawn,AACompromise
CNF

cat > ca.cnf <<'CNF'
[ca]
default_ca = issuer
[issuer]
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = default
policy = anything
unique_subject = no
[anything]
commonName = supplied
organizationName = optional
CNF

# CRL extension sections are read from the CA's configuration.
cat ext.cnf >> ca.cnf

ossl() { OPENSSL_CONF=gost.cnf openssl "$@"; }
key() {
    case $alg in
        rsa) cp "$keys/$1.key" "$1.key" ;;
        gost256) ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key" ;;
    esac
}
echo 2000 > serial
: > index.txt
# issue <name> <subject CN> <issuer or self> <section>
issue() {
    ossl req -new -utf8 -key "$1.key" -subj "/CN=$2/O=Zentaro Revocation" -out "$1.csr"
    if [ "$3" = self ]; then
        ossl ca -batch -config ca.cnf -selfsign -keyfile "$1.key" -in "$1.csr" -out "$1.pem" \
            -startdate 20250101000000Z -enddate 20450101000000Z -extfile ext.cnf -extensions "$4" -notext 2>/dev/null
    else
        ossl ca -batch -config ca.cnf -keyfile "$3.key" -cert "$3.pem" -in "$1.csr" -out "$1.pem" \
            -startdate 20250101000000Z -enddate 20450101000000Z -extfile ext.cnf -extensions "$4" -notext 2>/dev/null
    fi
    openssl x509 -in "$1.pem" -outform DER -out "$out/$1.der"
    cp "$1.pem" "$out/$1.pem"
}
serial() { openssl x509 -in "$1.pem" -noout -serial | cut -d= -f2; }
tab=$(printf '\t')
entry() { printf 'R\t450101000000Z\t%s\t%s\tunknown\t/CN=%s\n' "$2" "$(serial "$1")" "$1"; }
# crl <issuer> <file> <number> <extensions> <from> <to> <entries>
crl() {
    printf '%s' "$7" > index.txt
    printf '%s\n' "$3" > crlnumber
    ossl ca -batch -config ca.cnf -gencrl -keyfile "$1.key" -cert "$1.pem" -crlexts "$4" -crl_lastupdate "$5" \
        -crl_nextupdate "$6" -out crl.pem 2>/dev/null
    openssl crl -in crl.pem -outform DER -out "$out/$2"
    cp crl.pem "$out/$2.pem"
}

key root; key ca; key other; key ee; key signer; key sub
cp ee.key "$out/ee.key"
for name in ee-good ee-revoked ee-hold ee-delta ee-fresh ee-nodp ee-two ee-sub ee-serveronly; do ln -sf ee.key "$name.key"; done
issue root "Revocation Root" self root
issue ca "Revocation CA" root ca
for name in ee-good ee-revoked; do issue "$name" "$name" ca ee; done
for name in ee-hold ee-delta ee-fresh; do issue "$name" "$name" ca ee_fresh; done
issue ee-nodp ee-nodp ca ee_nodp
issue ee-two ee-two ca ee_two
issue signer "Revocation CA" ca crlsigner
issue sub "Revocation Sub CA" ca sub
issue ee-sub ee-sub sub ee_sub
openssl crl2pkcs7 -nocrl -certfile sub.pem -certfile ca.pem -outform DER -out "$out/bundle.p7b"
issue ee-serveronly ee-serveronly ca ee_server
# The other key signs CRLs under the CA's name.
cp ca.pem other.pem
ossl x509 -in ca.pem -signkey other.key -out other.pem 2>/dev/null

now=20250601000000Z
due=20450101000000Z
revoked="$(entry ee-revoked 250301000000Z,keyCompromise)
$(entry ee-hold 250301000000Z,certificateHold)
"
crl root root.crl 01 crl_base "$now" "$due" ""
crl root root-useronly.crl 02 crl_useronly "$now" "$due" "$(entry ca 250301000000Z,keyCompromise)
"
crl root root-revoking.crl 03 crl_base "$now" "$due" "$(entry ca 250301000000Z,keyCompromise)
"
crl ca ca.crl 0A crl_base "$now" "$due" "$revoked"
crl ca ca-stale.crl 05 crl_base 20200101000000Z 20210101000000Z "$revoked"
crl ca ca-critical.crl 0A crl_critical "$now" "$due" "$revoked"
crl other ca-otherkey.crl 0A crl_base "$now" "$due" "$revoked"
delta="$(entry ee-hold 250401000000Z,removeFromCRL)
$(entry ee-delta 250401000000Z,keyCompromise)
"
crl signer ca-delegated-0.crl 0A crl_mode0 "$now" "$due" "$revoked"
crl signer ca-delegated-1.crl 0A crl_mode1 "$now" "$due" "$revoked"
crl ca reasons-a.crl 0A crl_reasons_a "$now" "$due" ""
crl ca reasons-b.crl 0A crl_reasons_b "$now" "$due" ""
crl ca delta.crl 0B crl_delta "$now" "$due" "$delta"
crl ca delta-high.crl 0D crl_delta_high "$now" "$due" "$delta"
crl ca delta-low.crl 09 crl_delta "$now" "$due" "$delta"
if [ "$alg" = rsa ] && [ "$large" = large ]; then
    large=$(awk -v revoked="$(serial ee-revoked)" 'BEGIN {
        for (i = 1; i <= 100000; i++) {
            s = (i == 99990) ? revoked : sprintf("7F%06X", i)
            printf "R\t450101000000Z\t250301000000Z,keyCompromise\t%s\tunknown\t/CN=user %d\n", s, i
        }
    }')
    crl ca ca-large.crl 0A crl_base "$now" "$due" "$large
"
fi
