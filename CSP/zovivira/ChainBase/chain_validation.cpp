// Validation of a complete candidate path from its trusted root down to the certificate verified: time,
// name chaining, revocation, the certificate and application policy trees, basic constraints, key usage,
// critical extensions and the requested usage.
#include "chain_builder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "name_constraints.h"

namespace {

constexpr char kAnyPolicy[] = "2.5.29.32.0";

// The extensions this validation processes; any other critical one fails the certificate.
bool Processed(const char *oid) {
    static const char *known[] = {"2.5.29.14",
                                  "2.5.29.15",
                                  "2.5.29.16",
                                  "2.5.29.17",
                                  "2.5.29.18",
                                  "2.5.29.19",
                                  "2.5.29.30",
                                  "2.5.29.31",
                                  "2.5.29.32",
                                  "2.5.29.35",
                                  "2.5.29.36",
                                  "2.5.29.37",
                                  "2.5.29.46",
                                  "1.3.6.1.5.5.7.1.1",
                                  "1.3.6.1.4.1.311.21.10",
                                  "1.3.6.1.4.1.311.21.12"};
    for (const char *k : known)
        if (std::strcmp(k, oid) == 0) return true;
    return false;
}

constexpr DWORD kNotSupportedCriticalExtension = 0x08000000;

// One level of a policy tree from the policies of a certificate; the trace texts differ by tree.
void GrowLevel(CertChainBuilder &b, PolicyTree &tree, int d, const std::vector<std::string> &values,
               const char *passOne) {
    auto &parent = tree[d - 1];
    auto &level = tree[d];
    for (const std::string &q : values) {
        if (q == kAnyPolicy) continue;
        b.trace(std::string(passOne) + q + "size of tree " + std::to_string(parent.size()) + " depth " +
                std::to_string(d));
        for (auto &[j, node] : parent) {
            if (node.expected_policy != q && node.expected_policy != kAnyPolicy) continue;
            Policy_leaf leaf;
            leaf.valid_policy = leaf.expected_policy = q;
            leaf.parent_i = d - 1;
            leaf.parent_j = j;
            level[static_cast<int>(level.size())] = leaf;
            ++node.num_child;
            b.trace(" Create new leaf in d.1. oid = " + q + " expected oid prev " + node.expected_policy +
                    " parent i j " + std::to_string(d - 1) + " " + std::to_string(j));
        }
    }
    for (const std::string &q : values) {
        if (q != kAnyPolicy) continue;
        for (auto &[j, node] : parent) {
            Policy_leaf leaf;
            leaf.valid_policy = leaf.expected_policy = node.valid_policy;
            leaf.parent_i = d - 1;
            leaf.parent_j = j;
            level[static_cast<int>(level.size())] = leaf;
            ++node.num_child;
            b.trace(" Create new leaf in d.2. oid = " + node.valid_policy);
        }
    }
}

std::vector<std::string> PolicyIds(const CERT_POLICIES_INFO *info) {
    std::vector<std::string> out;
    for (DWORD k = 0; info != nullptr && k < info->cPolicyInfo; ++k)
        out.emplace_back(
            info->rgPolicyInfo[k].pszPolicyIdentifier != nullptr ? info->rgPolicyInfo[k].pszPolicyIdentifier : "");
    return out;
}

std::vector<std::string> UsageList(const std::map<int, Policy_leaf> &level) {
    std::vector<std::string> out;
    for (const auto &[j, node] : level)
        if (node.valid_policy != kAnyPolicy) out.push_back(node.valid_policy);
    return out;
}

// The application usages a level leaves: none set when only anyPolicy remains ("any"), an empty list when
// nothing survived the path's CAs. The two are opposite answers and must not be told apart by the list alone.
std::optional<std::vector<std::string>> EffectiveUsage(const std::map<int, Policy_leaf> &level) {
    const bool onlyAny = !level.empty() && std::all_of(level.begin(), level.end(), [](const auto &entry) {
        return entry.second.valid_policy == kAnyPolicy;
    });
    if (onlyAny) return std::nullopt;
    return UsageList(level);
}

// Whether the requested usage is among the usages left; AND asks for every identifier, OR for one.
bool Satisfies(const std::vector<std::string> &effective, const CERT_USAGE_MATCH &usage) {
    const bool orMatch = usage.dwType == USAGE_MATCH_TYPE_OR;
    for (DWORD k = 0; k < usage.Usage.cUsageIdentifier; ++k) {
        const char *wanted = usage.Usage.rgpszUsageIdentifier[k];
        const bool found =
            wanted != nullptr && std::find(effective.begin(), effective.end(), wanted) != effective.end();
        if (orMatch && found) return true;
        if (!orMatch && !found) return false;
    }
    return !orMatch;
}

}  // namespace

