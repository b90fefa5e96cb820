// The message functions: CMS messages made and read through message handles.
//
// Every BOOL function answers TRUE or FALSE and leaves the reason of a FALSE in the thread's last error;
// the open functions answer a null handle and CryptMsgCalculateEncodedLength 0 on failure. A handle is
// checked before anything is read through it: a closed or forged one fails with ERROR_INVALID_PARAMETER.
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                         const void *pvMsgEncodeInfo, LPCSTR pszInnerContentObjID,
                                         PCMSG_STREAM_INFO pStreamInfo);
ZT_EXPORT HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV hCryptProv,
                                         void *pRecipientInfo, PCMSG_STREAM_INFO pStreamInfo);
/* A final update of no bytes ends the message also when pbData is null. */
ZT_EXPORT BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal);
ZT_EXPORT BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData);
ZT_EXPORT BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void *pvCtrlPara);
/* Closing never changes the thread's last error on success. */
ZT_EXPORT BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);
ZT_EXPORT HCRYPTMSG CryptMsgDuplicate(HCRYPTMSG hCryptMsg);
ZT_EXPORT DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                               const void *pvMsgEncodeInfo, LPCSTR pszInnerContentObjID, DWORD cbData);
/* A decoded message's certificates or CRLs added to a store (each added whatever the store holds). Only a
   live decoding handle is read; nothing is returned and no error is left, whatever happens. */
ZT_EXPORT void CMSAddMessageCertificatesToStore(HCRYPTMSG hCryptMsg, HCERTSTORE hCertStore);
ZT_EXPORT void CMSAddMessageCRLsToStore(HCRYPTMSG hCryptMsg, HCERTSTORE hCertStore);
/* Whether every attribute of pRDN is found in the name (byte for byte; dwFlags is not used). A null
   object ID, a value type of 0 or a null value pointer in an attribute of pRDN matches any. */
ZT_EXPORT BOOL CertIsRDNAttrsInCertificateName(DWORD dwCertEncodingType, DWORD dwFlags, PCERT_NAME_BLOB pCertName,
                                               PCERT_RDN pRDN);

#ifdef __cplusplus
}
#endif
