#!/bin/sh
# Makes the extension fixtures of the class-codec tests with OpenSSL 3 (and its GOST engine): for each
# key kind a CA certificate and end-entity certificates carrying the authority key identifier in its
# three forms (key id; key id, issuer and serial; issuer and serial), the subject key identifier, key
# usage with all nine bits, extended key usage with standard and GOST purposes, and the private-key
# usage period with both times or with one; and a CRL from `openssl ca` with each reason it offers, a
# hold instruction, an invalidity date and a 20-octet CRL number. Then (`constr-*`) certificates and CRLs
# carrying every extension of the extension set: constraints, distribution points, information access,
# subject directory attributes, the OCSP extensions and, on the GOST ones, the signing tools. Run once
# (`make-extension-fixtures.sh DIR [ext|constr]` makes one group only); the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
group=${2:-all}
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


# Octets as hex text and back.
hexof() { od -An -tx1 -v "$1" | tr -d ' \n'; }
unhex() { printf '%s' "$1" | sed 's/../\\x&/g' | xargs -0 printf '%b'; }
# One element: tag (hex), then contents (hex) with its length.
tlv() {
  n=$((${#2} / 2))
  if [ $n -lt 128 ]; then len=$(printf '%02x' $n); elif [ $n -lt 256 ]; then len=$(printf '81%02x' $n)
  else len=$(printf '82%04x' $n); fi
  printf '%s%s%s' "$1" "$len" "$2"
}

constr_kind() {  # name digest engine keyopts...
  name=$1; shift; md=$1; shift; eng=$1; shift
  mkdir -p "constr-$name" && cd "constr-$name"
  : > index.txt
  echo 2A > crlnumber
  case $name in gost*) tools="1.2.643.100.111 = ASN1:UTF8String:Signing tool 2.0
1.2.643.100.112 = ASN1:SEQUENCE:issuer_tools" ;; *) tools= ;; esac
  cat > ca.cnf <<CNF
[ca]
default_ca = ca_constr
[ca_constr]
database = index.txt
crlnumber = crlnumber
default_md = $md
default_crl_days = 30
crl_extensions = crl_ext
[v3_ca]
basicConstraints = critical, CA:true, pathlen:3
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical, permitted;DNS:.example.com, permitted;email:.example.com, permitted;IP:192.168.0.0/255.255.0.0, permitted;IP:2001:db8::/ffff:ffff::, permitted;dirName:nc_dir, excluded;DNS:bad.example.com, excluded;email:bad@example.com, excluded;IP:10.0.0.0/255.0.0.0
policyConstraints = critical, requireExplicitPolicy:1, inhibitPolicyMapping:2
policyMappings = 1.2.643.100.113.1:1.2.643.100.113.2, 1.3.6.1.4.1.99999.1:1.3.6.1.4.1.99999.2
inhibitAnyPolicy = critical, 1
[nc_dir]
C = RU
O = Example
[ee]
basicConstraints = CA:false
authorityKeyIdentifier = keyid:always
crlDistributionPoints = dp_full, dp_relative
freshestCRL = URI:http://crl.example/delta.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example/, caIssuers;URI:http://ca.example/ca.cer
subjectInfoAccess = caRepository;URI:http://repo.example/, 1.3.6.1.5.5.7.48.11;URI:http://ts.example/
2.5.29.9 = ASN1:SEQUENCE:directory_attributes
2.5.29.30 = ASN1:SEQUENCE:nc_minmax
1.3.6.1.5.5.7.48.1.3 = ASN1:SEQUENCE:crl_id
1.2.643.2.2.47.5 = ASN1:SEQUENCE:crl_number_only
1.3.6.1.5.5.7.48.1.4 = ASN1:SEQUENCE:acceptable
1.3.6.1.5.5.7.48.1.6 = ASN1:GENTIME:20240101000000Z
1.3.6.1.5.5.7.48.1.7 = ASN1:SEQUENCE:service_locator
1.2.643.2.2.47.2 = DER:$(tlv 30 "$(tlv 30 "$(tlv a0 "$(tlv a0 "$(tlv 86 "$(printf 'http://crl.example/ca.crl' | od -An -tx1 -v | tr -d ' \n')")")")")")
1.2.643.2.2.47.1 = ASN1:NULL
1.3.6.1.5.5.7.48.1.5 = ASN1:NULL
$tools
[dp_full]
fullname = URI:http://crl.example/ca.crl
reasons = keyCompromise, CACompromise, superseded
CRLissuer = dirName:nc_dir
[dp_relative]
relativename = dp_rdn
[dp_rdn]
CN = CRL of $name
[directory_attributes]
common = SEQUENCE:attr_cn
birth = SEQUENCE:attr_birth
[attr_cn]
type = OID:commonName
values = SET:attr_cn_values
[attr_cn_values]
v = UTF8:Directory entry
[attr_birth]
type = OID:1.3.6.1.5.5.7.9.1
values = SET:attr_birth_values
[attr_birth_values]
v = GENTIME:19800101120000Z
[nc_minmax]
permitted = IMPLICIT:0,SEQUENCE:nc_subtrees
[nc_subtrees]
s1 = SEQUENCE:nc_subtree
[nc_subtree]
base = IMPLICIT:2,IA5STRING:example.org
minimum = IMPLICIT:0,INTEGER:1
maximum = IMPLICIT:1,INTEGER:5
[crl_id]
url = EXPLICIT:0,IA5STRING:http://crl.example/ca.crl
number = EXPLICIT:1,INTEGER:42
time = EXPLICIT:2,GENTIME:20250101000000Z
[crl_number_only]
number = EXPLICIT:1,INTEGER:7
[acceptable]
basic = OID:1.3.6.1.5.5.7.48.1.1
[service_locator]
issuer = SEQUENCE:locator_name
locator = SEQUENCE:locator_list
[locator_name]
rdn = SET:locator_rdn
[locator_rdn]
cn = SEQUENCE:locator_cn
[locator_cn]
type = OID:commonName
value = UTF8:Example OCSP
[locator_list]
ocsp = SEQUENCE:locator_ocsp
[locator_ocsp]
method = OID:1.3.6.1.5.5.7.48.1
location = IMPLICIT:6,IA5STRING:http://ocsp.example/
[issuer_tools]
signTool = UTF8:Signing tool 2.0
cATool = UTF8:CA tool 1.5
signToolCert = UTF8:Certificate SF/124-0001
cAToolCert = UTF8:Certificate SF/128-0002
[crl_ext]
authorityKeyIdentifier = keyid:always
issuerAltName = URI:http://ca.example/, email:ca@example.com
authorityInfoAccess = caIssuers;URI:http://ca.example/ca.cer
freshestCRL = URI:http://crl.example/delta.crl
2.5.29.27 = DER:020129
[idp_user]
fullname = URI:http://crl.example/ca.crl
onlysomereasons = keyCompromise, CACompromise
onlyuser = TRUE
[idp_ca]
relativename = dp_rdn
onlyCA = TRUE
[idp_aa]
fullname = URI:http://crl.example/aa.crl
onlyAA = TRUE
[idp_indirect]
fullname = URI:http://crl.example/all.crl
indirectCRL = TRUE
CNF
  openssl genpkey $eng "$@" -out ca.key 2>/dev/null
  openssl req $eng -x509 -new -key ca.key -"$md" -days 3650 -set_serial 0x2a01 \
    -subj "/C=RU/O=Example CA/CN=$name constraints CA" -config ca.cnf -extensions v3_ca -out ca.pem
  openssl genpkey $eng "$@" -out ee.key 2>/dev/null
  openssl req $eng -new -key ee.key -"$md" -subj "/C=RU/O=Example/CN=$name everything" -config ca.cnf -out ee.csr
  openssl x509 $eng -req -in ee.csr -CA ca.pem -CAkey ca.key -"$md" -set_serial 0x2a02 -days 365 \
    -extfile ca.cnf -extensions ee -out ee.pem 2>/dev/null
  openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -revoke ee.pem -crl_reason superseded 2>/dev/null
  openssl x509 -in ca.pem -outform DER -out "$out/constr-$name-ca-cert.der"
  openssl x509 -in ee.pem -outform DER -out "$out/constr-$name-ee-cert.der"
  # one CRL per issuing-distribution-point form, each with the CRL extensions above
  for idp in user ca aa indirect; do
    printf '[crl_%s]\nissuingDistributionPoint = critical, @idp_%s\n' $idp $idp >> ca.cnf
    sed -n '/^\[crl_ext\]/,/^$/p' ca.cnf | sed 1d | sed '/^\[/,$d' >> ca.cnf
    openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts crl_$idp -out crl.pem 2>/dev/null
    openssl crl -in crl.pem -outform DER -out "$out/constr-$name-crl-$idp.der"
  done
  cd ..
}

# An indirect CRL whose first entry names the issuer of the certificates from there on
# (certificateIssuer), built with `openssl asn1parse -genconf` and signed by the RSA CA of constr_kind.
indirect_crl() {
  cd constr-rsa
  cat > tbs.cnf <<CNF
asn1 = SEQUENCE:tbs
[tbs]
version = INTEGER:1
signature = SEQUENCE:sigalg
issuer = SEQUENCE:issuer
thisUpdate = UTCTIME:250101000000Z
nextUpdate = UTCTIME:350101000000Z
revoked = SEQUENCE:revoked
extensions = EXPLICIT:0,SEQUENCE:crl_extensions
[sigalg]
algorithm = OID:sha256WithRSAEncryption
parameters = NULL
[issuer]
c = SET:rdn_c
o = SET:rdn_o
cn = SET:rdn_cn
[rdn_c]
atv = SEQUENCE:atv_c
[atv_c]
type = OID:countryName
value = PRINTABLESTRING:RU
[rdn_o]
atv = SEQUENCE:atv_o
[atv_o]
type = OID:organizationName
value = UTF8String:Example CA
[rdn_cn]
atv = SEQUENCE:atv_cn
[atv_cn]
type = OID:commonName
value = UTF8String:rsa constraints CA
[revoked]
first = SEQUENCE:entry_first
second = SEQUENCE:entry_second
[entry_first]
serial = INTEGER:0x30
date = UTCTIME:250101000000Z
extensions = SEQUENCE:entry_extensions
[entry_extensions]
reason = SEQUENCE:ext_reason
issuer = SEQUENCE:ext_certificate_issuer
[ext_reason]
id = OID:2.5.29.21
value = OCTWRAP,ENUMERATED:1
[ext_certificate_issuer]
id = OID:2.5.29.29
critical = BOOLEAN:TRUE
value = OCTWRAP,SEQUENCE:other_issuer_names
[other_issuer_names]
name = EXPLICIT:4,SEQUENCE:other_issuer
[other_issuer]
o = SET:rdn_other
[rdn_other]
atv = SEQUENCE:atv_other
[atv_other]
type = OID:organizationName
value = UTF8String:Other CA
[entry_second]
serial = INTEGER:0x31
date = UTCTIME:250102000000Z
[crl_extensions]
number = SEQUENCE:ext_number
idp = SEQUENCE:ext_idp
[ext_number]
id = OID:2.5.29.20
value = OCTWRAP,INTEGER:7
[ext_idp]
id = OID:2.5.29.28
critical = BOOLEAN:TRUE
value = OCTWRAP,SEQUENCE:idp
[idp]
indirect = IMPLICIT:4,BOOLEAN:TRUE
CNF
  openssl asn1parse -genconf tbs.cnf -noout -out tbs.der
  openssl dgst -sha256 -sign ca.key -out sig.bin tbs.der
  unhex "$(tlv 30 "$(hexof tbs.der)300d06092a864886f70d01010b0500$(tlv 03 "00$(hexof sig.bin)")")" \
    > "$out/constr-rsa-crl-certificate-issuer.der"
  cd ..
}

if [ "$group" != constr ]; then
  kind rsa sha256 "" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
  kind ec sha256 "" -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  kind gost256 md_gost12_256 "-engine gost" -algorithm gost2012_256 -pkeyopt paramset:A
fi
if [ "$group" != ext ]; then
  constr_kind rsa sha256 "" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
  constr_kind ec sha256 "" -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  constr_kind gost256 md_gost12_256 "-engine gost" -algorithm gost2012_256 -pkeyopt paramset:A
  constr_kind gost512 md_gost12_512 "-engine gost" -algorithm gost2012_512 -pkeyopt paramset:C
  indirect_crl
fi
