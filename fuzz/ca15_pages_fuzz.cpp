// libFuzzer target over the CA 1.5 client's readers of the pages a CA sends: the registration form and its answer,
// the request and certificate tables in both layouts, and the template script. The first input octet picks the
// reader (and for the tables the list type and layout); the rest is the page. A table that reads must leave only
// entries made from its rows.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include <enroll/kvca15_request.h>

namespace {

void Form(const std::string &page) {
    KvCA15UserInfo form;
    form.parse(page);
    for (const KvCA15UserField &field : form.fields) {
        if (field.emptyCaption) {
            fprintf(stderr, "ca15_pages_fuzz: a row without caption was kept\n");
            abort();
        }
        field.post_string();
    }
    form.post_string();
    if (form.parse_response(page) && (form.nextStep < 1 || form.nextStep > 2 || !form.tokenPassword)) {
        fprintf(stderr, "ca15_pages_fuzz: an answer read without its step or password\n");
        abort();
    }
}

void Table(uint8_t selector, const std::string &page) {
    static const char *const kTitles[] = {"tblCertRequests", "T:", "R"};
    static const char *const kMarkers[] = {"<TR>", "<tr"};
    const auto type = static_cast<UnixRequest::ReqType>(1 + (selector >> 2) % 3);
    const bool userLayout = (selector >> 4) & 1;
    std::map<std::string, UnixRequest::RequestInfoEx> map;
    kvca15::ResponseToMap(page, kTitles[(selector >> 5) % 3], kMarkers[userLayout], type, userLayout, map);
    for (const auto &entry : map) {
        if (entry.second.kind != 1 || type == UnixRequest::ReqRevocations) {
            fprintf(stderr, "ca15_pages_fuzz: an entry not made from a row\n");
            abort();
        }
    }
}

void Script(const std::string &page) {
    kvca15::EnrollParams params;
    kvca15::ReadEnrollParams(page, params);
    for (const std::string &spec : params.specs) {
        if (spec.size() != 1) {
            fprintf(stderr, "ca15_pages_fuzz: a key spec of %zu characters\n", spec.size());
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string page(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] & 3) {
    case 0:
        Form(page);
        break;
    case 1:
        Table(data[0], page);
        break;
    default:
        Script(page);
        break;
    }
    kvca15::ClearString(page);
    kvca15::BareB64(page);
    kvca15::StrToStatus(page);
    return 0;
}
