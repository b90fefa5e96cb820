// The entry points of the package's function table and the context frame the handshake steps share.
#pragma once

#include <winapi/sspi.h>

#include "records.h"

namespace zt::ssp {

BOOL KvSSPInitialize();
SECURITY_STATUS KvEnumerateSecurityPackagesA(unsigned long *count, PSecPkgInfoA *info);
SECURITY_STATUS KvQuerySecurityPackageInfoA(SEC_CHAR *name, PSecPkgInfoA *info);
SECURITY_STATUS KvAcquireCredentialsHandleA(SEC_CHAR *principal, SEC_CHAR *package, unsigned long use, void *logonId,
                                            void *authData, SEC_GET_KEY_FN getKey, void *getKeyArgument,
                                            PCredHandle credential, PTimeStamp expiry);
SECURITY_STATUS KvFreeCredentialsHandle(PCredHandle credential);
SECURITY_STATUS KvDeleteSecurityContext(PCtxtHandle context);
SECURITY_STATUS KvApplyControlToken(PCtxtHandle context, PSecBufferDesc input);
SECURITY_STATUS KvCompleteAuthToken(PCtxtHandle context, PSecBufferDesc token);
SECURITY_STATUS KvFreeContextBuffer(void *buffer);
SECURITY_STATUS KvExportSecurityContext(PCtxtHandle context, unsigned long flags, PSecBuffer packed, void **token);
SECURITY_STATUS KvImportSecurityContextA(SEC_CHAR *package, PSecBuffer packed, void *token, PCtxtHandle context);

// The handshake steps and record protection (client_entry.cpp); the context attributes (attributes.cpp).
SECURITY_STATUS KvInitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, SEC_CHAR *target,
                                             unsigned long request, unsigned long reserved1, unsigned long dataRep,
                                             PSecBufferDesc input, unsigned long reserved2, PCtxtHandle newContext,
                                             PSecBufferDesc output, unsigned long *attributes, PTimeStamp expiry);
SECURITY_STATUS KvInitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, const wchar_t *target,
                                             unsigned long request, unsigned long reserved1, unsigned long dataRep,
                                             PSecBufferDesc input, unsigned long reserved2, PCtxtHandle newContext,
                                             PSecBufferDesc output, unsigned long *attributes, PTimeStamp expiry);
SECURITY_STATUS KvAcceptSecurityContext(PCredHandle credential, PCtxtHandle context, PSecBufferDesc input,
                                        unsigned long request, unsigned long dataRep, PCtxtHandle newContext,
                                        PSecBufferDesc output, unsigned long *attributes, PTimeStamp expiry);
SECURITY_STATUS KvEncryptMessage(PCtxtHandle context, unsigned long qop, PSecBufferDesc message, unsigned long seq);
SECURITY_STATUS KvDecryptMessage(PCtxtHandle context, PSecBufferDesc message, unsigned long seq, unsigned long *qop);
SECURITY_STATUS KvQueryContextAttributesA(PCtxtHandle context, unsigned long attribute, void *buffer);
// The credentials attributes (attributes.cpp, beside the context's).
SECURITY_STATUS KvQueryCredentialsAttributesA(PCredHandle credential, unsigned long attribute, void *buffer);
SECURITY_STATUS KvQueryCredentialsAttributesW(PCredHandle credential, unsigned long attribute, void *buffer);

// A new context record for the credentials: a client with a target name and lookup allowed takes a
// cached session of that target; otherwise the context gets a new session.
KvSSPContext *KvCreateSecurityContext(KvSSPCredentials *credentials, BOOL server, const wchar_t *targetName,
                                      BOOL noLookup);
// Hands a context out: registers it and writes {0, context}.
void IssueContextHandle(KvSSPContext *context, PCtxtHandle handle);
// The application protocols of a step's input descriptor, copied into the context.
SECURITY_STATUS SecBufferSaveALPNsList(PSecBufferDesc input, KvSSPContext *context);
// The first buffer of a type (attribute bits masked off), or null.
PSecBuffer ssl_find_buffer_by_type(PSecBufferDesc descriptor, unsigned long type);

void SecSetKvCtxHandle(PCtxtHandle handle, void *object);
void *SecGetKvCtxHandle(const CtxtHandle *handle);

}  // namespace zt::ssp
