// The multipart form of a request, in the one file that uses libcurl's form interface.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "curl_binding.h"

namespace UrlRetrieverInternal {

// The fields in order, each a copied name and copied contents of their exact lengths. CURLE_OUT_OF_MEMORY
// when a pair cannot be added; the form built so far is then freed and *form is null.
CURLcode BuildForm(const std::vector<std::pair<std::string, std::string>> &fields, curl_httppost **form);
// Makes the form (null: none) the handle's POST.
CURLcode SetForm(CURL *handle, curl_httppost *form);

// libcurl's own form entries, for the binding table.
FormAdd LinkedFormAdd();
FormFree LinkedFormFree();

}  // namespace UrlRetrieverInternal
