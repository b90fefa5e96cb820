// The functions of the layers above the CryptoAPI layer that it calls back: the message code puts a
// message's certificates and CRLs into stores, reads PKCS#7 stores, signs the PKCS#7 form of a saved store
// and decodes messages for the object query, PKCS#12 imports stores, chain validation builds and frees chains.
// Those layers install their entries when the library loads; an entry nobody installed answers
// ERROR_NOT_SUPPORTED.
#pragma once

#include <winapi/cert_chain.h>
#include <winapi/crypt.h>

namespace zt::capi {

struct UpperLayerTable {
    // (decoded message, store): the message's certificates or CRLs into the store; nothing returned.
    void (*CMSAddMessageCertificatesToStore)(HCRYPTMSG message, HCERTSTORE store) = nullptr;
    void (*CMSAddMessageCRLsToStore)(HCRYPTMSG message, HCERTSTORE store) = nullptr;
    BOOL(*CryptSignMessage)
    (PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned, const BYTE *rgpbToBeSigned[],
     DWORD rgcbToBeSigned[], BYTE *pbSignedBlob, DWORD *pcbSignedBlob) = nullptr;
    // The message functions that PKCS#7 stores and the object query read a message through.
    HCRYPTMSG (*CryptMsgOpenToDecode)
    (DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV hCryptProv, void *pRecipientInfo,
     PCMSG_STREAM_INFO pStreamInfo) = nullptr;
    BOOL (*CryptMsgUpdate)(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal) = nullptr;
    BOOL (*CryptMsgGetParam)
    (HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData) = nullptr;
    BOOL (*CryptMsgClose)(HCRYPTMSG hCryptMsg) = nullptr;
    HCERTSTORE (*PFXImportCertStore)(CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags) = nullptr;
    BOOL(*CertGetCertificateChain)
    (HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime, HCERTSTORE hAdditionalStore,
     PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void *pvReserved, PCCERT_CHAIN_CONTEXT *ppChainContext) = nullptr;
    void (*CertFreeCertificateChain)(PCCERT_CHAIN_CONTEXT pChainContext) = nullptr;
};

// Installs the non-null entries of a table; entries left null keep what was installed before.
void InstallUpperLayer(const UpperLayerTable &entries);
// The installed entries (null where none is installed).
UpperLayerTable UpperLayer();

// A message decoded from the whole of the bytes through the installed message functions; null with the last
// error set (ERROR_NOT_SUPPORTED while no message layer is installed). The caller closes it with the table's
// CryptMsgClose.
HCRYPTMSG DecodeWholeMessage(const UpperLayerTable &upper, const BYTE *data, DWORD length);

}  // namespace zt::capi
