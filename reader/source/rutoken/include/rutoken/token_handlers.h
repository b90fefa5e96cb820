// What differs between the Rutoken models: the constant facts of a model (configuration path, ATR and mask,
// unique-name prefixes, PIN-pad visualisation flags) and the routines that ask the token in the model's way (file
// sizes, authentication kinds, functional-carrier flags, PIN properties).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <winapi/errors.h>
#include <winapi/types.h>

class ApduProcesserBase;
struct TRuTokenContext_;

/* Model numbers. */
constexpr int32_t kRutokenModelS = 0;
constexpr int32_t kRutokenModelEcp = 1;
constexpr int32_t kRutokenModelLite = 2;
constexpr int32_t kRutokenModelEcpSc = 4;
constexpr int32_t kRutokenModelLiteSc2 = 5;
constexpr int32_t kRutokenModelPinPad = 6;
constexpr int32_t kRutokenModelFkcOld = 7;
constexpr int32_t kRutokenModelEcpM = 8;
constexpr int32_t kRutokenModelEcpMSc = 9;
/* The models that carry the micron application beside the Rutoken one. */
inline bool IsMicronModel(int32_t model) { return model == kRutokenModelEcpM || model == kRutokenModelEcpMSc; }

/* PIN-pad flags. */
constexpr uint16_t kRutokenNoVisualSign = 0x0001;
constexpr uint16_t kRutokenVisualPassword = 0x0002;

struct TPinProperties_ {
    uint16_t minimum;
    uint16_t maximum;
    bool utf8;
};

struct TAtrInfoBlock {
    const uint8_t *atr;
    const uint8_t *mask;
    uint32_t length;
};

struct TUniquePrefixesBlock {
    const char *prefixes[3];
};

class GetAtrMaskFunctor {
public:
    GetAtrMaskFunctor() = default;
    explicit GetAtrMaskFunctor(const TAtrInfoBlock &block);
    DWORD operator()(uint8_t *atr, uint8_t *atrLength, uint8_t *mask, uint8_t *maskLength) const;

private:
    std::vector<uint8_t> atr_, mask_;
    uint8_t length_ = 0;
};

class GetUniquePrefixFunctor {
public:
    GetUniquePrefixFunctor() = default;
    explicit GetUniquePrefixFunctor(const TUniquePrefixesBlock &block) : block_(block) {}
    DWORD operator()(uint32_t applet, std::string &prefix) const;

private:
    TUniquePrefixesBlock block_ = {};
};

class TTokenConstHandler {
public:
    DWORD GetCarrierConfigPath(std::string &path) const;
    DWORD GetUniquePrefix(uint32_t applet, std::string &prefix) const { return prefixes_(applet, prefix); }
    DWORD GetAtrAndMask(uint8_t *atr, uint8_t *atrLength, uint8_t *mask, uint8_t *maskLength) const {
        return atrMask_(atr, atrLength, mask, maskLength);
    }
    bool RegistryFoldersSupported() const { return registryFolders_; }
    /* Read once, at registration. */
    uint16_t VisualisationFlags() const { return visualFlags_ != nullptr ? visualFlags_() : 0; }
    DWORD status() const { return status_; }

private:
    friend TTokenConstHandler createTokenConstHandler(int32_t model);

    std::string configPath_;
    uint16_t (*visualFlags_)() = nullptr;
    GetAtrMaskFunctor atrMask_;
    GetUniquePrefixFunctor prefixes_;
    bool registryFolders_ = false;
    DWORD status_ = ERROR_INVALID_PARAMETER;
};

class TTokenDynamicHandler {
public:
    using FileSizeRoutine = DWORD (*)(ApduProcesserBase *, uint16_t, uint64_t, uint64_t *);
    using AuthKindsRoutine = DWORD (*)(ApduProcesserBase *, uint32_t *);
    using FkcFlagsRoutine = DWORD (*)(bool, uint16_t *);
    using PinInfoRoutine = DWORD (*)(ApduProcesserBase *, uint8_t, TPinProperties_ *);

    TTokenDynamicHandler() = default;
    ~TTokenDynamicHandler();
    TTokenDynamicHandler(TTokenDynamicHandler &&other) noexcept;
    TTokenDynamicHandler &operator=(TTokenDynamicHandler &&other) noexcept;
    TTokenDynamicHandler(const TTokenDynamicHandler &) = delete;
    TTokenDynamicHandler &operator=(const TTokenDynamicHandler &) = delete;

    DWORD GetFileSize(uint16_t fileId, uint64_t nominal, uint64_t *size) const;
    DWORD AddAuthTypes(uint32_t &flags) const;
    DWORD GetFkcFlags(bool gost512, uint16_t &flags) const;
    DWORD GetPinInfo(uint8_t reference, bool &utf8, uint32_t &minimum, uint32_t &maximum) const;
    DWORD status() const { return status_; }

private:
    friend TTokenDynamicHandler createTSpecificTokenDynamicHandler(TRuTokenContext_ *context, int32_t model);

    ApduProcesserBase *processor_ = nullptr;  // owned
    FileSizeRoutine fileSize_ = nullptr;
    AuthKindsRoutine authKinds_ = nullptr;
    FkcFlagsRoutine fkcFlags_ = nullptr;
    PinInfoRoutine pinInfo_ = nullptr;
    DWORD status_ = ERROR_INVALID_PARAMETER;
};

TTokenConstHandler createTokenConstHandler(int32_t model);
TTokenDynamicHandler createTSpecificTokenDynamicHandler(TRuTokenContext_ *context, int32_t model);
