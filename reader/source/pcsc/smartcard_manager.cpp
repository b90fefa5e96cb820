// The shared smart-card manager and its C interface.
#include "pcsc/smartcard_manager.h"

#include <pthread.h>
#include <winapi/errors.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "pcsc/scard.h"
#include "pcsc_trace.h"

namespace zt::pcsc {
namespace {

// The reader request codes of the carrier layer (its RDR_REQUEST_MASK): the carrier layer sits above this one,
// so the value is repeated here rather than included.
constexpr DWORD kReaderRequestMask = 0x252D1000u;
// A positive code some card modules answer for a card that went away.
constexpr DWORD kCardGoneCode = 0x23034u;

constexpr uint32_t kScopeSystem = 2;
constexpr uint32_t kShareShared = 2;
constexpr uint32_t kProtocolsAny = 3;  // T=0 or T=1
constexpr uint32_t kLeaveCard = 0;
constexpr uint32_t kResetCard = 1;
constexpr int kStatusAttempts = 5;
constexpr int kAttempts = 6;
constexpr size_t kReaderNameScratch = 255;
// pcsc-lite's reader states, and the count of card events it keeps in the upper half of a state.
constexpr uint32_t kStateUnaware = 0x0000, kStateChanged = 0x0002, kStateEmpty = 0x0010;
constexpr uint32_t kStateEventCount = 0xFFFF0000;
// pcscd learns of a removal at its next look at the reader (every 400 ms for a reader without events), and on a
// loaded machine its news has come later than two seconds: the news of a card that left is awaited this long (the
// wait ends with the news; only a card that stays after a failed exchange waits it out).
constexpr uint32_t kRemovalNewsMs = 5000;

// pcsc-lite answers SCARD_E_NO_SERVICE, not SCARD_E_SERVICE_STOPPED, on a context whose pcscd has been
// restarted since it was made; both ask for a new context.
bool ServiceGone(DWORD result) { return result == SCARD_E_SERVICE_STOPPED || result == SCARD_E_NO_SERVICE; }

// The code a caller gets for these (a carrier layer's "keyset" code, or the reader's own) does not say that the
// card, the reader or the service is missing: the trace does.
void TraceNoService(const char *function, DWORD result) {
    Trace(DB_ERROR, function,
          "No PC/SC service: pcscd does not answer (0x%x); is it running, and is PCSCLITE_CSOCK_NAME, when set, its "
          "socket?",
          result);
}

void TraceConnectCause(const char *function, DWORD result, const char *readerName) {
    if (result == SCARD_E_NO_SMARTCARD) {
        Trace(DB_ERROR, function, "No card in the reader \"%s\" (0x%x).", readerName, result);
    } else if (result == SCARD_E_UNKNOWN_READER) {
        Trace(DB_ERROR, function, "pcscd knows no reader \"%s\" (0x%x).", readerName, result);
    } else if (ServiceGone(result)) {
        TraceNoService(function, result);
    }
}

class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexHold() { pthread_mutex_unlock(&mutex_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    pthread_mutex_t &mutex_;
};

}  // namespace

// Outside the anonymous namespace: members the C interface does not reach yet stay defined without a warning.
class SharedSmartcardsManager {
public:
    static SharedSmartcardsManager &GetManagerInstance();

    DWORD GetSharedHandle(TPCSCContext_ *context, const char *readerName, DWORD protocols, TSharedSmartcard_ **out);
    void ReleaseSharedHandle(TSharedSmartcard_ *card, DWORD disposition);
    DWORD CheckStatusAndSoftReconnect(TSharedSmartcard_ *card, char *readerName, DWORD *nameLength, DWORD *state,
                                      DWORD *protocol, BYTE *atr, DWORD *atrLength);
    DWORD SoftReconnectAndCheckPersistency(const TPCSCContext_ *context, TSharedSmartcard_ *card);
    DWORD HardReconnectCarrier(const TPCSCContext_ *context, TSharedSmartcard_ *card, DWORD protocols);
    DWORD EnsureConnection(const TPCSCContext_ *context, TSharedSmartcard_ *card);
    DWORD GetCardInfo(TSharedSmartcard_ *card, DWORD *state, DWORD *protocol, BYTE *atr, DWORD *atrLength);
    DWORD StartTransaction(const TPCSCContext_ *context, TSharedSmartcard_ *card);
    DWORD EndTransaction(const TPCSCContext_ *context, TSharedSmartcard_ *card);
    DWORD ListReaders(char *buffer, DWORD *length);
    bool CardLeft(const TSharedSmartcard_ *card);

private:
    SharedSmartcardsManager() = default;
    DWORD RestartScardContext();
    DWORD ConnectCarrier(const char *readerName, DWORD protocols, TSharedSmartcard_ *card);
    DWORD CreateSmartcardHandle(const char *readerName, DWORD protocols, TSharedSmartcard_ **out);
    DWORD TryCreateConnect(const char *readerName, DWORD protocols, TSharedSmartcard_ **out);
    static void DestroySmartcardHandle(TSharedSmartcard_ *card);

