#!/bin/sh
# Makes the extension fixtures of the class-codec tests with OpenSSL 3 (and its GOST engine): for each
# key kind a CA certificate and end-entity certificates carrying the authority key identifier in its
# three forms (key id; key id, issuer and serial; issuer and serial), the subject key identifier, key
# usage with all nine bits, extended key usage with standard and GOST purposes, and the private-key
# usage period with both times or with one; and a CRL from `openssl ca` with each reason it offers, a
# hold instruction, an invalidity date and a 20-octet CRL number. Run once; the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

kind() {  # name digest engine keyopts...
  name=$1; shift; md=$1; shift; eng=$1; shift
  mkdir -p "$name" && cd "$name"
  : > index.txt
  echo 0102030405060708090A0B0C0D0E0F1011121314 > crlnumber  # 20 octets
  cat > ca.cnf <<CNF
[ca]
default_ca = ca_$name
[ca_$name]
database = index.txt
crlnumber = crlnumber
default_md = $md
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ee_keyid]
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, keyCertSign, cRLSign, encipherOnly, decipherOnly
extendedKeyUsage = serverAuth, clientAuth, codeSigning, emailProtection, timeStamping, OCSPSigning, 1.2.643.2.2.34.6, 1.2.643.3.88.3.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
2.5.29.16 = ASN1:SEQUENCE:period_both
[ee_keyid_issuer]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
2.5.29.16 = ASN1:SEQUENCE:period_after
[ee_issuer]
authorityKeyIdentifier = issuer:always
[period_both]
notBefore = IMPLICIT:0,GENTIME:20240101000000Z
notAfter = IMPLICIT:1,GENTIME:20250101000000Z
[period_after]
notAfter = IMPLICIT:1,GENTIME:20260630235959Z
CNF
  openssl genpkey $eng "$@" -out ca.key 2>/dev/null
  openssl req $eng -x509 -new -key ca.key -"$md" -days 3650 -set_serial 0x7e02 \
    -subj "/C=RU/O=Example CA/CN=$name extensions CA" -config ca.cnf -extensions v3_ca -out ca.pem
  openssl genpkey $eng "$@" -out ee.key 2>/dev/null
  openssl req $eng -new -key ee.key -"$md" -subj "/C=RU/O=Example/CN=$name user" -config ca.cnf -out ee.csr
  serial=16
  for form in keyid keyid_issuer issuer; do
    openssl x509 $eng -req -in ee.csr -CA ca.pem -CAkey ca.key -"$md" -set_serial $serial -days 365 \
      -extfile ca.cnf -extensions ee_$form -out ee-$form.pem 2>/dev/null
    openssl x509 -in ee-$form.pem -outform DER -out "$out/ext-$name-aki-$(echo $form | tr _ -)-cert.der"
    serial=$((serial + 1))
  done
  # one revoked certificate per reason, then one on hold and one with a compromise date
  for reason in unspecified keyCompromise CACompromise affiliationChanged superseded cessationOfOperation \
      certificateHold removeFromCRL hold compromise; do
    openssl x509 $eng -req -in ee.csr -CA ca.pem -CAkey ca.key -"$md" -set_serial $serial -days 365 \
      -out revoked.pem 2>/dev/null
    case $reason in
      hold) how="-crl_hold holdInstructionCallIssuer" ;;
      compromise) how="-crl_compromise 20240101120000Z" ;;
      *) how="-crl_reason $reason" ;;
    esac
    openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem $how 2>/dev/null
    serial=$((serial + 1))
  done
  openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
  openssl x509 -in ca.pem -outform DER -out "$out/ext-$name-ca-cert.der"
  openssl crl -in crl.pem -outform DER -out "$out/ext-$name-crl.der"
  cd ..
}

kind rsa sha256 "" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
kind ec sha256 "" -algorithm EC -pkeyopt ec_paramgen_curve:P-256
kind gost256 md_gost12_256 "-engine gost" -algorithm gost2012_256 -pkeyopt paramset:A
