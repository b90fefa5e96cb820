// The per-model handlers: the model table (configuration path, ATR, unique-name prefixes, registry folders,
// PIN-pad visualisation flags) and the routines that ask the token in the model's way.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <support/registry.h>
#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/token_handlers.h"

namespace {

constexpr uint16_t kKeptFkcBits = 0xF888;
constexpr uint32_t kAuthRutokenDefault = 0x0D00;
constexpr uint32_t kAuthRutoken = 0x0900;
constexpr uint32_t kAuthMicronDefault = 0x4400;
constexpr uint32_t kAuthMicron = 0x4000;
constexpr uint16_t kFkcMicron = 0x0002;
constexpr uint16_t kPinMicronWidest = 255;
constexpr uint16_t kPinMinimumFixed = 1;
constexpr uint16_t kPinMaximumFixed = 16;
constexpr char kPinPadConfig[] = "\\config\\KeyCarriers\\RutokenPinPad\\Default";

constexpr uint8_t kAtrS[] = {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x20, 0x45, 0x43, 0x50, 0xA0};
constexpr uint8_t kAtrEcp[] = {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B,
                               0x65, 0x6E, 0x20, 0x44, 0x53, 0x20, 0xC1};
constexpr uint8_t kAtrLite[] = {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B,
                                0x65, 0x6E, 0x6C, 0x69, 0x74, 0x65, 0xC2};
constexpr uint8_t kAtrEcpSc[] = {0x3B, 0x9C, 0x96, 0x00, 0x52, 0x75, 0x74, 0x6F,
                                 0x6B, 0x65, 0x6E, 0x45, 0x43, 0x50, 0x73, 0x63};
constexpr uint8_t kAtrLiteSc2[] = {0x3B, 0x9E, 0x96, 0x00, 0x52, 0x75, 0x74, 0x6F, 0x6B,
                                   0x65, 0x6E, 0x4C, 0x69, 0x74, 0x65, 0x53, 0x43, 0x32};
constexpr uint8_t kAtrPinPad[] = {0x3B, 0x8B, 0x01, 0x52, 0x74, 0x50, 0x49, 0x4E,
                                  0x50, 0x61, 0x64, 0x20, 0x20, 0x32, 0x9C};
constexpr uint8_t kAtrEcpM[] = {0x3B, 0x18, 0x96, 0x72, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x6D};
constexpr uint8_t kAtrEcpMSc[] = {0x3B, 0x1A, 0x96, 0x72, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x6D, 0x73, 0x63};
// Every mask is all ones: an ATR matches byte for byte.
constexpr uint8_t kFullMask[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint16_t PinPadVisualisation() {
    uint16_t flags = 0;
    const auto set = [&](const char *name, uint16_t bit) {
        char path[sizeof kPinPadConfig + 32];
        snprintf(path, sizeof path, "%s\\%s", kPinPadConfig, name);
        long value = 0;
        if (support_registry_get_long(path, &value) == 0 && value != 0) flags |= bit;
    };
    set("NoVisualSign", kRutokenNoVisualSign);
    set("VisualPassword", kRutokenVisualPassword);
    return flags;
}

struct ModelRow {
    int32_t model;
    const char *config;
    const uint8_t *atr;
    uint32_t atrLength;
    TUniquePrefixesBlock prefixes;
    bool registryFolders;
    uint16_t (*visualFlags)();
};

template <size_t N>
constexpr uint32_t LengthOf(const uint8_t (&)[N]) {
    return N;
}

constexpr ModelRow kModels[] = {
    {kRutokenModelS, "Rutoken", kAtrS, LengthOf(kAtrS), {{"rutoken_", nullptr, nullptr}}, true, nullptr},
    {kRutokenModelEcp,
     "RutokenECP",
     kAtrEcp,
     LengthOf(kAtrEcp),
     {{"rutoken_ecp_", "rutoken_crypt_", "rutoken_pkcs_"}},
     true,
     nullptr},
    {kRutokenModelLite,
     "RutokenLite",
     kAtrLite,
     LengthOf(kAtrLite),
     {{"rutoken_lt_", nullptr, nullptr}},
     true,
     nullptr},
    {kRutokenModelEcpSc,
     "RutokenECPSC",
     kAtrEcpSc,
     LengthOf(kAtrEcpSc),
     {{"rutoken_ecp_sc_", "rutoken_crypt_sc_", "rutoken_pkcs_sc_"}},
     true,
     nullptr},
    {kRutokenModelLiteSc2,
     "RutokenLiteSC2",
     kAtrLiteSc2,
     LengthOf(kAtrLiteSc2),
     {{"rutoken_lite_sc2_", nullptr, nullptr}},
     true,
     nullptr},
    {kRutokenModelPinPad,
     "RutokenPinPad",
     kAtrPinPad,
     LengthOf(kAtrPinPad),
     {{nullptr, "pinpad_", "pinpad_pkcs_"}},
     false,
     PinPadVisualisation},
    {kRutokenModelFkcOld, "RutokenFkcOld", kAtrS, LengthOf(kAtrS), {{"rutoken_ecp_", nullptr, nullptr}}, true, nullptr},
    {kRutokenModelEcpM,
     "RutokenECPM",
     kAtrEcpM,
     LengthOf(kAtrEcpM),
     {{"rutoken_ecp_m_", "rutoken_crypt_m_", nullptr}},
     true,
     nullptr},
    {kRutokenModelEcpMSc,
     "RutokenECPMSC",
     kAtrEcpMSc,
     LengthOf(kAtrEcpMSc),
     {{"rutoken_ecp_m_sc_", "rutoken_crypt_m_sc_", nullptr}},
     true,
     nullptr},
};

const ModelRow *RowOf(int32_t model) {
    const ModelRow *row = std::find_if(std::begin(kModels), std::end(kModels),
                                       [model](const ModelRow &candidate) { return candidate.model == model; });
    return row == std::end(kModels) ? nullptr : row;
}

DWORD NominalSize(ApduProcesserBase *, uint16_t, uint64_t nominal, uint64_t *size) {
    *size = nominal;
    return 0;
}

// The PIN-pad keeps a file's own length in its first two bytes (big-endian).
DWORD PinPadSize(ApduProcesserBase *processor, uint16_t fileId, uint64_t nominal, uint64_t *size) {
    if (fileId == kRutokenDefaultKeyFile) return NominalSize(processor, fileId, nominal, size);
    uint8_t prefix[2] = {};
    uint32_t length = sizeof prefix;
    if (const DWORD result = processor->ReadBinary(&length, prefix, 0); result != 0) return result;
    if (length != sizeof prefix) return RUTOKEN_E_BAD_ANSWER;
    *size = static_cast<uint64_t>(prefix[0] << 8 | prefix[1]);
    return *size > nominal ? ERROR_BAD_FORMAT : 0;
}

DWORD RutokenAuthKinds(ApduProcesserBase *processor, uint32_t *flags) {
    bool defaultPin = false;
    if (const DWORD result = processor->CardAuthFlags(&defaultPin); result != 0) return result;
    *flags |= defaultPin ? kAuthRutokenDefault : kAuthRutoken;
    return 0;
}

DWORD MicronAuthKinds(ApduProcesserBase *processor, uint32_t *flags) {
    bool defaultPin = false;
    if (const DWORD result = processor->CardAuthFlags(&defaultPin); result != 0) return result;
    *flags |= defaultPin ? kAuthMicronDefault : kAuthMicron;
    return 0;
}

DWORD NoAuthKinds(ApduProcesserBase *, uint32_t *) { return 0; }

DWORD RutokenFkcFlags(bool gost512, uint16_t *flags) {
    *flags = static_cast<uint16_t>((*flags & kKeptFkcBits) | (gost512 ? 0x0622 : 0x0222));
    return 0;
}

DWORD PinPadFkcFlags(bool gost512, uint16_t *flags) {
    *flags = static_cast<uint16_t>((*flags & kKeptFkcBits) | (gost512 ? 0x0732 : 0x0332));
    return 0;
}

DWORD MicronFkcFlags(bool, uint16_t *flags) {
    *flags = static_cast<uint16_t>((*flags & kKeptFkcBits) | kFkcMicron);
    return 0;
}

DWORD NoFkcFlags(bool, uint16_t *) { return ERROR_NOT_SUPPORTED; }

DWORD FixedPinInfo(ApduProcesserBase *, uint8_t, TPinProperties_ *properties) {
    *properties = {kPinMinimumFixed, kPinMaximumFixed, false};
    return 0;
}

DWORD TokenPinInfo(ApduProcesserBase *processor, uint8_t reference, TPinProperties_ *properties) {
    return processor->GetPinInfo(reference, &properties->utf8, &properties->minimum, &properties->maximum);
}

DWORD TokenPinInfoNoUtf8(ApduProcesserBase *processor, uint8_t reference, TPinProperties_ *properties) {
    const DWORD result = TokenPinInfo(processor, reference, properties);
    properties->utf8 = false;
    return result;
}

// The micron application's PIN limits fit one byte. A policy without a minimum asks for at least one character:
// a minimum of 255 would refuse every PIN under the maximum.
DWORD MicronPinInfo(ApduProcesserBase *processor, uint8_t reference, TPinProperties_ *properties) {
    if (const DWORD result = TokenPinInfo(processor, reference, properties); result != 0) return result;
    if (properties->maximum > kPinMicronWidest) properties->maximum = kPinMicronWidest;
    if (properties->minimum == 0) properties->minimum = 1;
    return 0;
}

}  // namespace

GetAtrMaskFunctor::GetAtrMaskFunctor(const TAtrInfoBlock &block)
    : atr_(block.atr, block.atr + block.length),
      mask_(block.mask, block.mask + block.length),
      length_(static_cast<uint8_t>(block.length)) {}

DWORD GetAtrMaskFunctor::operator()(uint8_t *atr, uint8_t *atrLength, uint8_t *mask, uint8_t *maskLength) const {
    if (atr == nullptr || atrLength == nullptr || mask == nullptr || maskLength == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::copy(atr_.begin(), atr_.end(), atr);
    std::copy(mask_.begin(), mask_.end(), mask);
    *atrLength = length_;
    *maskLength = length_;
    return 0;
}

DWORD GetUniquePrefixFunctor::operator()(uint32_t applet, std::string &prefix) const {
    if (applet >= std::size(block_.prefixes) || block_.prefixes[applet] == nullptr) return ERROR_NOT_SUPPORTED;
    prefix = block_.prefixes[applet];
    return 0;
}

DWORD TTokenConstHandler::GetCarrierConfigPath(std::string &path) const {
    path = configPath_;
    return 0;
}

TTokenConstHandler createTokenConstHandler(int32_t model) {
    TTokenConstHandler handler;
    const ModelRow *row = RowOf(model);
    if (row == nullptr) return handler;
    handler.configPath_ = std::string("\\config\\KeyCarriers\\") + row->config + "\\Default";
    handler.visualFlags_ = row->visualFlags;
    handler.atrMask_ = GetAtrMaskFunctor(TAtrInfoBlock{row->atr, kFullMask, row->atrLength});
    handler.prefixes_ = GetUniquePrefixFunctor(row->prefixes);
    handler.registryFolders_ = row->registryFolders;
    handler.status_ = 0;
    return handler;
}

TTokenDynamicHandler::~TTokenDynamicHandler() { delete processor_; }

TTokenDynamicHandler::TTokenDynamicHandler(TTokenDynamicHandler &&other) noexcept { *this = std::move(other); }

TTokenDynamicHandler &TTokenDynamicHandler::operator=(TTokenDynamicHandler &&other) noexcept {
    if (this != &other) {
        delete processor_;
        processor_ = std::exchange(other.processor_, nullptr);
        fileSize_ = other.fileSize_;
        authKinds_ = other.authKinds_;
        fkcFlags_ = other.fkcFlags_;
        pinInfo_ = other.pinInfo_;
        status_ = other.status_;
    }
    return *this;
}

DWORD TTokenDynamicHandler::GetFileSize(uint16_t fileId, uint64_t nominal, uint64_t *size) const {
    if (fileSize_ == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    return fileSize_(processor_, fileId, nominal, size);
}

DWORD TTokenDynamicHandler::AddAuthTypes(uint32_t &flags) const {
    if (authKinds_ == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t updated = flags;
    if (const DWORD result = authKinds_(processor_, &updated); result != 0) return result;
    flags = updated;
    return 0;
}

DWORD TTokenDynamicHandler::GetFkcFlags(bool gost512, uint16_t &flags) const {
    if (fkcFlags_ == nullptr) return ERROR_INVALID_PARAMETER;
    return fkcFlags_(gost512, &flags);
}

DWORD TTokenDynamicHandler::GetPinInfo(uint8_t reference, bool &utf8, uint32_t &minimum, uint32_t &maximum) const {
    if (pinInfo_ == nullptr) return ERROR_INVALID_PARAMETER;
    TPinProperties_ properties = {};
    if (const DWORD result = pinInfo_(processor_, reference, &properties); result != 0) return result;
    utf8 = properties.utf8;
    minimum = properties.minimum;
    maximum = properties.maximum;
    return 0;
}

TTokenDynamicHandler createTSpecificTokenDynamicHandler(TRuTokenContext_ *context, int32_t model) {
    TTokenDynamicHandler handler;
    if (RowOf(model) == nullptr) return handler;
    handler.processor_ = CreateProcessorForModel(context, model);
    if (handler.processor_ == nullptr) {
        handler.status_ = NTE_NO_MEMORY;
        return handler;
    }
    handler.fileSize_ = model == kRutokenModelPinPad ? PinPadSize : NominalSize;
    const bool micron = IsMicronModel(model);
    handler.authKinds_ = model == kRutokenModelS ? NoAuthKinds : micron ? MicronAuthKinds : RutokenAuthKinds;
    switch (model) {
    case kRutokenModelEcp:
    case kRutokenModelEcpSc:
    case kRutokenModelFkcOld:
        handler.fkcFlags_ = RutokenFkcFlags;
        break;
    case kRutokenModelPinPad:
        handler.fkcFlags_ = PinPadFkcFlags;
        break;
    case kRutokenModelEcpM:
    case kRutokenModelEcpMSc:
        handler.fkcFlags_ = MicronFkcFlags;
        break;
    default:
        handler.fkcFlags_ = NoFkcFlags;
        break;
    }
    switch (model) {
    case kRutokenModelS:
        handler.pinInfo_ = FixedPinInfo;
        break;
    case kRutokenModelEcp:
    case kRutokenModelEcpSc:
        handler.pinInfo_ = TokenPinInfo;
        break;
    case kRutokenModelEcpM:
    case kRutokenModelEcpMSc:
        handler.pinInfo_ = MicronPinInfo;
        break;
    default:
        handler.pinInfo_ = TokenPinInfoNoUtf8;
        break;
    }
    handler.status_ = 0;
    return handler;
}