    ScardContext context_ = 0;
    bool hasContext_ = false;
    std::map<std::string, TSharedSmartcard_ *> cards_;
    pthread_mutex_t contextMutex_;
    pthread_mutex_t mapMutex_;
};

namespace {

pthread_once_t managerLockOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t SmartcardManagerLock;
SharedSmartcardsManager *manager = nullptr;

void InitManagerLock() { pthread_mutex_init(&SmartcardManagerLock, nullptr); }

}  // namespace

SharedSmartcardsManager &SharedSmartcardsManager::GetManagerInstance() {
    pthread_once(&managerLockOnce, InitManagerLock);
    MutexHold hold(SmartcardManagerLock);
    if (manager) return *manager;
    // The manager lives for the process: it is never destroyed, so no thread can meet a dead one.
    std::unique_ptr<SharedSmartcardsManager> made(new SharedSmartcardsManager);
    pthread_mutex_init(&made->contextMutex_, nullptr);
    if (made->RestartScardContext() != 0) {
        pthread_mutex_destroy(&made->contextMutex_);
        throw std::runtime_error("Initial SCardEstablishContext fail");
    }
    pthread_mutex_init(&made->mapMutex_, nullptr);
    manager = made.release();
    return *manager;
}

DWORD SharedSmartcardsManager::RestartScardContext() {
    MutexHold hold(contextMutex_);
    ScardContext fresh = 0;
    DWORD result = SCardEstablishContext(kScopeSystem, nullptr, nullptr, &fresh);
    Trace(DB_TRACE, __func__, "SCardEstablishContext result: 0x%x", result);
    if (result != 0) {
        if (ServiceGone(result)) TraceNoService(__func__, result);
        return result;
    }
    if (hasContext_) SCardReleaseContext(context_);
    context_ = fresh;
    hasContext_ = true;
    return 0;
}

DWORD SharedSmartcardsManager::ConnectCarrier(const char *readerName, DWORD protocols, TSharedSmartcard_ *card) {
    MutexHold hold(contextMutex_);
    uint32_t protocol = 0;
    ScardHandle handle = 0;
    DWORD result = SCardConnect(context_, readerName, kShareShared, protocols, &handle, &protocol);
    Trace(DB_TRACE, __func__, "SCardConnect result: 0x%x", result);
    if (result == 0) {
        card->handle = handle;
        card->active_protocol = protocol;
    }
    return result;
}

DWORD SharedSmartcardsManager::CreateSmartcardHandle(const char *readerName, DWORD protocols, TSharedSmartcard_ **out) {
    auto *card = new (std::nothrow) TSharedSmartcard_;
    if (!card) return SCARD_E_NO_MEMORY;
    DWORD result = ConnectCarrier(readerName, protocols, card);
    if (result != 0) {
        delete card;
        return result;
    }
    card->refcount = 0;
    card->reader_name = readerName;
    pthread_mutex_init(&card->transaction_mutex, nullptr);
    *out = card;
    return 0;
}

DWORD SharedSmartcardsManager::TryCreateConnect(const char *readerName, DWORD protocols, TSharedSmartcard_ **out) {
    DWORD result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = CreateSmartcardHandle(readerName, protocols, out);
        if (result == 0 || result == SCARD_E_READER_UNAVAILABLE || result == SCARD_E_NO_READERS_AVAILABLE) {
            return result;
        }
        if (attempt == 0 && ServiceGone(result)) {
            DWORD restart = RestartScardContext();
            if (restart != 0) return restart;
        }
    }
    return result;
}

void SharedSmartcardsManager::DestroySmartcardHandle(TSharedSmartcard_ *card) {
    pthread_mutex_destroy(&card->transaction_mutex);
    delete card;
}

DWORD SharedSmartcardsManager::GetSharedHandle(TPCSCContext_ *context, const char *readerName, DWORD protocols,
                                               TSharedSmartcard_ **out) {
    MutexHold hold(mapMutex_);
    auto found = cards_.find(readerName);
    if (found == cards_.end()) {
        TSharedSmartcard_ *card = nullptr;
        DWORD result = TryCreateConnect(readerName, protocols, &card);
        if (result != 0) {
            TraceConnectCause(__func__, result, readerName);
            return result;
        }
        found = cards_.emplace(readerName, card).first;
    }
    TSharedSmartcard_ *card = found->second;
    DWORD state = 0;
    DWORD protocol = 0;
    if (GetCardInfo(card, &state, &protocol, nullptr, nullptr) != 0) {
        DWORD result = HardReconnectCarrier(context, card, protocols);
        if (result != 0) return result;
    }
    *out = card;
    ++card->refcount;
    Trace(DB_TRACE, __func__, "returned shared handle, connections amount: 0x%x", static_cast<DWORD>(card->refcount));
    return 0;
}

void SharedSmartcardsManager::ReleaseSharedHandle(TSharedSmartcard_ *card, DWORD disposition) {
    if (!card) return;
    MutexHold hold(mapMutex_);
    Trace(DB_TRACE, __func__, "releasing shared handle, connections before release: 0x%x",
          static_cast<DWORD>(card->refcount));
    if (card->refcount-- != 1) return;
    if (card->handle != 0) SCardDisconnect(card->handle, disposition);
    auto found = cards_.find(card->reader_name);
    if (found != cards_.end() && found->second == card) cards_.erase(found);
    DestroySmartcardHandle(card);
}

DWORD SharedSmartcardsManager::CheckStatusAndSoftReconnect(TSharedSmartcard_ *card, char *readerName, DWORD *nameLength,
                                                           DWORD *state, DWORD *protocol, BYTE *atr, DWORD *atrLength) {
    for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
        uint32_t name = *nameLength;
        uint32_t cardState = 0;
        uint32_t cardProtocol = 0;
        uint32_t length = atrLength ? *atrLength : 0;
        DWORD result =
            SCardStatus(card->handle, readerName, &name, &cardState, &cardProtocol, atr, atrLength ? &length : nullptr);
        Trace(DB_TRACE, __func__, "SCardStatus result: 0x%x", result);
        if (result == 0 && cardProtocol != 0) {
            *nameLength = name;
            *state = cardState;
            *protocol = cardProtocol;
            if (atrLength) *atrLength = length;
            return 0;
        }
        uint32_t active = 0;
        result = SCardReconnect(card->handle, kShareShared, kProtocolsAny, kResetCard, &active);
        if (result != 0) {
            Trace(DB_TRACE, __func__, "SCardReconnect result: 0x%x", result);
            return result;
        }
        card->active_protocol = active;
    }
    Trace(DB_ERROR, __func__, "SCardStatus too many reconnects");
    return SCARD_W_REMOVED_CARD;
}

