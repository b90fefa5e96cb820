// The card simulator as a program: it puts cards into the slots of vpcd's virtual readers and keeps their state
// while the processes of a test come and go.
//
//   cardsim [--label TEXT] --card NAME=ATR[:FAMILY] ... --slot PORT[=NAME] ...
//
// Each card is a plain card (the core's behaviour) with the given ATR (hexadecimal), a master file holding the
// elementary file 0101 (8 bytes) and the folder 1000 named A000000001, and PIN 1 ("1234", 3 tries, unblocked by
// "12345678"); or, with a FAMILY (inpaspot, kst, mskey, rosan), a card of that applet as applet_cards.h sets it
// up, with a FAMILY ric, oscar, oscar2, magistra, mpcosemv, gemalto or novacard a card of that family as
// keyfile_cards.h sets it up, with the FAMILY rutoken or rutoken-s a fresh simulated Rutoken of the ECP or the S
// dialect, with rutoken-pinpad the ECP dialect behind the PIN-pad's display and button, with rutoken-micron the ECP
// dialect with the micron application of models 8 and 9 beside it (its file system present), and with fkc or
// fkc-sespake an FKC emulator card with a PIN or a SESPAKE applet as fkc_card.h sets it up
// (the latter's secure messaging starts and ends by itself), with tpp-lite (tpp-lite-factory: its factory PIN file
// present) a Token++ lite as tpp_lite_card.h sets it up, and with tpp-tls a Token++ tls or VPN-Key-TLS and with tpp a
// Token++ as tpp_tls_card.h does. Each slot is a port of the driver; a slot with a card is connected, and its card
// powered up by pcscd (10 s at most), before the program prints "READY". Then every line on the standard input is
// one JSON command, answered by one JSON line:
//   {"op":"insert","slot":PORT,"card":NAME}   {"op":"remove","slot":PORT}   {"op":"swap","slot":PORT,"card":NAME}
//   {"op":"fault","card":NAME,"at":N,"kind":KIND,"length":L,"status":"6A82","count":C}  (N: 1 is the next command;
//   with "on":HEX in place of "at" the fault meets the next command that begins with those bytes)
//   {"op":"files","card":NAME}  (answers "files": ["5000/0041/0003 SIZE", ...], every elementary file;
//   " zeros" follows the size of a file that holds only zero bytes; an FKC emulator card answers "FOLDER/NAME SIZE"
//   for its named files and "FOLDER/#keyN SIZE" for its keys)
//   {"op":"log","card":NAME}  (answers "log": [[command hex, answer hex], ...], a power event as ["#reset", ""])   {"op":"clear","card":NAME}
//   {"op":"secure","card":NAME,"pad":true,"cipher":HEX,"mac":HEX,"iv":HEX}  (the card's secure messaging starts a
//   session on the keys)   {"op":"secure","card":NAME,"drop":true}   {"op":"secure-log","card":NAME}  (answers
//   "read": [the plain commands read from secure commands, hex])
//   {"op":"secure-plain","card":NAME,"refuse":true}  (an FKC applet's sessions from the next exchange on refuse
//   plain commands but SELECT, the exchange, GET RESPONSE, GET DATA and logout, with 69 82)
//   {"op":"secure-next","card":NAME,"defer":true,"le":N,"tamper":AT}  (each optional: the next secure answer waits
//   behind 61 xx, the next secure command is refused with 6C N, the next secure answer has a bit flipped at AT)
//   {"op":"secure-arm","card":NAME,"at":N,"bare":true,"tamper":AT}  (an FKC applet's next session, from its start,
//   meets a fault at its Nth secure command: a bare 69 82 that ends the session, or a bit flipped at AT of the answer)
//   {"op":"hash-reader","card":NAME}  (from now on the card sits in a hash-showing reader)
//   {"op":"hash-decline","card":NAME}  (the user declines the next finish)   {"op":"hash-log","card":NAME}  (answers
//   "commands": [the reader's commands, hex] and "shown": [the data each finished hash showed, hex])
//   {"op":"pin","card":NAME,"reference":R,"tries":T,"value":HEX,"guards":true}  (PIN R's tries left and value, and
//   whether a Rutoken's private keys are used only while it is verified, each optional; answers "tries" and "max")
//   {"op":"data","card":NAME,"tag":"0189","at":N,"value":HEX}  (the GET DATA object's bytes from offset N on, the
//   object growing as needed; without "at" the object is replaced; answers "data": the object, hex)
//   {"op":"put","card":NAME,"path":"1000/1001/0201","value":HEX}  (a new elementary file in an existing folder, as
//   other software on the token would write it: the PKCS#11 objects of a Rutoken)
//   {"op":"button","card":NAME,"pressed":false}  (a Token++ tls card's button is not pressed from now on, or is;
//   answers "waits": the signatures held for it, "bare": the waits ended by the bare header, "clock": the last clock
//   command's data after the token, hex)
//   {"op":"pinpad","card":NAME,"confirms":false}  (the PIN-pad's owner declines from now on, or confirms; answers
//   "shown": [[mode, the data the display showed, hex], ...] of every transaction so far)
// An answer is {"ok":true,...} or {"ok":false,"error":TEXT}. The program ends at the end of its input.
// A slot whose connection the driver closes (pcscd stopped) is empty from then on: the program says so on
// its standard error, with the insert command that puts the card back.
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/applet_cards.h"
#include "cardsim/card.h"
#include "cardsim/card_crypto.h"
#include "cardsim/fkc_card.h"
#include "cardsim/gem_fkc_card.h"
#include "cardsim/rutoken_fkc_card.h"
#include "cardsim/smartpark_card.h"
#include "cardsim/hash_reader.h"
#include "cardsim/keyfile_cards.h"
#include "cardsim/micron.h"
#include "cardsim/rutoken.h"
#include "cardsim/tpp_lite_card.h"
#include "cardsim/tpp_tls_card.h"
#include "cardsim/secure_channel.h"
#include "cardsim/vpcd_link.h"
#include "hex.h"

