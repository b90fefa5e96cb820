// Revocation by OCSP (RFC 6960): judging one response for one certificate, before it may count as good.
#pragma once

#include <functional>

#include <pki/Blob.h>
#include <pki/ocsp/CertID.h>

#include "zovivira/capi.h"

// What a response is judged against: the issuer I of the certificate, the id and nonce of our request (no
// nonce for a stapled response), and the builder's `now` (the clock) and `time` (the moment the certificate
// is judged at).
struct OcspQuestion {
    PCCERT_CONTEXT issuer = nullptr;
    const Korvel::PKI::OCSP::CCertID *id = nullptr;
    const Korvel::CBlob *nonce = nullptr;
    FILETIME now{};
    FILETIME time{};
    // Whether a responder other than I may speak for I's certificates; the response's certificates are the
    // extra candidates of its path. Absent: only I itself may sign.
    std::function<bool(PCCERT_CONTEXT responder, const Korvel::CBlobList &extra)> delegated;
};

// A revocation result (0xFFFF, 0xFFFE or a reason) and, for an undetermined one that has one, the code of
// the chain policy's error texts (0 otherwise).
struct OcspVerdict {
    DWORD result;
    DWORD code;
};

OcspVerdict JudgeOcspResponse(const Korvel::CBlob &response, const OcspQuestion &question);

// A delegated responder as RFC 6960 section 4.2.2.2 allows it, where no builder is at hand to make its path:
// issued by I itself, for OCSP signing, valid at `time`, and carrying id-pkix-ocsp-nocheck (its own revocation
// is not asked about). The chain builder checks a responder with a nested build instead.
bool DelegatedResponderIssuedBy(PCCERT_CONTEXT responder, PCCERT_CONTEXT issuer, const FILETIME &time);
