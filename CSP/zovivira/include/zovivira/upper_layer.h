// The functions of the layers above the CryptoAPI layer that it calls back: the message code puts a
// message's certificates and CRLs into stores, reads PKCS#7 stores and signs the PKCS#7 form of a saved
// store. Those layers install their entries when the library loads; an entry nobody installed answers
// ERROR_NOT_SUPPORTED.
#pragma once

#include <winapi/crypt.h>

namespace zt::capi {

struct UpperLayerTable {
    // (decoded message, store): the message's certificates or CRLs into the store; nothing returned.
    void (*CMSAddMessageCertificatesToStore)(HCRYPTMSG message, HCERTSTORE store);
    void (*CMSAddMessageCRLsToStore)(HCRYPTMSG message, HCERTSTORE store);
    BOOL(*CryptSignMessage)
    (PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned, const BYTE *rgpbToBeSigned[],
     DWORD rgcbToBeSigned[], BYTE *pbSignedBlob, DWORD *pcbSignedBlob);
    // The message functions that PKCS#7 stores read their certificates and CRLs through.
    HCRYPTMSG (*CryptMsgOpenToDecode)
    (DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV hCryptProv, void *pRecipientInfo,
     PCMSG_STREAM_INFO pStreamInfo);
    BOOL (*CryptMsgUpdate)(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal);
    BOOL (*CryptMsgGetParam)(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData);
    BOOL (*CryptMsgClose)(HCRYPTMSG hCryptMsg);
};

// Installs the non-null entries of a table; entries left null keep what was installed before.
void InstallUpperLayer(const UpperLayerTable &entries);
// The installed entries (null where none is installed).
UpperLayerTable UpperLayer();

}  // namespace zt::capi
