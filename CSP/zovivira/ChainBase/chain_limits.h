// The bounds of the issuer search. Crafted cross-certificate meshes would make an unbounded search
// exponential and long paths would exhaust the stack, so every chain call works within these.
#pragma once

// Certificates in one path; deeper branches end as partial chains.
constexpr unsigned kMaxChainLength = 32;
// Builders nested inside revocation checks; deeper checks answer "undetermined".
constexpr unsigned kMaxBuilderNesting = 8;
// Issuer candidates examined by one chain call, nested builders included.
constexpr unsigned kMaxCandidateExaminations = 1000;
// Issuer downloads over the network in one verification, and certificates taken from one download.
constexpr unsigned kMaxIssuerDownloads = 16;
constexpr unsigned kMaxDownloadedCertificates = 64;
