// Card modules of the tests: carrier modules of the registry that stand for the card modules behind the PC/SC
// reader. They are built in (apppath "libzttestcard.so"), registered under "\CONFIG\KeyCarriers\" with the ATR
// and mask a test gives, and answer from the card through the transport they were attached with.
#pragma once

#include <string>
#include <vector>

namespace zt::pcsc::testing {

// The kinds of module: one that lists its own folders ("F1", "F2") and answers unique names, one that
// does neither, whose folders come from the configuration, a plain one that answers parameter 3 (what its
// card does itself) with 0 and no other parameter, and one that reads its unique name under secure messaging
// (padded blocks) and logs out on the carrier layer's demand.
enum class CardModuleKind { Listing, Plain, NothingOnCard, SecureMessaging };

struct CardModule {
    std::string nickname;  // its getter is "<nickname>_media_get_table"
    CardModuleKind kind;
    std::string atr, mask;  // hexadecimal
    std::string folders;  // the configured "Folders" value, or "" for none
};

// Writes the modules into the configuration store and makes their getters known.
void RegisterCardModules(const std::vector<CardModule> &modules);

// What a module saw: "connect <nickname>", "select <nickname> <index>", "logout <nickname>", "disconnect
// <nickname>" ... in order.
std::vector<std::string> CardModuleEvents();
void ClearCardModuleEvents();

}  // namespace zt::pcsc::testing