void clear_tree(PolicyTree &tree) {
    const int levels = static_cast<int>(tree.size());
    for (int v = levels - 2; v >= 1; --v) {
        auto &level = tree[v];
        for (auto it = level.begin(); it != level.end();) {
            if (it->second.num_child == 0) {
                auto parent = tree.find(it->second.parent_i);
                if (parent != tree.end()) {
                    auto p = parent->second.find(it->second.parent_j);
                    if (p != parent->second.end()) --p->second.num_child;
                }
                it = level.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool CertChainBuilder::check_critical_extensions(DWORD alsoOnPath) {
    for (auto it = chain.items.begin(); it != chain.items.end(); ++it) {
        const CERT_INFO *info = it->cert->info();
        for (DWORD k = 0; k < info->cExtension; ++k) {
            const CERT_EXTENSION &e = info->rgExtension[k];
            if (e.fCritical && (e.pszObjId == nullptr || !Processed(e.pszObjId))) {
                trace("  Unsupported critical extension.");
                backup_chain_item(kNotSupportedCriticalExtension, it, 0, alsoOnPath);
                return false;
            }
        }
    }
    return true;
}

bool CertChainBuilder::check_name_constraints(DWORD alsoOnPath) {
    std::vector<NameConstraints> sets;
    for (auto it = chain.items.begin(); it != chain.items.end(); ++it) {
        const CertificateItem &c = *it->cert;
        const bool end = std::next(it) == chain.items.end();
        if (!sets.empty() && (end || !c.is_self_issued())) {
            GeneralNames names;
            const DWORD failure = CertificateNames(c, end, names) ? CheckNameConstraints(names, sets) : 0x800;
            if (failure != 0) {
                trace("  Name constraints are not satisfied.");
                backup_chain_item(failure, it, 0, alsoOnPath);
                return false;
            }
        }
        if (end) break;
        const CERT_EXTENSION *e = CertFindExtension("2.5.29.30", c.info()->cExtension, c.info()->rgExtension);
        if (e == nullptr) continue;
        NameConstraints set;
        if (!DecodeNameConstraints(e->Value.pbData, e->Value.cbData, set)) {
            trace("  Name constraints cannot be decoded.");
            backup_chain_item(0x800, it, 0, alsoOnPath);
            return false;
        }
        sets.push_back(std::move(set));
    }
    return true;
}

bool CertChainBuilder::verify_build_chain() {
    PolicyTree certTree, applTree;
    certTree[0][0] = Policy_leaf();
    applTree[0][0] = Policy_leaf();
    trace("Verifing chain....");
    trace(" initial oid = " + applTree[0][0].valid_policy);
    chain.status = 0;
    for (CertificateChainItem &item : chain.items) item.status = 0;
    // The walk marks undecided revocations on the items it passes; a failure's copy in `backup` keeps them,
    // the path under construction must not, since the search goes on with its items.
    struct ClearMarks {
        Chain &chain;
        ~ClearMarks() {
            for (CertificateChainItem &item : chain.items) item.status = 0;
        }
    } clearMarks{chain};
    // A revocation status that cannot be decided does not end the walk: every other check still runs, and
    // what it finds is recorded beside the undecided bit, which a caller may choose to ignore.
    DWORD undecided = 0;
    const auto recordFailure = [&](TrustStatus status, Chain::Items::iterator at) {
        backup_chain_item(status, at, 0, undecided);
        return false;
    };
    const size_t n = chain.items.size();
    DWORD certExplicit = static_cast<DWORD>(n + 1), applExplicit = static_cast<DWORD>(n + 1);
    uint64_t maxPathLength = n;
    int depth = 1;
    auto issuerAt = chain.items.begin();
    unsigned number = 0;
    for (auto at = chain.items.begin(); at != chain.items.end(); ++at, ++depth) {
        const CertificateItem &c = *at->cert;
        trace(std::to_string(++number) + ". Verifing chain item:\n");
        trace_item(c);
        const bool isRoot = at == issuerAt;
        const CertificateItem &issuer = *issuerAt->cert;
        if (!isRoot && (flags & CertChainBuildFlags::DISABLE_PASS1_QUALITY_FILTERING)) {
            if (!c.was_valid_to_sign(issuer)) return recordFailure(TrustStatus::IS_NOT_TIME_VALID, at);
            if (!c.is_signed_by(&issuer.info()->SubjectPublicKeyInfo))
                return recordFailure(TrustStatus::IS_NOT_SIGNATURE_VALID, at);
        }
        if (!c.time_valid(time)) {
            trace("  Certificate is not time valid.");
            return recordFailure(TrustStatus::IS_NOT_TIME_VALID, at);
        }
        if (!isRoot && !(c.issuer == issuer.subject)) {
            trace("  The certificate issuer name is not the working_issuer_name.");
            backup_chain(TrustStatus::IS_PARTIAL_CHAIN, at);
            return false;
        }
        if (!at->cert.info().trusted) {
            switch (Verify_Certificate_Revocation_With_Mask(at, issuerAt, undecided)) {
            case Revocation::Revoked:
                return false;
            case Revocation::Undecided:
                at->status = TrustStatus::REVOCATION_STATUS_UNKNOWN;
                undecided |= TrustStatus::REVOCATION_STATUS_UNKNOWN;
                break;
            case Revocation::Passed:
                break;
            }
        }

        if (c.policies) {
            trace(" Certificate have certificate policy. Num = " + std::to_string(c.policies->cPolicyInfo));
            GrowLevel(*this, certTree, depth, PolicyIds(c.policies.get()), " cert policy in d.1. oid = ");
        } else {
            certTree[depth];
        }
        std::vector<std::string> appl;
        bool fromEku = false;
        if (c.applicationPolicies) {
            appl = PolicyIds(c.applicationPolicies.get());
        } else if (c.eku) {
            fromEku = true;
            for (DWORD k = 0; k < c.eku->cUsageIdentifier; ++k) appl.emplace_back(c.eku->rgpszUsageIdentifier[k]);
        }
        if (!appl.empty()) {
            trace(std::string("Certificate have") + (fromEku ? " EKU." : " appl policy."));
            GrowLevel(*this, applTree, depth, appl, "  appl/eku policy in d.1. oid = ");
        } else {
            // A certificate that names no usage keeps what the CAs above it allow: it passes the level on as
            // anyPolicy would, so that a CA's usages limit the certificates below it whether they name any or not.
            trace(" No extension. Create new leaf depth" + std::to_string(depth));
            GrowLevel(*this, applTree, depth, {kAnyPolicy}, "  appl/eku policy in d.1. oid = ");
        }
        for (int v = static_cast<int>(applTree.size()) - 1; v >= 1; --v) {
            std::string line = "level = " + std::to_string(v) + " Node size = " + std::to_string(applTree[v].size());
            for (const auto &[j, node] : applTree[v])
                line += " num_child = " + std::to_string(node.num_child) +
                        " parent_i = " + std::to_string(node.parent_i) + " parent_j = " + std::to_string(node.parent_j);
            trace(line);
        }
        if (c.policies) clear_tree(certTree);
        if (!appl.empty()) clear_tree(applTree);
        const auto &p = certTree[depth];
        const auto &a = applTree[depth];
        if (certExplicit == 0 && p.empty()) {
            trace("  Intermediate certificate has no allowed policy and cert_explicit_policy <=0");
            return recordFailure(TrustStatus::IS_NOT_VALID_FOR_USAGE, at);
        }
        if (applExplicit == 0 && a.empty()) {
            trace("  Intermediate certificate has no allowed appl_policy and appl_explicit_policy <=0");
            return recordFailure(TrustStatus::IS_NOT_VALID_FOR_USAGE, at);
        }
        c.issuanceUsage = UsageList(p);
        c.applicationUsage = EffectiveUsage(a);
        if (!c.is_self_issued()) {
            if (certExplicit > 0) --certExplicit;
            if (applExplicit > 0) --applExplicit;
        }
        if (std::next(at) == chain.items.end()) {
            // The usage asked for must be left by the whole path, not only named by the certificate: a CA
            // limited to other usages cannot lend this one to what it issues.
            const bool requested = usage != nullptr && usage->Usage.cUsageIdentifier != 0;
            if (requested && !(c.applicationUsage ? Satisfies(*c.applicationUsage, *usage) : c.is_extKeyUsage(usage))) {
                trace("  extKeyUsage not appropriate");
                return recordFailure(TrustStatus::IS_NOT_VALID_FOR_USAGE, at);
            }
        } else {
            if (c.hasPolicyConstraints && c.policyConstraints.fRequireExplicitPolicy)
                certExplicit = std::min(certExplicit, c.policyConstraints.dwRequireExplicitPolicySkipCerts);
            if (c.hasApplicationPolicyConstraints && c.applicationPolicyConstraints.fRequireExplicitPolicy)
                applExplicit = std::min(applExplicit, c.applicationPolicyConstraints.dwRequireExplicitPolicySkipCerts);
            if (!c.hasBasicConstraints || !c.basicConstraints.fCA) {
                trace("  Intermediate certificate has no basicConstraints extension.");
                return recordFailure(TrustStatus::INVALID_BASIC_CONSTRAINTS, at);
            }
            if (maxPathLength == 0) {
                trace("  max_path_length == 0");
                return recordFailure(TrustStatus::INVALID_BASIC_CONSTRAINTS, at);
            }
            --maxPathLength;
            if (c.basicConstraints.fPathLenConstraint)
                maxPathLength = std::min<uint64_t>(maxPathLength, c.get_pathLenConstraint());
            if (c.keyUsage && c.keyUsage->cbData != 0 && !(c.keyUsage->pbData[0] & 0x04)) {
                trace("  keyCertSign is not set");
                return recordFailure(TrustStatus::IS_NOT_VALID_FOR_USAGE, at);
            }
        }
        if (at != chain.items.begin()) ++issuerAt;
    }
    if (!check_critical_extensions(undecided) || !check_name_constraints(undecided)) return false;
    if (undecided != 0) {
        // Nothing else is wrong: the path fails with the undecided revocation alone, recorded at the first
        // certificate marked with it (the others keep their marks in the copy).
        const auto marked = std::find_if(chain.items.begin(), chain.items.end(),
                                         [](const CertificateChainItem &item) { return item.status != 0; });
        backup_chain_item(TrustStatus::REVOCATION_STATUS_UNKNOWN, marked);
        return false;
    }
    return true;
}