DWORD SharedSmartcardsManager::SoftReconnectAndCheckPersistency(const TPCSCContext_ *context, TSharedSmartcard_ *card) {
    BYTE atr[36] = {};
    DWORD atrLength = sizeof(atr);
    DWORD state = 0;
    DWORD protocol = 0;
    DWORD result = GetCardInfo(card, &state, &protocol, atr, &atrLength);
    if (result != 0) return result;
    if (context && context->atr) {
        if (protocol != context->protocol || atrLength != context->atr_len ||
            std::memcmp(atr, context->atr, atrLength) != 0) {
            return SCARD_W_REMOVED_CARD;
        }
    }
    return 0;
}

DWORD SharedSmartcardsManager::HardReconnectCarrier(const TPCSCContext_ *context, TSharedSmartcard_ *card,
                                                    DWORD protocols) {
    MutexHold hold(card->transaction_mutex);
    for (int restarts = 0;; ++restarts) {
        // The handle about to be replaced is given back first: pcscd keeps every handle it handed out until it
        // is disconnected, and refuses new ones once a reader has too many.
        if (card->handle != 0) {
            SCardDisconnect(card->handle, kLeaveCard);
            card->handle = 0;
        }
        if (ConnectCarrier(card->reader_name.c_str(), protocols, card) == 0 &&
            SoftReconnectAndCheckPersistency(context, card) == 0) {
            return 0;
        }
        if (restarts == kAttempts) return SCARD_W_REMOVED_CARD;
        DWORD restart = RestartScardContext();
        if (restart != 0) return restart;
    }
}

