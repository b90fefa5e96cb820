// The content-key functions of enveloped messages for GOST recipients: the content key and its
// parameters, and its transport to or agreement with a recipient, in both directions. GOST 28147-89
// content travels in RFC 4490 key transport or under the RFC 4357 key wraps; GOST R 34.12-2015 content
// (Magma or Kuznyechik in CTR-ACPKM) under a KExp15 wrap.
//
// Every function answers TRUE or FALSE with the reason of a FALSE in the thread's last error, and
// destroys every key it made. What it hands back is made by the content-encrypt information's pfnAlloc;
// the information's flags say what the caller frees with pfnFree.
#pragma once

#include <winapi/cms_recipients.h>
#include <winapi/crypt.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two words that mark a CMS_CONTENT_KEY_SOURCE in pvEncryptionAuxInfo. */
#define CMS_CONTENT_KEY_SOURCE_MAGIC1 0x434D535Fu
#define CMS_CONTENT_KEY_SOURCE_MAGIC2 0x494E464Fu

/* An existing session key (of any provider context) that is to become the content key. */
typedef struct _CMS_CONTENT_KEY_SOURCE {
    DWORD dwMagic1;
    DWORD dwMagic2;
    HCRYPTKEY hKey;
    HCRYPTPROV hProv;
} CMS_CONTENT_KEY_SOURCE, *PCMS_CONTENT_KEY_SOURCE;

ZT_EXPORT BOOL DIzeMsgDllGenContentEncryptKey(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo, DWORD dwFlags,
                                              void *pvReserved);
ZT_EXPORT BOOL DIzeMsgDllExportKeyTrans(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo,
                                        PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO pKeyTransEncodeInfo,
                                        PCMSG_KEY_TRANS_ENCRYPT_INFO pKeyTransEncryptInfo, DWORD dwFlags,
                                        void *pvReserved);
/* GOST 28147-89 content; GOST R 34.12-2015 content goes through the _GR3412 form. */
ZT_EXPORT BOOL DIzeMsgDllImportKeyTrans(PCRYPT_ALGORITHM_IDENTIFIER pContentEncryptionAlgorithm,
                                        PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA pKeyTransDecryptPara, DWORD dwFlags,
                                        void *pvReserved, HCRYPTKEY *phContentEncryptKey);
/* The key-encryption identifier written goes into the encrypt information; the encode information is
   only read. Only the first recipient encrypted key is written. */
ZT_EXPORT BOOL DIzeMsgDllExportKeyAgree(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo,
                                        PCMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO pKeyAgreeEncodeInfo,
                                        PCMSG_KEY_AGREE_ENCRYPT_INFO pKeyAgreeEncryptInfo, DWORD dwFlags,
                                        void *pvReserved);
ZT_EXPORT BOOL DIzeMsgDllImportKeyAgree(PCRYPT_ALGORITHM_IDENTIFIER pContentEncryptionAlgorithm,
                                        PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA pKeyAgreeDecryptPara, DWORD dwFlags,
                                        void *pvReserved, HCRYPTKEY *phContentEncryptKey);

#ifdef __cplusplus
}
#endif
