// The service's own PDF writer: what the previews of seeded documents are made of.
#pragma once

#include <string>
#include <vector>

namespace vessa_service {

// A PDF of one Letter page (612 x 792 points) for each text, the text a line near the page's top, with a
// cross-reference table that gives each object's byte offset.
std::string WritePdf(const std::vector<std::string> &pageTexts);

}  // namespace vessa_service
