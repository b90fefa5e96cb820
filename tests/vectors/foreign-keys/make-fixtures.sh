#!/bin/sh
# Regenerates the DSA, X9.42 Diffie-Hellman and RSA fixtures of the class-codec tests with OpenSSL 3.
set -e
cd "$(dirname "$0")"
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 -out dsa-params.pem
openssl asn1parse -in dsa-params.pem -out dsa-params.der -noout
openssl genpkey -paramfile dsa-params.pem -out dsa-key.pem
printf 'message' > message.txt
openssl dgst -sha256 -sign dsa-key.pem -out dsa-sig.der message.txt
openssl genpkey -genparam -algorithm DHX -pkeyopt dh_paramgen_prime_len:1024 -pkeyopt dh_paramgen_subprime_len:160 -out dhx-params.pem
openssl asn1parse -in dhx-params.pem -out dhx-params.der -noout
for bits in 2048 4096; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out rsa-$bits.pem
  openssl rsa -in rsa-$bits.pem -RSAPublicKey_out -outform DER -out rsa-$bits-pub.der
done
rm -f dsa-params.pem dsa-key.pem dhx-params.pem rsa-2048.pem rsa-4096.pem message.txt
