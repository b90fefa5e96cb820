"""The platform's ECIES (cofactor ECDH on P-256, ANS X9.63 KDF with SHA-256 and the ephemeral
point as shared information, AES-128-GCM with a 16-byte zero nonce) by python3-cryptography.

Reads requests from standard input, three lines each: "encrypt", the recipient's uncompressed
point and the plaintext, or "decrypt", the private scalar and the ciphertext, in hexadecimal;
prints one line of hexadecimal per request."""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

CURVE = ec.SECP256R1()
NONCE = bytes(16)


def message_key(shared, point):
    return X963KDF(algorithm=hashes.SHA256(), length=16, sharedinfo=point).derive(shared)


def answer(mode, key, data):
    data = bytes.fromhex(data)
    if mode == "encrypt":
        recipient = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, bytes.fromhex(key))
        ephemeral = ec.generate_private_key(CURVE)
        point = ephemeral.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        shared = ephemeral.exchange(ec.ECDH(), recipient)
        return (point + AESGCM(message_key(shared, point)).encrypt(NONCE, data, None)).hex()
    own = ec.derive_private_key(int(key, 16), CURVE)
    point = data[:65]
    shared = own.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(CURVE, point))
    return AESGCM(message_key(shared, point)).decrypt(NONCE, data[65:], None).hex()


def main():
    lines = [line.strip() for line in sys.stdin]
    for i in range(0, len(lines) - 2, 3):
        print(answer(*lines[i:i + 3]))


if __name__ == "__main__":
    main()
