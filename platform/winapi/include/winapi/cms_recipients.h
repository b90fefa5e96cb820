/* The recipients of enveloped messages as their content-key functions see them: the content-encrypt
   information, the key-transport and key-agreement encrypt informations, and the recipient infos and
   decrypt parameters of a decoded message, in their published 64-bit layouts. */
#pragma once

#include <winapi/crypt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the content-key functions of enveloped messages read and fill. Everything they hand back is made by
   pfnAlloc; the flags say what the caller frees with pfnFree. */
typedef void *(*PFN_CMSG_ALLOC)(size_t cb);
typedef void (*PFN_CMSG_FREE)(void *pv);

#define CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG 0x1u
#define CMSG_CONTENT_ENCRYPT_FREE_OBJID_FLAG 0x2u
#define CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG 0x8000u

typedef struct _CMSG_CONTENT_ENCRYPT_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void *pvEncryptionAuxInfo;
    DWORD cRecipients;
    PCMSG_RECIPIENT_ENCODE_INFO rgCmsRecipients;
    PFN_CMSG_ALLOC pfnAlloc;
    PFN_CMSG_FREE pfnFree;
    DWORD dwEncryptFlags;
    HCRYPTKEY hContentEncryptKey;
    DWORD dwFlags;
    BOOL fCNG;
    BYTE *pbCNGContentEncryptKeyObject;
    BYTE *pbContentEncryptKey;
    DWORD cbContentEncryptKey;
} CMSG_CONTENT_ENCRYPT_INFO, *PCMSG_CONTENT_ENCRYPT_INFO;

#define CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG 0x1u
#define CMSG_KEY_TRANS_ENCRYPT_FREE_OBJID_FLAG 0x2u

typedef struct _CMSG_KEY_TRANS_ENCRYPT_INFO {
    DWORD cbSize;
    DWORD dwRecipientIndex;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedKey;
    DWORD dwFlags;
} CMSG_KEY_TRANS_ENCRYPT_INFO, *PCMSG_KEY_TRANS_ENCRYPT_INFO;

typedef struct _CMSG_KEY_AGREE_KEY_ENCRYPT_INFO {
    DWORD cbSize;
    CRYPT_DATA_BLOB EncryptedKey;
} CMSG_KEY_AGREE_KEY_ENCRYPT_INFO, *PCMSG_KEY_AGREE_KEY_ENCRYPT_INFO;

#define CMSG_KEY_AGREE_ORIGINATOR_CERT 1u
#define CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY 2u
#define CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE 1u
#define CMSG_KEY_AGREE_STATIC_KEY_CHOICE 2u

#define CMSG_KEY_AGREE_ENCRYPT_FREE_PARA_FLAG 0x1u
#define CMSG_KEY_AGREE_ENCRYPT_FREE_MATERIAL_FLAG 0x2u
#define CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_ALG_FLAG 0x4u
#define CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_PARA_FLAG 0x8u
#define CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_BITS_FLAG 0x10u
#define CMSG_KEY_AGREE_ENCRYPT_FREE_OBJID_FLAG 0x20u

typedef struct _CMSG_KEY_AGREE_ENCRYPT_INFO {
    DWORD cbSize;
    DWORD dwRecipientIndex;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    CRYPT_DATA_BLOB UserKeyingMaterial;
    DWORD dwOriginatorChoice;
    union {
        CERT_ID OriginatorCertId;
        CERT_PUBLIC_KEY_INFO OriginatorPublicKeyInfo;
    };
    DWORD cKeyAgreeKeyEncryptInfo;
    PCMSG_KEY_AGREE_KEY_ENCRYPT_INFO *rgpKeyAgreeKeyEncryptInfo;
    DWORD dwFlags;
} CMSG_KEY_AGREE_ENCRYPT_INFO, *PCMSG_KEY_AGREE_ENCRYPT_INFO;

typedef struct _CRYPT_ATTRIBUTE_TYPE_VALUE {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Value;
} CRYPT_ATTRIBUTE_TYPE_VALUE, *PCRYPT_ATTRIBUTE_TYPE_VALUE;

