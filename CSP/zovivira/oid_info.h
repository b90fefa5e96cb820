// The OID information registry's internal side: the configuration load and the enumerator classes the
// GOST look-ups walk the table with.
#pragma once

#include <string>

#include <winapi/crypt.h>

namespace zt::capi {

// Fills the table from "\config\OID\" once (again after a failed try); false with CRYPT_E_OID_FORMAT when the
// configuration cannot be searched.
bool CryptLoadOIDInfo();

}  // namespace zt::capi

namespace ATL2 {

// A walk over the table with CryptEnumOIDInfo: OnOidInfo answers true to go on.
class COidInfoEnum {
public:
    virtual bool OnOidInfo(PCCRYPT_OID_INFO info) = 0;
    virtual ~COidInfoEnum() = default;
    static BOOL EnumOIDInfoCallback(PCCRYPT_OID_INFO info, void *argument);
    // Walks the entries of one group (0: all) until OnOidInfo answers false.
    void Enum(DWORD group);
};

}  // namespace ATL2

// The first entry with the OID whose ALG_ID is of the class wanted (signature 0x2000, exchange 0xa000).
class CFindPubKeyAlgId : public ATL2::COidInfoEnum {
public:
    CFindPubKeyAlgId(const char *oid, ALG_ID algorithm_class) : oid_(oid), class_(algorithm_class) {}
    bool OnOidInfo(PCCRYPT_OID_INFO info) override;
    ALG_ID found_algid() const { return algid_; }
    PCCRYPT_OID_INFO found() const { return found_; }

private:
    std::string oid_;
    ALG_ID algid_ = 0;
    ALG_ID class_;
    PCCRYPT_OID_INFO found_ = nullptr;
};

// The first entry whose ExtraInfo starts with the signature-class public-key ALG_ID given.
class CFindSignatureOidInfo : public ATL2::COidInfoEnum {
public:
    explicit CFindSignatureOidInfo(ALG_ID public_key) : public_key_(public_key) {}
    bool OnOidInfo(PCCRYPT_OID_INFO info) override;
    PCCRYPT_OID_INFO found() const { return found_; }

private:
    ALG_ID public_key_;
    PCCRYPT_OID_INFO found_ = nullptr;
};
