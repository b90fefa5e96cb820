// The narrowing of a reply to one of its list members.
#include "network/FutureExtensions.h"

#include <coding/JsonCoder.h>
#include <quillon/VessaError.h>

#include <json/writer.h>

namespace quillon {

Future<Data> unwrap(const Future<Data> &source, std::string key) {
    return source.transformed([key = std::move(key)](const Data &body) {
        const Json::Value root =
            coding::parseDocument(std::string_view(reinterpret_cast<const char *>(body.data()), body.size()));
        if (!root.isObject() || !root.isMember(key) || !root[key].isArray()) throw VessaError::missingRequiredData();
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["emitUTF8"] = true;
        const std::string text = Json::writeString(writer, root[key]);
        return Data(text.begin(), text.end());
    });
}

}  // namespace quillon
