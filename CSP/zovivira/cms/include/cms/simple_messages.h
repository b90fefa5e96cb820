/* The one-call message functions: each opens one message, feeds it, reads the result and closes it.
 *
 * Output pairs (pb, pcb) follow the size-query convention of CryptMsgGetParam: a null pb asks the size.
 * Every path closes the message and releases the provider contexts and certificates it took, with the
 * failure's code kept in the thread's last error. */
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At most one content part. dwFlags of the parameters: 0x40 opens the signer's container silently, 0x100 and
 * 0x200 steer the signing-certificate attribute. With pbSignedBlob null *pcbSignedBlob gets an upper bound. */
ZT_EXPORT BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                                const BYTE *rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE *pbSignedBlob,
                                DWORD *pcbSignedBlob);
/* The signer's certificate is taken from the message's own certificates (no chain is built) and handed out
 * through ppSignerCert before the check, also when the check then fails: look at the result. */
ZT_EXPORT BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                           const BYTE *pbSignedBlob, DWORD cbSignedBlob, BYTE *pbDecoded,
                                           DWORD *pcbDecoded, PCCERT_CONTEXT *ppSignerCert);
ZT_EXPORT BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                                   const BYTE *pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                                   DWORD cToBeSigned, const BYTE *rgpbToBeSigned[],
                                                   DWORD rgcbToBeSigned[], PCCERT_CONTEXT *ppSignerCert);
/* Content keys are made and wrapped for GOST recipients only; other recipients are refused. */
ZT_EXPORT BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                                   PCCERT_CONTEXT rgpRecipientCert[], const BYTE *pbToBeEncrypted,
                                   DWORD cbToBeEncrypted, BYTE *pbEncryptedBlob, DWORD *pcbEncryptedBlob);
/* *ppXchgCert, when given, is set to null and stays null. */
ZT_EXPORT BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE *pbEncryptedBlob,
                                   DWORD cbEncryptedBlob, BYTE *pbDecrypted, DWORD *pcbDecrypted,
                                   PCCERT_CONTEXT *ppXchgCert);
/* The number of signers; 0 with ERROR_INVALID_PARAMETER for no blob, -1 on any other failure. */
ZT_EXPORT LONG CryptGetMessageSignerCount(DWORD dwMsgEncodingType, const BYTE *pbSignedBlob, DWORD cbSignedBlob);

#ifdef __cplusplus
}
#endif