typedef struct _CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO {
    DWORD cbSize;
    CRYPT_BIT_BLOB RecipientPublicKey;
    CERT_ID RecipientId;
    FILETIME Date;
    PCRYPT_ATTRIBUTE_TYPE_VALUE pOtherAttr;
} CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO, *PCMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO;

/* Recipients of a decoded enveloped message. */
typedef struct _CMSG_KEY_TRANS_RECIPIENT_INFO {
    DWORD dwVersion;
    CERT_ID RecipientId;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedKey;
} CMSG_KEY_TRANS_RECIPIENT_INFO, *PCMSG_KEY_TRANS_RECIPIENT_INFO;

typedef struct _CMSG_RECIPIENT_ENCRYPTED_KEY_INFO {
    CERT_ID RecipientId;
    CRYPT_DATA_BLOB EncryptedKey;
    FILETIME Date;
    PCRYPT_ATTRIBUTE_TYPE_VALUE pOtherAttr;
} CMSG_RECIPIENT_ENCRYPTED_KEY_INFO, *PCMSG_RECIPIENT_ENCRYPTED_KEY_INFO;

typedef struct _CMSG_KEY_AGREE_RECIPIENT_INFO {
    DWORD dwVersion;
    DWORD dwOriginatorChoice;
    union {
        CERT_ID OriginatorCertId;
        CERT_PUBLIC_KEY_INFO OriginatorPublicKeyInfo;
    };
    CRYPT_DATA_BLOB UserKeyingMaterial;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    DWORD cRecipientEncryptedKeys;
    PCMSG_RECIPIENT_ENCRYPTED_KEY_INFO *rgpRecipientEncryptedKeys;
} CMSG_KEY_AGREE_RECIPIENT_INFO, *PCMSG_KEY_AGREE_RECIPIENT_INFO;

typedef struct _CMSG_CTRL_KEY_TRANS_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    PCMSG_KEY_TRANS_RECIPIENT_INFO pKeyTrans;
    DWORD dwRecipientIndex;
} CMSG_CTRL_KEY_TRANS_DECRYPT_PARA, *PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA;

typedef struct _CMSG_CTRL_KEY_AGREE_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    PCMSG_KEY_AGREE_RECIPIENT_INFO pKeyAgree;
    DWORD dwRecipientIndex;
    DWORD dwRecipientEncryptedKeyIndex;
    CRYPT_BIT_BLOB OriginatorPublicKey;
} CMSG_CTRL_KEY_AGREE_DECRYPT_PARA, *PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA;

/* A recipient of a decoded message in the CMS form: key transport (1) or key agreement (2). */
typedef struct _CMSG_CMS_RECIPIENT_INFO {
    DWORD dwRecipientChoice;
    union {
        PCMSG_KEY_TRANS_RECIPIENT_INFO pKeyTrans;
        PCMSG_KEY_AGREE_RECIPIENT_INFO pKeyAgree;
        void *pMailList;
    };
} CMSG_CMS_RECIPIENT_INFO, *PCMSG_CMS_RECIPIENT_INFO;

