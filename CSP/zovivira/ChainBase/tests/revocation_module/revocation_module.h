// What the test revocation library records of its calls, and how it is told to answer.
#pragma once

#include <winapi/cert_chain.h>

struct RevocationModuleRecord {
    // 0: TRUE; 1: FALSE with CRYPT_E_REVOKED; 2: FALSE with another error.
    int answer = 0;
    int calls = 0;
    DWORD encoding = 0, type = 0, count = 0, flags = 0;
    PCCERT_CONTEXT cert = nullptr;
    DWORD paraSize = 0, statusSize = 0;
    PCCERT_CONTEXT issuer = nullptr;
    bool hasTime = false;
    bool otherMembersZero = false;
};