namespace {

using cardsim::Bytes;
using cardsim::Card;

struct Slot {
    std::mutex mutex;  // guards the socket against a close and a shutdown at once, and `removing`
    int socket = -1;
    bool removing = false;  // the simulator ends the connection itself: its end is no news
    std::thread server;
    std::string card;
};

// A card and what may stand in front of it: its secure messaging, and the hash-showing reader it sits in.
struct Served {
    std::unique_ptr<Card> card;
    std::unique_ptr<cardsim::SecureChannel> secure;
    std::unique_ptr<cardsim::HashReader> hashReader;
    std::shared_ptr<cardsim::FkcApplet> fkc;  // an FKC emulator card's applet, whose files are named
    std::shared_ptr<cardsim::RutokenPinPad> pinpad;  // a Rutoken PIN-pad's display and button
    std::shared_ptr<cardsim::TppTlsState> tls;  // a Token++ tls card's login, clock and button
    bool plainRefused = false;  // the FKC applet's sessions refuse plain commands
    cardsim::SecureFault armed;  // for the FKC applet's next session
    bool fkcPadded = false;  // the FKC applet's sessions pad what they cipher (the Gemalto and NXP applets do)

    cardsim::Exchange Inner(const Bytes &apdu) {
        if (fkc != nullptr) {
            FollowSession(fkc->sessionKeys, fkc->sessionEnded, fkcPadded);
            fkc->sealed = secure != nullptr && !apdu.empty() && apdu[0] == cardsim::kSecureClass;
        }
        if (tls != nullptr) FollowSession(tls->sessionKeys, tls->sessionEnded, false);
        return secure ? secure->Transmit(apdu) : card->Transmit(apdu);
    }
    // An FKC applet starts secure messaging after its exchange, on keys it derived itself; a power cycle ends it.
    void FollowSession(Bytes &sessionKeys, bool &sessionEnded, bool padded) {
        if (sessionEnded) {
            secure.reset();
            sessionEnded = false;
        }
        if (sessionKeys.size() == 64) {
            secure = std::make_unique<cardsim::SecureChannel>(card->AsTransmit(), padded);
            secure->RefusePlain(plainRefused);
            secure->Start(Bytes(sessionKeys.begin(), sessionKeys.begin() + 32),
                          Bytes(sessionKeys.begin() + 32, sessionKeys.end()), Bytes(8, 0));
            cardsim::crypto::Wipe(sessionKeys);
            if (armed.at != 0) secure->Arm(armed);
            armed = cardsim::SecureFault{};
        }
    }
    cardsim::Exchange Front(const Bytes &apdu) { return hashReader ? hashReader->Transmit(apdu) : Inner(apdu); }
};

std::mutex cardMutex;
std::map<std::string, Served> cards;
constexpr int kPowerUpWaitSeconds = 10;
std::map<uint16_t, std::unique_ptr<Slot>> slots;

// The families MakeCard takes, for the message that names a family it does not.
constexpr const char *kFamilies[] = {
    "rutoken",     "rutoken-s", "rutoken-pinpad", "rutoken-micron",
    "tpp",         "tpp-tls",   "tpp-lite",       "tpp-lite-factory",
    "inpaspot",    "kst",       "mskey",          "rosan",
    "ric",         "oscar",     "oscar2",         "magistra",
    "mpcosemv",    "gemalto",   "novacard",       "fkc",
    "fkc-sespake", "gemfkc",    "nxpfkc",         "smartparkfkc",
    "rutokenfkc",
};

struct UnknownFamily : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::unique_ptr<Card> MakeCard(const Bytes &atr, const std::string &family, Served &served) {
    if (family == "inpaspot" || family == "kst") {
        cardsim::AppletSetup setup;
        setup.atr = atr;
        return cardsim::MakeAppletCard(family == "kst" ? cardsim::AppletFamily::Kst : cardsim::AppletFamily::Inpaspot,
                                       setup);
    }
    if (family == "mskey") {
        cardsim::MskeySetup setup;
        setup.atr = atr;
        return cardsim::MakeMskeyCard(setup);
    }
    if (family == "rosan") {
        cardsim::RosanSetup setup;
        setup.atr = atr;
        return cardsim::MakeRosanCard(setup);
    }
    if (cardsim::KeyfileFamily keyfile; cardsim::KeyfileFamilyByName(family, keyfile)) {
        cardsim::KeyfileSetup setup;
        setup.atr = atr;
        // Files of a container's size, no larger: every byte of them goes through the PC/SC stack when a key set
        // is written or deleted.
        setup.fileSize = 128;
        setup.privateSize = 256;
        setup.publicSize = 128;
        return cardsim::MakeKeyfileCard(keyfile, setup);
    }
    if (family == "rutoken" || family == "rutoken-s" || family == "rutoken-pinpad") {
        const cardsim::RutokenDialect dialect =
            family == "rutoken-s" ? cardsim::RutokenDialect::S : cardsim::RutokenDialect::Ecp;
        if (family == "rutoken-pinpad") served.pinpad = std::make_shared<cardsim::RutokenPinPad>();
        auto token = std::make_unique<Card>(cardsim::RutokenPersonality(atr, dialect, served.pinpad));
        cardsim::SetUpRutoken(*token, dialect);
        return token;
    }
    if (family == "tpp-tls" || family == "tpp") {
        served.tls = std::make_shared<cardsim::TppTlsState>();
        cardsim::TppTlsSetup setup;
        setup.atr = atr;
        if (family == "tpp") {
            setup.sespake = true;
            setup.button = false;
            setup.pin = "12345678";
        }
        // Cards of the two models side by side are two cards to the host: their unique names differ by the ATR.
        static const char kDigits[] = "0123456789ABCDEF";
        if (!atr.empty()) setup.unique += {kDigits[atr.back() >> 4], kDigits[atr.back() & 15]};
        return cardsim::MakeTppTlsCard(setup, served.tls);
    }
    if (family == "tpp-lite" || family == "tpp-lite-factory") {
        cardsim::TppLiteSetup setup;
        setup.atr = atr;
        // A card still on its factory PIN keeps it in file 3000; it is another card to the host.
        if (family == "tpp-lite-factory") {
            setup.factoryPin = setup.pin;
            setup.unique = "TPPLITE0002";
        }
        return cardsim::MakeTppLiteCard(setup);
    }
    if (family == "rutoken-micron") {
        auto token = std::make_unique<Card>(cardsim::RutokenMicronPersonality(atr));
        cardsim::SetUpRutoken(*token);
        cardsim::SetUpMicron(*token);
        return token;
    }
    if (family == "fkc" || family == "fkc-sespake") {
        cardsim::FkcSetup setup = family == "fkc" ? cardsim::FkcSetup{} : cardsim::FkcSespakeSetup(atr);
        setup.atr = atr;
        served.fkc = std::make_shared<cardsim::FkcApplet>();
        return cardsim::MakeFkcCard(setup, served.fkc);
    }
    if (family == "gemfkc" || family == "nxpfkc") {
        cardsim::GemFkcSetup setup;
        setup.atr = atr;
        setup.nxp = family == "nxpfkc";
        served.fkc = std::make_shared<cardsim::FkcApplet>();
        served.fkcPadded = true;
        // The owner has set both roles' passwords: the card asks for no change.
        auto state = std::make_shared<cardsim::GemFkcState>();
        state->issued = 0;
        return cardsim::MakeGemFkcCard(setup, served.fkc, state);
    }
    if (family == "smartparkfkc") {
        cardsim::SmartParkSetup setup;
        setup.atr = atr;
        served.fkc = std::make_shared<cardsim::FkcApplet>();
        return cardsim::MakeSmartParkCard(setup, served.fkc);
    }
    if (family == "rutokenfkc") {
        cardsim::RutokenFkcSetup setup;
        setup.atr = atr;
        served.fkc = std::make_shared<cardsim::FkcApplet>();
        return cardsim::MakeRutokenFkcCard(setup, served.fkc);
    }
    if (!family.empty()) throw UnknownFamily(family);
    auto card = std::make_unique<Card>(cardsim::PlainPersonality(atr));
    card->AddFile(card->MasterFile(), 0x0101, {1, 2, 3, 4, 5, 6, 7, 8});
    card->AddFolder(card->MasterFile(), 0x1000, {0xA0, 0x00, 0x00, 0x00, 0x01});
    card->AddPin(1, {'1', '2', '3', '4'}, 3, {'1', '2', '3', '4', '5', '6', '7', '8'});
    return card;
}

// Every elementary file as "FOLDER/.../ID SIZE", identifiers in hexadecimal from the master file down.
void ListFiles(const cardsim::File &folder, const std::string &path, Json::Value &out) {
    for (const auto &child : folder.children) {
        char id[8];
        snprintf(id, sizeof(id), "%04X", child->id);
        if (child->folder) {
            ListFiles(*child, path + id + "/", out);
        } else {
            const bool zeros = std::all_of(child->data.begin(), child->data.end(), [](uint8_t b) { return b == 0; });
            out.append(path + id + " " + std::to_string(child->data.size()) +
                       (zeros && !child->data.empty() ? " zeros" : ""));
        }
    }
}

// An FKC applet's files as "FOLDER/NAME SIZE", and its keys as "FOLDER/#keyN SIZE" (the point's).
void ListFkcFiles(const cardsim::FkcApplet &applet, Json::Value &out) {
    for (const auto &[folder, files] : applet.folders)
        for (const auto &[name, data] : files) {
            const bool zeros = std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
            out.append(folder + "/" + name + " " + std::to_string(data.size()) +
                       (zeros && !data.empty() ? " zeros" : ""));
        }
    for (const auto &[folder, keys] : applet.keys)
        for (const auto &[number, key] : keys)
            out.append(folder + "/#key" + std::to_string(number) + " " + std::to_string(key.point.size()));
}

void Remove(Slot &slot) {
    {
        std::lock_guard<std::mutex> hold(slot.mutex);
        slot.removing = true;
        if (slot.socket >= 0) shutdown(slot.socket, SHUT_RDWR);
    }
    if (slot.server.joinable()) slot.server.join();
    slot.removing = false;
    slot.card.clear();
}

// The driver lives in pcscd: when pcscd stops (a restart too, or Debian's service quitting with --auto-exit a minute
// after its last client), the card leaves the reader, and a pcscd started again finds the slot empty. The user is
// told, and how to put the card back as it is.
void ReportDropped(uint16_t port, const std::string &card) {
    std::cerr << "cardsim: pcscd closed the connection of slot " << port
              << " (it stopped, restarted, or quit a minute after its last client): card " << card
              << " is out of its reader\n"
              << "cardsim: once pcscd runs again, the line {\"op\":\"insert\",\"slot\":" << port
              << ",\"card\":" << Json::valueToQuotedString(card.c_str())
              << "} on the standard input puts it back, with what is written on it" << std::endl;
}

std::string Insert(uint16_t port, Slot &slot, const std::string &name) {
    auto card = cards.find(name);
    if (card == cards.end()) return "no card " + name;
    Remove(slot);
    int socket = cardsim::ConnectToDriver(port);
    if (socket < 0) return "the driver does not listen on " + std::to_string(port);
    slot.socket = socket;
    slot.card = name;
    slot.server = std::thread([&slot, port, name, served = &card->second] {
        const cardsim::ServeEnd end = cardsim::ServeDriver(
            slot.socket, *served->card, [served](const Bytes &apdu) { return served->Front(apdu); }, cardMutex);
        std::lock_guard<std::mutex> hold(slot.mutex);
        close(slot.socket);
        slot.socket = -1;
        if (end == cardsim::ServeEnd::Connection && !slot.removing) ReportDropped(port, name);
    });
    return "";
}

Json::Value HexList(const std::vector<Bytes> &items) {
    Json::Value list(Json::arrayValue);
    for (const Bytes &item : items) list.append(zt::testing::ToHex(item));
    return list;
}

// The ops of the devices in front of a card; an error text, or "".
std::string RunFront(Served &served, const std::string &op, const Json::Value &request, Json::Value &answer) {
    if (op == "button") {
        if (served.tls == nullptr) return "no Token++ tls card";
        if (request.isMember("pressed")) served.tls->buttonPressed = request["pressed"].asBool();
        answer["waits"] = served.tls->buttonWaits;
        answer["bare"] = served.tls->bareHeaders;
        answer["clock"] = zt::testing::ToHex(served.tls->clock);
    } else if (op == "secure") {
        if (request.get("drop", false).asBool()) {
            if (served.secure) served.secure->Drop();
            return "";
        }
        const bool pad = request.get("pad", true).asBool();
        served.secure = std::make_unique<cardsim::SecureChannel>(served.card->AsTransmit(), pad);
        served.secure->Start(zt::testing::FromHex(request["cipher"].asString()),
                             zt::testing::FromHex(request["mac"].asString()),
                             zt::testing::FromHex(request["iv"].asString()));
    } else if (op == "secure-next") {
        if (!served.secure) return "no secure messaging";
        if (request.get("defer", false).asBool()) served.secure->DeferNextAnswer();
        if (request.isMember("le")) served.secure->AskLeNext(static_cast<uint8_t>(request["le"].asUInt()));
        if (request.isMember("tamper")) served.secure->TamperNextAnswer(request["tamper"].asUInt());
    } else if (op == "secure-plain") {
        if (served.fkc == nullptr && served.tls == nullptr) return "no FKC applet";
        served.plainRefused = request.get("refuse", false).asBool();
        if (served.secure) served.secure->RefusePlain(served.plainRefused);
    } else if (op == "secure-arm") {
        if (served.fkc == nullptr) return "no FKC applet";
        served.armed.at = request.get("at", 1).asUInt();
        served.armed.bare = request.get("bare", false).asBool();
        served.armed.tamper = request.isMember("tamper") ? static_cast<long>(request["tamper"].asUInt()) : -1;
    } else if (op == "secure-log") {
        answer["read"] = HexList(served.secure ? served.secure->Read() : std::vector<Bytes>{});
    } else if (op == "hash-reader") {
        served.hashReader =
            std::make_unique<cardsim::HashReader>([&served](const Bytes &apdu) { return served.Inner(apdu); });
    } else if (op == "hash-decline" || op == "hash-log") {
        if (!served.hashReader) return "no hash-showing reader";
        if (op == "hash-decline") {
            served.hashReader->DeclineNextFinish();
        } else {
            answer["commands"] = HexList(served.hashReader->Commands());
            answer["shown"] = HexList(served.hashReader->Shown());
        }
    } else if (op == "pinpad") {
        if (served.pinpad == nullptr) return "no PIN-pad";
        if (request.isMember("confirms")) served.pinpad->confirms = request["confirms"].asBool();
        Json::Value shown(Json::arrayValue);
        for (const auto &[mode, data] : served.pinpad->shown) {
            Json::Value entry(Json::arrayValue);
            entry.append(mode);
            entry.append(zt::testing::ToHex(data));
            shown.append(entry);
        }
        answer["shown"] = shown;
    } else {
        return "no op " + op;
    }
    return "";
}

// The ops on what the card keeps (its PINs and data objects) in place of what it was set up with; an error text, or
// "". Tests reach states that would otherwise cost a long way through the card's own commands: a PIN one try from
// its block, a changed PIN as the card's policy reports it.
std::string RunState(Card &card, const std::string &op, const Json::Value &request, Json::Value &answer) {
    if (op == "put") {
        cardsim::File *folder = &card.MasterFile();
        std::vector<uint16_t> ids;
        std::istringstream path(request["path"].asString());
        for (std::string part; std::getline(path, part, '/');) {
            const Bytes id = zt::testing::FromHex(part);
            if (id.size() != 2) return "no path";
            ids.push_back(static_cast<uint16_t>(id[0] << 8 | id[1]));
        }
        if (ids.empty()) return "no path";
        for (size_t i = 0; i + 1 < ids.size() && folder != nullptr; ++i) folder = folder->Child(ids[i]);
        if (folder == nullptr || folder->Child(ids.back()) != nullptr) return "no folder, or the file is there";
        card.AddFile(*folder, ids.back(), zt::testing::FromHex(request["value"].asString()));
        return "";
    }
    if (op == "pin") {
        cardsim::Pin *pin = card.FindPin(static_cast<uint8_t>(request["reference"].asUInt()));
        if (pin == nullptr) return "no PIN " + request["reference"].asString();
        if (request.isMember("tries")) {
            if (request["tries"].asUInt() > pin->maxTries) return "more tries than the PIN has";
            pin->tries = static_cast<uint8_t>(request["tries"].asUInt());
        }
        if (request.isMember("value")) {
            pin->value = zt::testing::FromHex(request["value"].asString());
            pin->verified = false;
        }
        if (request.isMember("guards")) pin->guardsKeys = request["guards"].asBool();
        answer["tries"] = pin->tries;
        answer["max"] = pin->maxTries;
        return "";
    }
    const Bytes tag = zt::testing::FromHex(request["tag"].asString());
    if (tag.size() != 2) return "no tag";
    const uint16_t id = static_cast<uint16_t>(tag[0] << 8 | tag[1]);
    const Bytes value = zt::testing::FromHex(request["value"].asString());
    Bytes object;
    if (request.isMember("at")) {
        if (const Bytes *kept = card.Data(id)) object = *kept;
        const size_t at = request["at"].asUInt();
        if (object.size() < at + value.size()) object.resize(at + value.size());
        std::copy(value.begin(), value.end(), object.begin() + static_cast<long>(at));
    } else {
        object = value;
    }
    card.SetData(id, object);
    answer["data"] = zt::testing::ToHex(object);
    return "";
}

Json::Value Run(const Json::Value &request) {
    Json::Value answer;
    std::string op = request["op"].asString();
    std::string error;
    if (op == "insert" || op == "remove" || op == "swap") {
        auto slot = slots.find(static_cast<uint16_t>(request["slot"].asUInt()));
        if (slot == slots.end()) {
            error = "no slot";
        } else if (op == "remove") {
            Remove(*slot->second);
        } else {
            error = Insert(slot->first, *slot->second, request["card"].asString());
        }
    } else if (op == "fault" || op == "log" || op == "clear" || op == "files" || op == "pin" || op == "data" ||
               op == "put" || op == "pinpad" || op == "button" || op.rfind("secure", 0) == 0 ||
               op.rfind("hash-", 0) == 0) {
        std::lock_guard<std::mutex> hold(cardMutex);
        auto served = cards.find(request["card"].asString());
        auto card = served != cards.end() ? served->second.card.get() : nullptr;
        if (card == nullptr) {
            error = "no card";
        } else if (op == "pinpad" || op == "button" || op.rfind("secure", 0) == 0 || op.rfind("hash-", 0) == 0) {
            error = RunFront(served->second, op, request, answer);
        } else if (op == "pin" || op == "data" || op == "put") {
            error = RunState(*card, op, request, answer);
        } else if (op == "fault") {
            auto kind = cardsim::FaultKindByName(request["kind"].asString());
            if (!kind) {
                error = "no fault kind " + request["kind"].asString();
            } else {
                cardsim::Fault fault;
                fault.kind = *kind;
                fault.length = request.get("length", 0).asUInt();
                fault.count = request.get("count", 1).asUInt();
                Bytes status = zt::testing::FromHex(request.get("status", "9000").asString());
                fault.status = static_cast<uint16_t>(status.size() == 2 ? status[0] << 8 | status[1] : 0);
                if (request.isMember("on")) {
                    card->ScriptFaultOn(zt::testing::FromHex(request["on"].asString()), fault);
                } else {
                    card->ScriptFault(request.get("at", 1).asUInt(), fault);
                }
            }
        } else if (op == "files") {
            Json::Value &files = answer["files"] = Json::Value(Json::arrayValue);
            if (served->second.fkc != nullptr) {
                ListFkcFiles(*served->second.fkc, files);
            } else {
                ListFiles(card->MasterFile(), "", files);
            }
        } else if (op == "log") {
            Json::Value &log = answer["log"] = Json::Value(Json::arrayValue);
            for (const auto &entry : card->Log()) {
                Json::Value pair(Json::arrayValue);
                pair.append(entry.event.empty() ? zt::testing::ToHex(entry.command) : "#" + entry.event);
                pair.append(zt::testing::ToHex(entry.answer));
                log.append(pair);
            }
        } else {
            card->ClearLog();
        }
    } else {
        error = "no op " + op;
    }
    answer["ok"] = error.empty();
    if (!error.empty()) answer["error"] = error;
    return answer;
}

// pcscd notices a card at its next look at the reader and powers it up, up to half a second after the driver has it.
// A program started when the simulator says it is ready must find the card there: wait for that, a while at most.
bool WaitUntilPoweredUp(const std::map<uint16_t, std::string> &initial) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPowerUpWaitSeconds);
    for (;;) {
        bool all = true;
        {
            std::lock_guard<std::mutex> hold(cardMutex);
            for (const auto &[port, name] : initial) all = all && cards.at(name).card->PowerUps() != 0;
        }
        if (all) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pcscd reads the answer to reset after the power-up and only then shows the card to its clients.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

int Usage() {
    std::cerr << "usage: cardsim [--label TEXT] --card NAME=ATR[:FAMILY] ... --slot PORT[=NAME] ...\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<uint16_t, std::string> initial;
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            std::string option = argv[i];
            std::string value = argv[i + 1];
            size_t equals = value.find('=');
            if (option == "--card" && equals != std::string::npos) {
                const size_t colon = value.find(':', equals);
                const std::string atr =
                    value.substr(equals + 1, colon == std::string::npos ? colon : colon - equals - 1);
                Served &served = cards[value.substr(0, equals)];
                served.card = MakeCard(zt::testing::FromHex(atr),
                                       colon == std::string::npos ? "" : value.substr(colon + 1), served);
            } else if (option == "--label") {
                // Names the program's run in process listings only.
            } else if (option == "--slot") {
                uint16_t port = static_cast<uint16_t>(std::stoul(value.substr(0, equals)));
                slots[port] = std::make_unique<Slot>();
                if (equals != std::string::npos) initial[port] = value.substr(equals + 1);
            } else {
                return Usage();
            }
        }
    } catch (const UnknownFamily &unknown) {
        std::cerr << "cardsim: no card family \"" << unknown.what() << "\"; the families:";
        for (const char *family : kFamilies) std::cerr << ' ' << family;
        std::cerr << " (none: a plain card)\n";
        return Usage();
    } catch (const std::exception &) {
        return Usage();
    }
    if (argc % 2 == 0 || slots.empty()) return Usage();
    for (const auto &[port, name] : initial) {
        std::string error = Insert(port, *slots[port], name);
        if (!error.empty()) {
            std::cerr << "cardsim: " << error << "\n";
            return 1;
        }
    }
    if (!WaitUntilPoweredUp(initial)) {
        std::cerr << "cardsim: no card was powered up within " << kPowerUpWaitSeconds
                  << " s; pcscd may not see it yet\n";
    }
    std::cout << "READY" << std::endl;

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    Json::CharReaderBuilder reader;
    std::string line;
    while (std::getline(std::cin, line)) {
        Json::Value request;
        std::string parseError;
        std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
        Json::Value answer;
        if (!parser->parse(line.data(), line.data() + line.size(), &request, &parseError)) {
            answer["ok"] = false;
            answer["error"] = parseError;
        } else {
            try {
                answer = Run(request);
            } catch (const std::exception &failure) {
                answer["ok"] = false;
                answer["error"] = failure.what();
            }
        }
        std::cout << Json::writeString(writer, answer) << std::endl;
    }
    for (auto &[port, slot] : slots) Remove(*slot);
    return 0;
}