/* Decrypts through the key-transport recipient at an index with the key of a provider. */
typedef struct _CMSG_CTRL_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA, *PCMSG_CTRL_DECRYPT_PARA;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#define ZT_CAPI_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " has its published 64-bit size")
#define ZT_CAPI_OFFSET(type, field, at) \
    static_assert(offsetof(type, field) == (at), #type "." #field " is at its published offset")
ZT_CAPI_LAYOUT(CMSG_CONTENT_ENCRYPT_INFO, 128);
ZT_CAPI_OFFSET(CMSG_CONTENT_ENCRYPT_INFO, ContentEncryptionAlgorithm, 16);
ZT_CAPI_OFFSET(CMSG_CONTENT_ENCRYPT_INFO, pvEncryptionAuxInfo, 40);
ZT_CAPI_OFFSET(CMSG_CONTENT_ENCRYPT_INFO, pfnAlloc, 64);
ZT_CAPI_OFFSET(CMSG_CONTENT_ENCRYPT_INFO, hContentEncryptKey, 88);
ZT_CAPI_OFFSET(CMSG_CONTENT_ENCRYPT_INFO, dwFlags, 96);
ZT_CAPI_OFFSET(CMSG_CONTENT_ENCRYPT_INFO, cbContentEncryptKey, 120);
ZT_CAPI_LAYOUT(CMSG_KEY_TRANS_ENCRYPT_INFO, 56);
ZT_CAPI_OFFSET(CMSG_KEY_TRANS_ENCRYPT_INFO, EncryptedKey, 32);
ZT_CAPI_OFFSET(CMSG_KEY_TRANS_ENCRYPT_INFO, dwFlags, 48);
ZT_CAPI_LAYOUT(CMSG_KEY_AGREE_KEY_ENCRYPT_INFO, 24);
ZT_CAPI_LAYOUT(CMSG_KEY_AGREE_ENCRYPT_INFO, 128);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_ENCRYPT_INFO, UserKeyingMaterial, 32);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_ENCRYPT_INFO, OriginatorPublicKeyInfo, 56);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_ENCRYPT_INFO, cKeyAgreeKeyEncryptInfo, 104);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_ENCRYPT_INFO, dwFlags, 120);
ZT_CAPI_LAYOUT(CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, 128);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, KeyWrapAlgorithm, 40);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, dwKeyChoice, 84);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, UserKeyingMaterial, 96);
ZT_CAPI_LAYOUT(CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO, 88);
ZT_CAPI_OFFSET(CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO, RecipientId, 32);
ZT_CAPI_LAYOUT(CMSG_KEY_TRANS_RECIPIENT_INFO, 88);
ZT_CAPI_OFFSET(CMSG_KEY_TRANS_RECIPIENT_INFO, KeyEncryptionAlgorithm, 48);
ZT_CAPI_OFFSET(CMSG_KEY_TRANS_RECIPIENT_INFO, EncryptedKey, 72);
ZT_CAPI_LAYOUT(CMSG_RECIPIENT_ENCRYPTED_KEY_INFO, 72);
ZT_CAPI_OFFSET(CMSG_RECIPIENT_ENCRYPTED_KEY_INFO, EncryptedKey, 40);
ZT_CAPI_LAYOUT(CMSG_KEY_AGREE_RECIPIENT_INFO, 112);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_INFO, OriginatorPublicKeyInfo, 8);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_INFO, UserKeyingMaterial, 56);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_INFO, KeyEncryptionAlgorithm, 72);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_INFO, rgpRecipientEncryptedKeys, 104);
ZT_CAPI_LAYOUT(CMSG_CTRL_KEY_TRANS_DECRYPT_PARA, 40);
ZT_CAPI_OFFSET(CMSG_CTRL_KEY_TRANS_DECRYPT_PARA, pKeyTrans, 24);
ZT_CAPI_LAYOUT(CMSG_CTRL_KEY_AGREE_DECRYPT_PARA, 64);
ZT_CAPI_OFFSET(CMSG_CTRL_KEY_AGREE_DECRYPT_PARA, dwRecipientEncryptedKeyIndex, 36);
ZT_CAPI_OFFSET(CMSG_CTRL_KEY_AGREE_DECRYPT_PARA, OriginatorPublicKey, 40);

ZT_CAPI_LAYOUT(CMSG_CMS_RECIPIENT_INFO, 16);
ZT_CAPI_OFFSET(CMSG_CMS_RECIPIENT_INFO, pKeyTrans, 8);
ZT_CAPI_LAYOUT(CMSG_CTRL_DECRYPT_PARA, 24);
ZT_CAPI_OFFSET(CMSG_CTRL_DECRYPT_PARA, dwRecipientIndex, 20);

#undef ZT_CAPI_LAYOUT
#undef ZT_CAPI_OFFSET
#endif
