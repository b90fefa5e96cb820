// A simulated Rutoken behind the reader transport, in this process (the transport's card link) or through pcscd,
// with a token context and the model's processor bound to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/rutoken.h"
#include "pcsc/reader_context.h"
#include "rutoken/apdu_processor.h"
#include "rutoken/token_context.h"
#include "support/supsys.h"

namespace zt::rutoken::testing {

// ATRs of the models the tests run: model 1 (T=1), model 4 (T=0), model 0, model 2, model 6 and the micron
// models 8 and 9.
constexpr const char *kAtrEcp = "3B8B015275746F6B656E20445320C1";
constexpr const char *kAtrLite = "3B8B015275746F6B656E6C697465C2";
constexpr const char *kAtrPinPad = "3B8B01527450494E5061642020329C";
constexpr const char *kAtrEcpSc = "3B9C96005275746F6B656E4543507363";
constexpr const char *kAtrS = "3B8B015275746F6B656E20454350A0";
constexpr const char *kAtrEcpM = "3B18967275746F6B656E6D";
constexpr const char *kAtrEcpMSc = "3B1A967275746F6B656E6D7363";

// A context of the model with its processor, talking through a transport.
class BoundContext {
public:
    BoundContext(int32_t model, const TReaderTransport_ &transport);
    ~BoundContext();
    BoundContext(const BoundContext &) = delete;
    BoundContext &operator=(const BoundContext &) = delete;

    TRuTokenContext_ &context() { return context_; }
    ApduProcesserBase &processor() { return *context_.processor; }
    RutokenApduProcesser &rutoken() { return static_cast<RutokenApduProcesser &>(*context_.processor); }

private:
    TRuTokenContext_ context_;
};

// A fresh simulated token of the model in this process.
class LinkedToken {
public:
    LinkedToken(int32_t model, const char *atr);
    LinkedToken(const LinkedToken &) = delete;
    LinkedToken &operator=(const LinkedToken &) = delete;

    cardsim::Card &card() { return card_; }
    TRuTokenContext_ &context() { return bound_->context(); }
    ApduProcesserBase &processor() { return bound_->processor(); }
    RutokenApduProcesser &rutoken() { return bound_->rutoken(); }
    // The commands the token received since the last clear, in hexadecimal (GET RESPONSE included).
    std::vector<std::string> commands() const;
    void clear() { card_.ClearLog(); }
    // Scripts a fault for the n-th command from now.
    void fault(size_t n, cardsim::Fault::Kind kind, size_t length = 0, uint16_t status = 0);
    const TReaderTransport_ &transport() const { return transport_; }
    // The PIN-pad's display and button (model 6 only; null for the others).
    cardsim::RutokenPinPad *pinpad() { return pinpad_.get(); }

private:
    static DWORD Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                          DWORD *answerLength);
    static DWORD Status(void *user, TPCSCContext_ *);

    std::shared_ptr<cardsim::RutokenPinPad> pinpad_;
    cardsim::Card card_;
    TPcscCardLink_ link_{};
    TPCSCContext_ reader_{};
    TReaderTransport_ transport_{};
    std::unique_ptr<BoundContext> bound_;
};

// A carrier module registered through its table for a fresh simulated token of the model in this process and
// attached to the token's transport, as the PC/SC reader module attaches it.
class ModuleOnToken {
public:
    ModuleOnToken(const TSupSysFunctionTable_ *table, int32_t model, const char *atr);
    ~ModuleOnToken();
    ModuleOnToken(const ModuleOnToken &) = delete;
    ModuleOnToken &operator=(const ModuleOnToken &) = delete;

    // The registration's and the attachment's result, and the applets the module offered.
    DWORD registered() const { return registered_; }
    uint32_t applets() const { return applets_; }
    const TSupSysContext_ *instance() const { return &instance_; }
    TRuTokenContext_ &context() { return *static_cast<TRuTokenContext_ *>(instance_.handler_context); }
    LinkedToken &token() { return token_; }
    DWORD call(DWORD id, void *block) { return supsys_call(&instance_, id, block); }
    DWORD select(uint32_t applet);

private:
    LinkedToken token_;
    TSupSysContext_ instance_{};
    DWORD registered_ = 0;
    uint32_t applets_ = 0;
};

// The container folder and name file a key pair is recorded in.
void OpenContainer(TRuTokenContext_ &context, uint16_t folder, const char *name);

}  // namespace zt::rutoken::testing
