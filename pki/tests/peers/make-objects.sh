#!/bin/sh
# Makes the objects of the object model's peer tests in the current folder with OpenSSL 3, and lists
# what python3-cryptography reads from them in facts.txt (see read-objects.py).
set -eu
cat > objects.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectAltName = email:a@example.ru,DNS:ca.example.ru,URI:http://ca.example.ru/x,IP:192.0.2.1,IP:2001:db8::1,RID:1.2.643.2.2,dirName:dir_sect
crlDistributionPoints = URI:http://ca.example.ru/ca.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example.ru,caIssuers;URI:http://ca.example.ru/ca.crt
[dir_sect]
CN = Dir Name
O = Org
[ca]
default_ca = own
[own]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
CNF
cat > period.cnf <<'CNF'
asn1 = SEQUENCE:period
[period]
notBefore = IMP:0,GENTIME:20240101000000Z
notAfter = IMP:1,GENTIME:20250630120000Z
CNF
cat > issuer.cnf <<'CNF'
asn1 = SEQUENCE:names
[names]
dns = IMP:2,IA5STRING:ca.example.ru
uri = IMP:6,IA5STRING:http://ca.example.ru/
CNF
: > index.txt
echo 01 > crlnumber
openssl req -x509 -new -config objects.cnf -extensions ca_ext -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -nodes -keyout ca.key -out ca.pem -days 30 -utf8 -multivalue-rdn \
  -subj "/C=RU/CN=$(printf '\320\230\320\262\320\260\320\275 \320\237\320\265\321\202\321\200\320\276\320\262')/1.2.643.100.3=12345678901/1.2.643.3.131.1.1=007700000000/1.2.643.100.1=1027700000000/OU=Zeta+O=Alpha"
openssl req -new -key ca.key -subj /CN=other -addext 'subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@x' \
  -out other.csr
for n in 17 18 19; do
  openssl req -new -key ca.key -subj "/CN=leaf $n" -out leaf$n.csr
  openssl x509 -req -in leaf$n.csr -CA ca.pem -CAkey ca.key -set_serial $n -days 10 -out leaf$n.pem
done
revoke() { openssl ca -config objects.cnf -keyfile ca.key -cert ca.pem -revoke "$@"; }
revoke leaf17.pem -crl_reason keyCompromise
revoke leaf18.pem -crl_hold 1.2.840.10040.2.2
revoke leaf19.pem -crl_compromise 20240102030405Z
openssl ca -batch -config objects.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem
openssl asn1parse -genconf period.cnf -noout -out period.der
openssl asn1parse -genconf issuer.cnf -noout -out issuer.der
