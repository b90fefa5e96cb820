// Numbered event messages of the TLS package: an event number and its inserts become one line of the
// package's trace. Events carry codes, statuses and names only.
#pragma once

#include <winapi/types.h>

namespace zt::ssp {

enum : DWORD {
    kEventCspError = 0xC264012Cu,
    kEventServerCertificateMissing = 0xC2640132u,
    kEventProtocolError = 0xC2640133u,
    kEventBadKeySpec = 0xC2640146u,
    kEventServerContainerError = 0xC2640147u,
    kEventOwnCertificateInvalid = 0x82640131u,
    kEventCertificateStatus = 0x426401FCu,
    kEventCertificateValidated = 0x426401FDu,
    kEventCertificatePolicyStatus = 0x42640200u,
    kEventServerCertificateInvalid = 0xC2640139u,
    kEventClientCertificateInvalid = 0x82640192u,
    kEventServerContainer = 0x42640201u,
    kEventCredentialsCreated = 0x42640202u,
    kEventOwnKeyUsage = 0xC264012Fu,
    kEventOwnChainFailed = 0xC2640130u,
    kEventPrivateKey = 0xC2640135u,
    kEventPremasterImport = 0xC2640136u,
    kEventClientKeyMissing = 0xC2640137u,
    kEventAsn1Codec = 0xC2640138u,
    kEventUnsupportedKey = 0xC264013Eu,
    kEventRenegotiationInfoInvalid = 0xC2640141u,
    kEventRenegotiationInfoMissing = 0xC2640142u,
    kEventRenegotiationRefused = 0xC2640143u,
};

// The event's text, or null for an unknown event.
const char *EventText(DWORD event);

}  // namespace zt::ssp

// Inserts in order: text, second text, then the code as "0x%x" (hex flag) or, for a non-zero code, its
// system message followed by the code as "0x%x".
void AddToMessageLog(BOOL hex, DWORD event, DWORD reserved, DWORD code, const char *text, const char *text2);
