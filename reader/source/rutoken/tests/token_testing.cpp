// The simulated Rutoken of the tests behind the reader transport.
#include "token_testing.h"

#include "cardsim/micron.h"
#include "hex.h"
#include "pcsc_testing.h"

namespace zt::rutoken::testing {

BoundContext::BoundContext(int32_t model, const TReaderTransport_ &transport) : context_(model) {
    context_.model = model;
    context_.processor = CreateProcessorForModel(&context_, model);
    context_.sendApdu = transport.SendAPDU;
    context_.sendSimpleApdu = transport.SendSimpleAPDU;
    context_.transportContext = transport.reader;
}

BoundContext::~BoundContext() { delete context_.processor; }

namespace {

cardsim::RutokenDialect DialectOf(int32_t model) {
    return model == kRutokenModelS ? cardsim::RutokenDialect::S : cardsim::RutokenDialect::Ecp;
}

std::shared_ptr<cardsim::Personality> PersonalityOf(int32_t model, const char *atr,
                                                    std::shared_ptr<cardsim::RutokenPinPad> pinpad) {
    if (IsMicronModel(model)) return cardsim::RutokenMicronPersonality(zt::testing::FromHex(atr));
    return cardsim::RutokenPersonality(zt::testing::FromHex(atr), DialectOf(model), std::move(pinpad));
}

}  // namespace

LinkedToken::LinkedToken(int32_t model, const char *atr)
    : pinpad_(model == kRutokenModelPinPad ? std::make_shared<cardsim::RutokenPinPad>() : nullptr),
      card_(PersonalityOf(model, atr, pinpad_)) {
    cardsim::SetUpRutoken(card_, DialectOf(model));
    // The micron models carry their second application's file system from the start.
    if (IsMicronModel(model)) cardsim::SetUpMicron(card_);
    card_.PowerOn();
    card_.ClearLog();
    link_ = {Exchange, Status, this};
    reader_.link = &link_;
    reader_.protocol = card_.IsT0() ? READER_PROTOCOL_T0 : READER_PROTOCOL_T1;
    pcsc_fill_transport(&reader_, nullptr, &transport_);
    bound_ = std::make_unique<BoundContext>(model, transport_);
}

std::vector<std::string> LinkedToken::commands() const {
    std::vector<std::string> sent;
    for (const cardsim::LogEntry &entry : card_.Log()) {
        if (entry.event.empty()) sent.push_back(zt::testing::ToHex(entry.command));
    }
    return sent;
}

void LinkedToken::fault(size_t n, cardsim::Fault::Kind kind, size_t length, uint16_t status) {
    cardsim::Fault fault;
    fault.kind = kind;
    fault.length = length;
    fault.status = status;
    card_.ScriptFault(n, fault);
}

DWORD LinkedToken::Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                            DWORD *answerLength) {
    return zt::pcsc::testing::LinkAnswer(
        static_cast<LinkedToken *>(user)->card_.Transmit(cardsim::Bytes(command, command + length)), answer,
        answerLength);
}

DWORD LinkedToken::Status(void *user, TPCSCContext_ *) {
    return static_cast<LinkedToken *>(user)->card_.Powered() ? 0 : SCARD_W_REMOVED_CARD;
}

ModuleOnToken::ModuleOnToken(const TSupSysFunctionTable_ *table, int32_t model, const char *atr) : token_(model, atr) {
    instance_.table = table;
    TSupSysRegisterBlock_ registration{};
    registered_ = supsys_call(&instance_, SUPSYS_FUN_REGISTER, &registration);
    instance_.handler_context = registration.handler_context;
    if (registered_ != 0) return;
    TReaderTransport_ transport = token_.transport();
    registered_ = supsys_call(&instance_, SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport);
    applets_ = transport.carrier_count;
}

ModuleOnToken::~ModuleOnToken() {
    if (instance_.handler_context != nullptr) supsys_call(&instance_, SUPSYS_FUN_UNREGISTER, nullptr);
}

DWORD ModuleOnToken::select(uint32_t applet) {
    TSupSysFlagWord_ word{applet};
    return call(SUPSYS_FUN_SELECT_APPLET, &word);
}

void OpenContainer(TRuTokenContext_ &context, uint16_t folder, const char *name) {
    context.selectedFolder = folder;
    context.containerName = name;
}

}  // namespace zt::rutoken::testing
