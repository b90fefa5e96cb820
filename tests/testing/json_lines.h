// The line protocol of the test programs driven through their standard input: one JSON object a line each way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <json/json.h>

namespace zt::testing {

// One line without its line end; empty when the program has ended.
inline std::string ReadLine(FILE *from) {
    char *line = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&line, &capacity, from);
    std::string text = length > 0 ? std::string(line, static_cast<size_t>(length)) : std::string();
    free(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Writes the request as one line and reads the answer's line. False when that line is not a JSON value; `text`
// keeps the line either way, for the failure message.
inline bool ExchangeJsonLine(FILE *to, FILE *from, const Json::Value &request, Json::Value &answer,
                             std::string &text) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string line = Json::writeString(writer, request) + "\n";
    std::fputs(line.c_str(), to);
    std::fflush(to);
    text = ReadLine(from);
    std::string errors;
    std::istringstream stream(text);
    return Json::parseFromStream(Json::CharReaderBuilder(), stream, &answer, &errors);
}

// The program's side: answers every JSON line of its standard input with one line of `control`'s answer on its
// standard output, until the input ends. A line that is not JSON is answered {"ok": false, "error": ...}.
template <typename Control>
void ServeJsonLines(Control &&control) {
    Json::CharReaderBuilder readerBuilder;
    Json::StreamWriterBuilder writerBuilder;
    writerBuilder["indentation"] = "";
    std::string line;
    while (std::getline(std::cin, line)) {
        Json::Value command;
        std::string errors;
        std::istringstream text(line);
        Json::Value answer;
        if (!Json::parseFromStream(readerBuilder, text, &command, &errors)) {
            answer["ok"] = false;
            answer["error"] = "not JSON: " + errors;
        } else {
            answer = control(command);
        }
        std::cout << Json::writeString(writerBuilder, answer) << std::endl;
    }
}

}  // namespace zt::testing