DWORD SharedSmartcardsManager::EnsureConnection(const TPCSCContext_ *context, TSharedSmartcard_ *card) {
    DWORD state = 0;
    DWORD protocol = 0;
    if (GetCardInfo(card, &state, &protocol, nullptr, nullptr) == 0) return 0;
    return HardReconnectCarrier(context, card, kProtocolsAny);
}

DWORD SharedSmartcardsManager::GetCardInfo(TSharedSmartcard_ *card, DWORD *state, DWORD *protocol, BYTE *atr,
                                           DWORD *atrLength) {
    char name[kReaderNameScratch] = {};
    DWORD nameLength = sizeof(name);
    return CheckStatusAndSoftReconnect(card, name, &nameLength, state, protocol, atr, atrLength);
}

DWORD SharedSmartcardsManager::StartTransaction(const TPCSCContext_ *context, TSharedSmartcard_ *card) {
    pthread_mutex_lock(&card->transaction_mutex);
    Trace(DB_TRACE, __func__, "started transaction on shared handle 0x%x", static_cast<DWORD>(card->handle));
    DWORD begun = 0;
    DWORD persistent = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        begun = SCardBeginTransaction(card->handle);
        Trace(DB_TRACE, __func__, "SCardBeginTransaction res: 0x%x", begun);
        persistent = SoftReconnectAndCheckPersistency(context, card);
        if (begun == 0 && persistent == 0) return 0;
        // A transaction begun on a card that is not the context's must not keep other processes out.
        if (begun == 0) SCardEndTransaction(card->handle, kLeaveCard);
    }
    pthread_mutex_unlock(&card->transaction_mutex);
    return persistent != 0 ? persistent : begun;
}

DWORD SharedSmartcardsManager::EndTransaction(const TPCSCContext_ *context, TSharedSmartcard_ *card) {
    DWORD ended = 0;
    DWORD persistent = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ended = SCardEndTransaction(card->handle, context->dispositions[PCSC_DISPOSITION_END_TRANSACTION]);
        Trace(DB_TRACE, __func__, "SCardEndTransaction res: 0x%x", ended);
        persistent = SoftReconnectAndCheckPersistency(context, card);
        if (ended == 0 && persistent == 0) break;
    }
    pthread_mutex_unlock(&card->transaction_mutex);
    Trace(DB_TRACE, __func__, "ended transaction of shared handle 0x%x", static_cast<DWORD>(card->handle));
    return persistent != 0 ? persistent : ended;
}

DWORD SharedSmartcardsManager::ListReaders(char *buffer, DWORD *length) {
    DWORD result = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        {
            MutexHold hold(contextMutex_);
            result = SCardListReaders(context_, nullptr, buffer, length);
        }
        if (result == 0) return 0;
        Trace(DB_ERROR, __func__, "SCardListReaders error: 0x%x", result);
        if (result == SCARD_E_NO_READERS_AVAILABLE) return SCARD_E_READER_UNAVAILABLE;
        if (RestartScardContext() != 0) break;
    }
    return result;
}

// The context is only read under its mutex: the wait must not hold up the process's other readers.
bool SharedSmartcardsManager::CardLeft(const TSharedSmartcard_ *card) {
    ScardContext context = 0;
    {
        MutexHold hold(contextMutex_);
        context = context_;
    }
    ReaderState state;
    state.reader = card->reader_name.c_str();
    state.currentState = kStateUnaware;
    if (SCardGetStatusChange(context, 0, &state, 1) != 0) return false;
    if ((state.eventState & kStateEmpty) != 0) return true;
    const uint32_t known = state.eventState & ~kStateChanged;
    state.currentState = known;
    if (SCardGetStatusChange(context, kRemovalNewsMs, &state, 1) != 0) return false;
    // A card taken out and put back within the wait counts as gone too: it lost its session.
    return (state.eventState & kStateEmpty) != 0 || (state.eventState & kStateEventCount) != (known & kStateEventCount);
}

