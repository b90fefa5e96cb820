// The card simulator as a program: it puts cards into the slots of vpcd's virtual readers and keeps their state
// while the processes of a test come and go.
//
//   cardsim [--label TEXT] --card NAME=ATR ... --slot PORT[=NAME] ...
//
// Each card is a plain card (the core's behaviour) with the given ATR (hexadecimal), a master file holding the
// elementary file 0101 (8 bytes) and the folder 1000 named A000000001, and PIN 1 ("1234", 3 tries, unblocked by
// "12345678"); an ATR written "rutoken:ATR" or "rutoken-s:ATR" makes a fresh simulated Rutoken of the ECP or the
// S dialect instead. Each slot is a port of the driver; a slot with a card is connected before the program prints
// "READY". Then every line on the standard input is one JSON command, answered by one JSON line:
//   {"op":"insert","slot":PORT,"card":NAME}   {"op":"remove","slot":PORT}   {"op":"swap","slot":PORT,"card":NAME}
//   {"op":"fault","card":NAME,"at":N,"kind":KIND,"length":L,"status":"6A82","count":C}  (N: 1 is the next command)
//   {"op":"log","card":NAME}  (answers "log": [[command hex, answer hex], ...], a power event as ["#reset", ""])   {"op":"clear","card":NAME}
// An answer is {"ok":true,...} or {"ok":false,"error":TEXT}. The program ends at the end of its input.
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cardsim/card.h"
#include "cardsim/rutoken.h"
#include "cardsim/vpcd_link.h"
#include "hex.h"

namespace {

using cardsim::Bytes;
using cardsim::Card;

struct Slot {
    std::mutex mutex;  // guards the socket against a close and a shutdown at once
    int socket = -1;
    std::thread server;
    std::string card;
};

std::mutex cardMutex;
std::map<std::string, std::unique_ptr<Card>> cards;
std::map<uint16_t, std::unique_ptr<Slot>> slots;

std::unique_ptr<Card> MakeCard(const std::string &description) {
    for (const auto &[prefix, dialect] :
         {std::pair<std::string, cardsim::RutokenDialect>{"rutoken:", cardsim::RutokenDialect::Ecp},
          {"rutoken-s:", cardsim::RutokenDialect::S}}) {
        if (description.compare(0, prefix.size(), prefix) == 0) {
            auto token = std::make_unique<Card>(
                cardsim::RutokenPersonality(zt::testing::FromHex(description.substr(prefix.size())), dialect));
            cardsim::SetUpRutoken(*token);
            return token;
        }
    }
    const Bytes atr = zt::testing::FromHex(description);
    auto card = std::make_unique<Card>(cardsim::PlainPersonality(atr));
    card->AddFile(card->MasterFile(), 0x0101, {1, 2, 3, 4, 5, 6, 7, 8});
    card->AddFolder(card->MasterFile(), 0x1000, {0xA0, 0x00, 0x00, 0x00, 0x01});
    card->AddPin(1, {'1', '2', '3', '4'}, 3, {'1', '2', '3', '4', '5', '6', '7', '8'});
    return card;
}

void Remove(Slot &slot) {
    {
        std::lock_guard<std::mutex> hold(slot.mutex);
        if (slot.socket >= 0) shutdown(slot.socket, SHUT_RDWR);
    }
    if (slot.server.joinable()) slot.server.join();
    slot.card.clear();
}

std::string Insert(uint16_t port, Slot &slot, const std::string &name) {
    auto card = cards.find(name);
    if (card == cards.end()) return "no card " + name;
    Remove(slot);
    int socket = cardsim::ConnectToDriver(port);
    if (socket < 0) return "the driver does not listen on " + std::to_string(port);
    slot.socket = socket;
    slot.card = name;
    slot.server = std::thread([&slot, served = card->second.get()] {
        cardsim::ServeDriver(slot.socket, *served, cardMutex);
        std::lock_guard<std::mutex> hold(slot.mutex);
        close(slot.socket);
        slot.socket = -1;
    });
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
    } else if (op == "fault" || op == "log" || op == "clear") {
        std::lock_guard<std::mutex> hold(cardMutex);
        auto card = cards.find(request["card"].asString());
        if (card == cards.end()) {
            error = "no card";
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
                card->second->ScriptFault(request.get("at", 1).asUInt(), fault);
            }
        } else if (op == "log") {
            Json::Value &log = answer["log"] = Json::Value(Json::arrayValue);
            for (const auto &entry : card->second->Log()) {
                Json::Value pair(Json::arrayValue);
                pair.append(entry.event.empty() ? zt::testing::ToHex(entry.command) : "#" + entry.event);
                pair.append(zt::testing::ToHex(entry.answer));
                log.append(pair);
            }
        } else {
            card->second->ClearLog();
        }
    } else {
        error = "no op " + op;
    }
    answer["ok"] = error.empty();
    if (!error.empty()) answer["error"] = error;
    return answer;
}

int Usage() {
    std::cerr << "usage: cardsim [--label TEXT] --card NAME=ATR ... --slot PORT[=NAME] ...\n";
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
                cards[value.substr(0, equals)] = MakeCard(value.substr(equals + 1));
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
