// Reads a multipart/form-data request body back into its parts, for the tests' checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_core.h"

namespace loopback_http {

struct FormPart {
    std::vector<std::string> header_lines;
    std::string name;  // from Content-Disposition
    std::optional<std::string> filename;
    std::string content;
};

// The parts of a request whose Content-Type is multipart/form-data with a boundary; nullopt when it is
// not one or its body does not follow the boundaries.
std::optional<std::vector<FormPart>> ParseMultipart(const Request &request);

}  // namespace loopback_http
