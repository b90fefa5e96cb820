// The CA 1.5 client's text routines and the readers of its pages: the registration form and answer, the request
// and certificate tables, the template script. Nothing here talks to the CA.
#include <enroll/kvca15_request.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t npos = std::string::npos;

// The CA's texts in its code page (Windows-1251), as bytes.
struct StatusText {
    const char *text;
    int status;
};
constexpr StatusText kStatusTexts[] = {
    {"\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed", CR_DISP_ISSUED},  // completed
    {"\xd3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xfc", CR_DISP_ISSUED},  // install
    {"\xc7\xe0\xef\xf0\xee\xf8\xe5\xed \xea \xee\xf2\xe7\xfb\xe2\xf3", CR_DISP_ISSUED},  // revocation asked
    {"\xce\xf2\xea\xeb\xee\xed\xe5\xed", CR_DISP_DENIED},  // rejected
    {"\xc2 \xee\xe6\xe8\xe4\xe0\xed\xe8\xe8 \xee\xe1\xf0\xe0\xe1\xee\xf2\xea\xe8", CR_DISP_UNDER_SUBMISSION},
    {"\xce\xe1\xf0\xe0\xe1\xee\xf2\xea\xe0", CR_DISP_UNDER_SUBMISSION},  // in processing
    {"\xce\xf2\xee\xe7\xe2\xe0\xed", CR_DISP_REVOKED},  // revoked
    {"\xcf\xf0\xe8\xee\xf1\xf2\xe0\xed\xee\xe2\xeb\xe5\xed", CR_DISP_REVOKED},  // suspended
};

// The texts of the token pages' refusals, in the order in which a later match overrides an earlier one.
constexpr StatusText kRefusalTexts[] = {
    {"\xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xfb\xe9 \xef\xe0\xf0\xee\xeb\xfc", -2},  // wrong password
    {"\xd1\xf0\xee\xea \xe4\xe5\xe9\xf1\xf2\xe2\xe8\xff \xec\xe0\xf0\xea\xe5\xf0\xe0 \xe2\xf0\xe5\xec\xe5\xed\xed\xee"
     "\xe3\xee \xe4\xee\xf1\xf2\xf3\xef\xe0 \xe8\xf1\xf2\xe5\xea",
     -3},  // the token has expired
    {"\xcc\xe0\xf0\xea\xe5\xf0 \xe2\xf0\xe5\xec\xe5\xed\xed\xee\xe3\xee \xe4\xee\xf1\xf2\xf3\xef\xe0 \xf1 \xf2\xe0\xea"
     "\xe8\xec \xe8\xe4\xe5\xed\xf2\xe8\xf4\xe8\xea\xe0\xf2\xee\xf0\xee\xec \xed\xe5 \xf1\xf3\xf9\xe5\xf1\xf2\xe2\xf3"
     "\xe5\xf2",
     -4},  // no token with that identifier
    {"\xcd\xe5 \xe1\xfb\xeb \xef\xe5\xf0\xe5\xe4\xe0\xed ID \xec\xe0\xf0\xea\xe5\xf0\xe0 \xe2\xf0\xe5\xec\xe5\xed\xed"
     "\xee\xe3\xee \xe4\xee\xf1\xf2\xf3\xef\xe0 (\xe8\xeb\xe8 \xe8\xf5 \xe1\xfb\xeb\xee \xed\xe5\xf1\xea\xee\xeb\xfc"
     "\xea\xee, \xe8\xeb\xe8 \xee\xed \xed\xe5 \xff\xe2\xeb\xff\xe5\xf2\xf1\xff \xf6\xe5\xeb\xfb\xec \xef\xee\xeb\xee"
     "\xe6\xe8\xf2\xe5\xeb\xfc\xed\xfb\xec \xf7\xe8\xf1\xeb\xee\xec)",
     -5},  // no token identifier, several, or not a positive number
};

// The cell and request-field markers of a table layout.
struct Layout {
    const char *cellOpen;
    const char *cellClose;
    const char *requestField;
};
constexpr Layout kTokenLayout = {"<TD class=\"View\">", "</TD>", "<INPUT TYPE=\"HIDDEN\" NAME=\"PKCS10\" VALUE=\""};
constexpr Layout kUserLayout = {"<td class=\"View\">", "</td>", "<INPUT TYPE=\"hidden\" NAME=\"PKCS10\" VALUE=\""};
constexpr char kFieldClose[] = "\">";

