// The multipart form of a request. libcurl marks its form interface deprecated since 7.56; the engine's
// callers hand their fields as pairs of strings, which this interface takes as they are, so its warning
// is silenced here and nowhere else.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "curl_form.h"

namespace UrlRetrieverInternal {

CURLcode BuildForm(const std::vector<std::pair<std::string, std::string>> &fields, curl_httppost **form) {
    curl_httppost *first = nullptr;
    curl_httppost *last = nullptr;
    for (const auto &[name, value] : fields) {
        // Lengths given, so that names and contents are sent byte for byte, zero bytes included.
        CURLFORMcode added =
            curl_global_handle.curl_formadd(&first, &last, CURLFORM_COPYNAME, name.data(), CURLFORM_NAMELENGTH,
                                            static_cast<long>(name.size()), CURLFORM_COPYCONTENTS, value.data(),
                                            CURLFORM_CONTENTLEN, static_cast<curl_off_t>(value.size()), CURLFORM_END);
        if (added != CURL_FORMADD_OK) {
            if (first != nullptr) curl_global_handle.curl_formfree(first);
            *form = nullptr;
            return CURLE_OUT_OF_MEMORY;
        }
    }
    *form = first;
    return CURLE_OK;
}

CURLcode SetForm(CURL *handle, curl_httppost *form) {
    return curl_global_handle.curl_easy_setopt(handle, CURLOPT_HTTPPOST, form);
}

FormAdd LinkedFormAdd() { return &curl_formadd; }
FormFree LinkedFormFree() { return &curl_formfree; }

}  // namespace UrlRetrieverInternal
