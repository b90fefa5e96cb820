// The limits of retrieval by URL that the chain builder shares with the retrieval functions.
#pragma once

#include <cstddef>
#include <string>

// A retrieval never waits without end: a time-out of 0 means this much for a download.
constexpr unsigned kDefaultDownloadTimeoutMs = 15000;
constexpr unsigned kPkiRequestTimeoutMs = 5000;
constexpr size_t kMaxUrlLength = 4096;
constexpr size_t kMaxPkiRequestText = 254;

// Only http and https URLs with a host, without blanks or control characters and of at most
// kMaxUrlLength characters are fetched: URLs come from certificates, and libcurl speaks many protocols.
bool IsRetrievableUrl(const char *url);

// A wide text in code page 0; false when a character has no counterpart there.
bool NarrowTextUnbounded(const wchar_t *text, std::string &out);