bool IsHttpSafe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Between(const std::string &text, size_t from, size_t to) {
    return to > from ? text.substr(from, to - from) : std::string();
}

// The text behind marker up to the next double quote from cursor; the cursor moves behind that quote.
bool QuotedAfter(const std::string &page, size_t &cursor, const char *marker, std::string &text) {
    const size_t at = page.find(marker, cursor);
    if (at == npos) return false;
    const size_t open = at + std::strlen(marker);
    const size_t close = page.find('"', open);
    if (close == npos) return false;
    text = Between(page, open, close);
    cursor = close;
    return true;
}

// A user-layout status cell that holds markup keeps the text between its first ">" and its last "<".
std::string ReducedStatus(const std::string &cell) {
    const size_t open = cell.find('>');
    if (open == npos) return cell;
    const size_t close = cell.rfind('<');
    return kvca15::ClearString(close != npos && close > open ? Between(cell, open + 1, close) : std::string());
}

// The text of the hidden request field from the cursor, up to its closing quote and angle bracket.
bool RequestField(const std::string &row, size_t &cursor, const char *marker, std::string &payload) {
    const size_t at = row.find(marker, cursor);
    if (at == npos) return false;
    const size_t open = at + std::strlen(marker);
    const size_t close = row.find(kFieldClose, open);
    if (close == npos) return false;
    payload = Between(row, open, close);
    cursor = close;
    return true;
}

// One row of a table read into entry and its number; false when a cell, marker or field is missing.
bool ReadRow(const std::string &row, UnixRequest::ReqType type, const Layout &layout, bool userLayout,
             UnixRequest::RequestInfoEx &entry, std::string &number) {
    size_t cursor = 0;
    std::string status;
    auto cell = [&](std::string &text) {
        return kvca15::GetNextEntry(row, cursor, layout.cellOpen, layout.cellClose, text);
    };
    if (type == UnixRequest::ReqRequests && !userLayout) {
        if (!cell(number) || !cell(entry.sentDate) || !cell(entry.approvalDate) || !cell(entry.comment) ||
            !cell(status))
            return false;
    } else if (type == UnixRequest::ReqRequests) {
        if (!cell(entry.sentDate) || !cell(entry.approvalDate) || !cell(entry.comment) || !cell(status)) return false;
        status = ReducedStatus(status);
        if (!QuotedAfter(row, cursor, "ID=\"frmPrintRequestPage", number)) return false;
    } else {
        if (!cell(entry.payload) || !cell(entry.sentDate) || !cell(entry.approvalDate) || !cell(entry.comment) ||
            !cell(status))
            return false;
        status = ReducedStatus(status);
        const size_t at = row.find("ViewCert(", cursor);
        if (at == npos) return false;
        const size_t close = row.find(')', at + 9);
        if (close == npos) return false;
        number = Between(row, at + 9, close);
    }
    if (type == UnixRequest::ReqRequests && !RequestField(row, cursor, layout.requestField, entry.payload))
        return false;
    entry.kind = 1;
    entry.status = kvca15::StrToStatus(status);
    return true;
}

}  // namespace

