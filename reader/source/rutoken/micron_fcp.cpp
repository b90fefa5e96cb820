// The micron application's file-control templates: access rules, security attributes, the proprietary block of
// key and PIN objects, and the FCP itself, each written as CREATE FILE takes it.
#include <winapi/errors.h>

#include "rutoken/micron.h"

namespace micron {
namespace {

constexpr uint8_t kTagAlways = 0x90;
constexpr uint8_t kTagNever = 0x97;
constexpr uint8_t kTagPinRule = 0xA4;
constexpr uint8_t kTagKeyReference = 0x83;
constexpr uint8_t kTagOr = 0xA0;
constexpr uint8_t kTagAttribute = 0xAB;
constexpr uint8_t kTagAccessMode = 0x80;
constexpr uint8_t kTagAttributes = 0xA0;
constexpr uint8_t kTagTemplate = 0x62;
constexpr uint8_t kTagSize = 0x80;
constexpr uint8_t kTagDescriptor = 0x82;
constexpr uint8_t kTagFid = 0x83;

// Key-object tags of the proprietary block.
constexpr uint8_t kTagKeyReferenceId = 0x87;
constexpr uint8_t kTagKeyLimit = 0x89;
constexpr uint8_t kPasswordKind = 0x00;
constexpr uint16_t kPasswordFlags = 0x0800;

void Append(ByteVector &out, const ByteVector &more) { out.insert(out.end(), more.begin(), more.end()); }

// tag, length of the body, body.
ByteVector Wrapped(uint8_t tag, const ByteVector &body) {
    ByteVector out{tag, static_cast<uint8_t>(body.size())};
    Append(out, body);
    return out;
}

}  // namespace

const AccessRule userAccess(kUserSanction);
const AccessRule adminAccess(kAdminSanction);
const ComplexOrRule adminOrUserAccess(&adminAccess, &userAccess);
const AccessRule alwaysAccess(0);
const AccessRule neverAccess(kNoSanction);

ByteVector AccessRule::toBuffer() const {
    if (pin_ == 0) return {kTagAlways, 0x00};
    if (pin_ == kNoSanction) return {kTagNever, 0x00};
    return {kTagPinRule, 0x03, kTagKeyReference, 0x01, pin_};
}

ByteVector ComplexOrRule::toBuffer() const {
    ByteVector body = first_->toBuffer();
    Append(body, second_->toBuffer());
    return Wrapped(kTagOr, body);
}

ByteVector SimpleSecurityAttributes::toBuffer() const {
    ByteVector body{kTagAccessMode, 0x01, mode_};
    Append(body, rule_->toBuffer());
    return Wrapped(kTagAttribute, body);
}

ByteVector SecurityAttributes::toBuffer() const {
    ByteVector body;
    for (const SimpleSecurityAttributes &attribute : list_) Append(body, attribute.toBuffer());
    return Wrapped(kTagAttributes, body);
}

ByteVector KeyUsageModes::toBuffer() const {
    if (modes_.empty()) return {};
    ByteVector body;
    for (const auto &[tag, value] : modes_) body.insert(body.end(), {tag, 0x01, value});
    return Wrapped(kTagAttribute, body);
}

ByteVector NonStandardTags::toBuffer() const {
    ByteVector body;
    for (const auto &[tag, value] : bytes_) body.insert(body.end(), {tag, 0x01, value});
    for (const auto &[tag, value] : words_) {
        body.insert(body.end(), {tag, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    }
    Append(body, usage_.toBuffer());
    return Wrapped(kTagProprietary, body);
}

ByteVector FCP::toBuffer() const {
    ByteVector body;
    // Key and PIN objects have no size of their own.
    if (descriptor_ != kKeyObject) {
        if (size_ < 0x100) {
            body.insert(body.end(), {kTagSize, 0x01, static_cast<uint8_t>(size_)});
        } else {
            body.insert(body.end(), {kTagSize, 0x02, static_cast<uint8_t>(size_ >> 8), static_cast<uint8_t>(size_)});
        }
    }
    body.insert(body.end(), {kTagDescriptor, 0x01, descriptor_});
    body.insert(body.end(), {kTagFid, 0x02, static_cast<uint8_t>(fid_ >> 8), static_cast<uint8_t>(fid_)});
    Append(body, attributes_.toBuffer());
    return Wrapped(kTagTemplate, body);
}

ByteVector KeyFileFcp::toBuffer() const {
    ByteVector out = FCP::toBuffer();
    Append(out, tags_.toBuffer());
    out[1] = static_cast<uint8_t>(out.size() - 2);
    return out;
}

Gost2001Key::Gost2001Key(uint8_t keyId, char letter, bool rsf, bool publicKey, bool extraBit,
                         SecurityAttributes attributes)
    : KeyFileFcp(kKeyObject, std::move(attributes), keyId, 0) {
    uint8_t paramset = 0;
    switch (letter) {
    case 'A':
        paramset = kParamsetA;
        break;
    case 'B':
        paramset = kParamsetB;
        break;
    case 'C':
        paramset = kParamsetC;
        break;
    default:
        status_ = ERROR_INVALID_PARAMETER;
        break;
    }
    tags_.addByte(kTagKeyKind, kGostKeyKind);
    tags_.addByte(kTagKeyReferenceId,
                  static_cast<uint8_t>(keyId | (publicKey ? kPublicKeyReference : kPrivateKeyReference)));
    if (paramset != 0) {
        tags_.addByte(kTagParamset, paramset);
        tags_.addByte(kTagKeyLimit, 0xFF);
    }
    tags_.addWord(kTagKeyFlags, static_cast<uint16_t>((rsf ? 0x0400 : 0) | (publicKey ? 0x0080 : 0x00C0)));
    if (paramset != 0) {
        tags_.usage().add(0x80, 0x08);
        tags_.usage().add(0x81, static_cast<uint8_t>((publicKey ? 4 : 0) + (extraBit ? 1 : 0)));
        tags_.usage().add(0x82, 0x00);
        tags_.usage().add(0x83, 0x00);
    }
}

PasswordFCP::PasswordFCP(uint16_t fid, uint8_t reference, uint8_t retries, SecurityAttributes attributes)
    : KeyFileFcp(kKeyObject, std::move(attributes), fid, 0) {
    tags_.addByte(kTagKeyKind, kPasswordKind);
    tags_.addByte(kTagKeyReferenceId, reference);
    tags_.addByte(kTagKeyLimit, retries);
    tags_.addWord(kTagKeyFlags, kPasswordFlags);
    for (uint8_t tag : {0x80, 0x81, 0x82, 0x83}) tags_.usage().add(tag, 0x00);
}

}  // namespace micron
