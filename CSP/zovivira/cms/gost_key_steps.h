// The GOST R 34.12-2015 forms of the content-key imports and the steps they share with the exports.
// Internal to the message layer: the enveloped contexts choose the form by the key-encryption OID.
#pragma once

#include <asn1rt/asn1rt.h>
#include <cms/gost_keys.h>

BOOL DIzeMsgDllImportKeyTrans_GR3412(PCRYPT_ALGORITHM_IDENTIFIER pContentEncryptionAlgorithm,
                                     PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA pKeyTransDecryptPara, DWORD dwFlags,
                                     void *pvReserved, HCRYPTKEY *phContentEncryptKey);
BOOL DIzeMsgDllImportKeyAgree_GR3412(PCRYPT_ALGORITHM_IDENTIFIER pContentEncryptionAlgorithm,
                                     PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA pKeyAgreeDecryptPara, DWORD dwFlags,
                                     void *pvReserved, HCRYPTKEY *phContentEncryptKey);

// The peer key of an import: a decoded SubjectPublicKeyInfo (key transport) or a CryptoAPI public key
// information (key agreement).
enum : DWORD { CMS_GR3412_AGREEMENT = 1, CMS_GR3412_TRANSPORT = 2 };

// The KExp15 identifier of the content cipher with KEG parameters of the ephemeral key's size; the
// parameters come from the content-encrypt information's pfnAlloc.
BOOL CMS_GR3412_FillKeyEncryptionAlgorithm(ASN1CTXT *codec, PCMSG_CONTENT_ENCRYPT_INFO info,
                                           CRYPT_ALGORITHM_IDENTIFIER *algorithm, ALG_ID ephemeralAlgId);
// The key-encryption key of the recipient's key with the peer key and the 32-byte UKM.
BOOL CMS_GR3412_PrepareImportKey(ASN1CTXT *codec, HCRYPTPROV provider, DWORD keySpec, DWORD kind,
                                 const void *peerKey, const BYTE *ukm, const CRYPT_OBJID_BLOB *kegParameters,
                                 HCRYPTKEY *key);
// Turns an agreed key into the key-encryption key (the old handle is destroyed).
BOOL CMS_GR3412_FinalizeExchangeKey(HCRYPTPROV provider, const BYTE *ukm, ALG_ID keyAlgId, HCRYPTKEY *key);
// Wraps the content key under the agreed key with a fresh 32-byte UKM: the wrapped key and its MAC.
BOOL CMS_GR3412_ExportContentEncryptionKey(ASN1CTXT *codec, PCMSG_CONTENT_ENCRYPT_INFO info, HCRYPTKEY *agreedKey,
                                           ALG_ID ephemeralAlgId, BYTE *ukm, CRYPT_DATA_BLOB *encryptedKey);
BOOL CMS_GR3412_ImportContentEncryptionKey(ASN1CTXT *codec, HCRYPTPROV provider, HCRYPTKEY keyEncryptionKey,
                                           const BYTE *encryptedKey, DWORD encryptedKeyLength, const BYTE *ukm,
                                           const CRYPT_ALGORITHM_IDENTIFIER *keyEncryptionAlgorithm,
                                           const CRYPT_ALGORITHM_IDENTIFIER *contentAlgorithm, HCRYPTKEY *key);