namespace kvca15 {

std::string Str2HTTP(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsHttpSafe(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

void ReplaceAll(std::string &text, const std::string &what) {
    if (what.empty()) return;
    for (size_t at; (at = text.find(what)) != npos;) text.erase(at, what.size());
}

std::string BareB64(std::string text) {
    text += "\r\n";
    ReplaceAll(text, UnixRequestImpl::szBeginCertRequest);
    ReplaceAll(text, UnixRequestImpl::szEndCertRequest);
    ReplaceAll(text, "\r\n");
    return text;
}

std::string ClearString(std::string text) {
    for (const char *filler : {"<nobr>", "&nbsp;", "</nobr>", "&quot;"}) ReplaceAll(text, filler);
    static const char kSpace[] = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

int StrToStatus(const std::string &text) {
    for (const StatusText &entry : kStatusTexts) {
        if (text == entry.text) return entry.status;
    }
    return CR_DISP_ERROR;
}

int RegistrationRefusalState(const std::string &page) {
    int state = -1;
    for (const StatusText &entry : kRefusalTexts) {
        if (page.find(entry.text) != npos) state = entry.status;
    }
    return state;
}

bool GetNextEntry(const std::string &page, size_t &cursor, const char *open, const char *close, std::string &text) {
    const size_t at = page.find(open, cursor);
    if (at == npos) return false;
    cursor = at + std::strlen(open);
    const size_t end = page.find(close, cursor);
    if (end == npos) return false;
    text = ClearString(Between(page, cursor, end));
    return true;
}

bool ResponseToMap(const std::string &page, const std::string &title, const char *rowMarker, UnixRequest::ReqType type,
                   bool userLayout, std::map<std::string, UnixRequest::RequestInfoEx> &map) {
    const size_t at = page.find(title);
    if (at == npos) return false;
    std::string table = page.substr(at);
    for (const char *end : {"</table>", "</TABLE>"}) {
        const size_t cut = table.find(end);
        if (cut != npos) table.resize(cut);
    }
    size_t row = table.find(rowMarker);
    if (row == npos) return type == UnixRequest::ReqRevocations;
    map.clear();
    const Layout &layout = userLayout ? kUserLayout : kTokenLayout;
    const size_t markerLength = std::strlen(rowMarker);
    // The first row holds the column headings.
    row = table.find(rowMarker, row + markerLength);
    while (row != npos) {
        // Each row is read only up to the next row: a missing cell must not be taken from the row below.
        const size_t next = table.find(rowMarker, row + markerLength);
        if (type != UnixRequest::ReqRevocations) {
            const std::string text = table.substr(row + markerLength, next == npos ? npos : next - row - markerLength);
            UnixRequest::RequestInfoEx entry;
            std::string number;
            if (!ReadRow(text, type, layout, userLayout, entry, number)) return false;
            map[std::to_string(std::strtoll(number.c_str(), nullptr, 10))] = std::move(entry);
        }
        row = next;
    }
    return true;
}

size_t FindEkuKeySpecStart(const std::string &page, const char *name, size_t start) {
    size_t at = page.find(name, start);
    if (at == npos) return npos;
    for (size_t close = page.find(')', at); close != npos; close = page.find(')', close + 1)) {
        if (page.size() - close < 3) return npos;
        if (page[close + 1] == '=') return close + 2;
    }
    return npos;
}

void ReadEnrollParams(const std::string &page, EnrollParams &params) {
    params = EnrollParams{};
    const size_t dn = page.find("strDN=");
    if (dn != npos && page.size() >= dn + 7) {
        const size_t end = page.find("\"\r\n", dn + 7);
        params.subject = page.substr(dn + 7, end == npos ? npos : end - dn - 7);
        for (size_t pair = 0; (pair = params.subject.find("\"\"", pair)) != npos; ++pair) params.subject.erase(pair, 1);
    }
    for (size_t cursor = 0;;) {
        const size_t option = page.find("<option value=", cursor);
        if (option == npos) break;
        const size_t open = page.find('>', option);
        const size_t close = open == npos ? npos : page.find('<', open);
        if (close == npos) break;
        params.names.push_back(Between(page, open + 1, close));
        cursor = close;
    }
    for (size_t at = 0; (at = FindEkuKeySpecStart(page, "gArrKeySpec", at)) != npos;) {
        params.specs.push_back(page.substr(at, 1));
    }
    for (size_t at = 0; (at = FindEkuKeySpecStart(page, "gArrEKU", at)) != npos;) {
        const size_t open = page.find('"', at);
        const size_t close = open == npos ? npos : page.find('"', open + 1);
        if (close == npos) break;
        std::string usages = Between(page, open + 1, close);
        ReplaceAll(usages, " ");
        params.usages.push_back(std::move(usages));
        at = close;
    }
}

}  // namespace kvca15

bool KvCA15UserField::parse(const std::string &row) {
    size_t cursor = 0;
    const size_t colour = row.find("color=\"");
    if (colour != npos) {
        cursor = colour + 7;
        mandatory = row.compare(cursor, 3, "red") == 0;
    }
    const size_t open = row.find('>', cursor);
    const size_t close = open == npos ? npos : row.find('<', open);
    if (close == npos) return false;
    if (close == open + 1) {
        emptyCaption = true;
        return true;
    }
    label = kvca15::ClearString(Between(row, open + 1, close));
    if (!label.empty()) label.pop_back();

    enum class Control { kInput, kSelect, kTextArea };
    Control control = Control::kInput;
    size_t at = row.find("INPUT", close);
    if (at == npos && (at = row.find("select", close)) != npos) control = Control::kSelect;
    if (at == npos && (at = row.find("TEXTAREA", close)) != npos) control = Control::kTextArea;
    if (at == npos) return false;

    const size_t nameAt = row.find("name=", at);
    if (nameAt == npos) return false;
    const size_t nameEnd = row.find_first_of(" \t", nameAt + 5);
    if (nameEnd == npos) return false;
    name = kvca15::ClearString(Between(row, nameAt + 5, nameEnd));
    kvca15::ReplaceAll(name, "\"");
    kvca15::ReplaceAll(name, "'");

    if (control == Control::kSelect) {
        const size_t end = row.find("/select", nameEnd);
        size_t option = row.find("<option", nameEnd);
        size_t text = option == npos ? npos : row.find('>', option);
        size_t stop = text == npos ? npos : row.find("</option>", text);
        if (end == npos || stop == npos) return false;
        value = kvca15::ClearString(Between(row, text + 1, stop));
        options.insert(value);
        for (;;) {
            const size_t previous = row.find("/option", stop);
            option = previous == npos ? npos : row.find("<option", previous);
            if (option == npos || option > end) return true;
            text = row.find('>', option);
            if (text == npos) return false;
            stop = row.find("</option>", text);
            if (stop == npos) return false;
            options.insert(Between(row, text + 1, stop));
        }
    }
    const size_t limit = row.find("maxLength=", nameEnd);
    if (limit != npos) {
        const size_t limitEnd = row.find_first_of(" \t", limit + 10);
        if (limitEnd == npos) return false;
        std::string digits = Between(row, limit + 10, limitEnd);
        kvca15::ReplaceAll(digits, "\"");
        maxLength = std::strtoll(digits.c_str(), nullptr, 10);
    }
    if (control == Control::kTextArea) return true;
    char quote = '"';
    size_t valueAt = row.find("value=\"", nameEnd);
    if (valueAt == npos) {
        quote = '\'';
        valueAt = row.find("value='", nameEnd);
    }
    if (valueAt == npos) return false;
    const size_t valueEnd = row.find(quote, valueAt + 7);
    if (valueEnd == npos) return false;
    value = Between(row, valueAt + 7, valueEnd);
    return true;
}

std::string KvCA15UserField::post_string() const { return name + "=" + kvca15::Str2HTTP(value); }

KvCA15UserInfo::~KvCA15UserInfo() {
    // Only a form the facade made owns its buffer; any other tag marks memory that is not a form's.
    if (tag == kTag) delete tokenPassword;
}

bool KvCA15UserInfo::parse(const std::string &page) {
    const size_t posted = page.find("GetSubjectFormPosted");
    const size_t table = posted == npos ? npos : page.find("<TABLE", posted);
    const size_t tableEnd = table == npos ? npos : page.find("</TABLE>", table);
    if (tableEnd == npos) return false;
    for (size_t row = page.find("<TR>", table); row != npos && row < tableEnd;) {
        const size_t start = row + 4;
        const size_t end = page.find("</TR>", start);
        if (end == npos) return false;
        KvCA15UserField field;
        if (!field.parse(page.substr(start, end - start))) return false;
        if (!field.emptyCaption) fields.push_back(std::move(field));
        row = page.find("<TR>", end);
    }
    return true;
}

bool KvCA15UserInfo::parse_response(const std::string &page) {
    size_t cursor = page.find("Name=TokenID");
    if (cursor == npos) return false;
    std::string id;
    if (!QuotedAfter(page, cursor, "value=\"", id)) return false;
    cursor = page.find("Name=Password", cursor);
    if (cursor == npos) return false;
    const size_t open = page.find("value=\"", cursor);
    const size_t close = open == npos ? npos : page.find('"', open + 7);
    if (close == npos) return false;
    // Straight from the page into the secure buffer: no other copy of the new password is made.
    auto password = new CSecureBufferT<char>(close - open - 7 + 1);
    if (close > open + 7) std::memcpy(password->data(), page.data() + open + 7, close - open - 7);
    password->data()[close - open - 7] = '\0';
    delete tokenPassword;
    tokenPassword = password;
    tokenId = std::move(id);
    if (page.find("RegCreateCertRequest") != npos) {
        nextStep = 1;
    } else if (page.find("RegTemporaryUser") != npos) {
        nextStep = 2;
    } else {
        nextStep = 0;
        return false;
    }
    return true;
}

std::string KvCA15UserInfo::post_string() const {
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) text += '&';
        text += fields[i].post_string();
    }
    return text;
}