namespace {

// Runs a manager call for a C wrapper: a manager that cannot be made, or any exception, answers NTE_FAIL.
template <typename Call>
DWORD Guarded(Call call) {
    try {
        return call(SharedSmartcardsManager::GetManagerInstance());
    } catch (...) {
        return NTE_FAIL;
    }
}

// The reader's code for a result of the manager; a service that went away under a card in use is named in the trace
// (the code says only that the card is not served).
DWORD Reported(const char *function, DWORD result) {
    if (ServiceGone(result)) TraceNoService(function, result);
    return scard_error(result);
}

}  // namespace
}  // namespace zt::pcsc

using zt::pcsc::Guarded;
using zt::pcsc::Reported;
using Manager = zt::pcsc::SharedSmartcardsManager;

DWORD scard_error(DWORD code) {
    if ((code & zt::pcsc::kReaderRequestMask) == zt::pcsc::kReaderRequestMask) return code;
    switch (code) {
    case 0:
        return 0;
    case SCARD_E_CANCELLED:
    case SCARD_E_SYSTEM_CANCELLED:
        return SCARD_W_CANCELLED_BY_USER;
    case SCARD_E_NO_MEMORY:
        return NTE_NO_MEMORY;
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_TIMEOUT:
    case SCARD_E_COMM_ERROR:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_READER_UNSUPPORTED:
        return SCARD_E_READER_UNAVAILABLE;
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_UNKNOWN_CARD:
    case SCARD_E_NOT_READY:
    case SCARD_E_INVALID_ATR:
    case SCARD_E_CARD_UNSUPPORTED:
    case SCARD_W_UNSUPPORTED_CARD:
    case SCARD_W_UNRESPONSIVE_CARD:
    case SCARD_W_REMOVED_CARD:
    case zt::pcsc::kCardGoneCode:
        return SCARD_W_REMOVED_CARD;
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_W_RESET_CARD:
        return SCARD_E_NOT_READY;
    default:
        return SCARD_W_UNSUPPORTED_CARD;
    }
}

DWORD get_shared_smartcardhandle(TPCSCContext_ *context, DWORD preferred_protocols, TSharedSmartcard_ **card) {
    return Guarded([&](Manager &manager) {
        TSharedSmartcard_ *shared = nullptr;
        DWORD result = manager.GetSharedHandle(context, context->reader_name, preferred_protocols, &shared);
        if (result == 0) *card = shared;
        return scard_error(result);
    });
}

DWORD release_shared_smartcardhandle(TSharedSmartcard_ *card, DWORD disposition) {
    return Guarded([&](Manager &manager) {
        manager.ReleaseSharedHandle(card, disposition);
        return DWORD{0};
    });
}

DWORD list_readers(char *buffer, DWORD *length) {
    return Guarded([&](Manager &manager) { return scard_error(manager.ListReaders(buffer, length)); });
}

DWORD get_card_info_by_handle(TSharedSmartcard_ *card, DWORD *state, DWORD *protocol, BYTE *atr, DWORD *atr_len) {
    return Guarded([&](Manager &manager) {
        return Reported("get_card_info_by_handle", manager.GetCardInfo(card, state, protocol, atr, atr_len));
    });
}

DWORD start_transaction(TPCSCContext_ *context, TSharedSmartcard_ *card) {
    return Guarded(
        [&](Manager &manager) { return Reported("start_transaction", manager.StartTransaction(context, card)); });
}

DWORD end_transaction(TPCSCContext_ *context, TSharedSmartcard_ *card) {
    return Guarded(
        [&](Manager &manager) { return Reported("end_transaction", manager.EndTransaction(context, card)); });
}

bool card_left_reader(const TSharedSmartcard_ *card) {
    try {
        return card != nullptr && Manager::GetManagerInstance().CardLeft(card);
    } catch (...) {
        return false;
    }
}

DWORD transmit(TSharedSmartcard_ *card, const void *send_pci, const BYTE *command, DWORD command_length,
               void *receive_pci, BYTE *answer, DWORD *answer_length) {
    return Guarded([&](Manager &) -> DWORD {
        if (card->handle == 0) return SCARD_W_REMOVED_CARD;
        return zt::pcsc::SCardTransmit(card->handle, send_pci, command, command_length, receive_pci, answer,
                                       answer_length);
    });
}
