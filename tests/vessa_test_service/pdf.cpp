// Uncompressed and with one shared standard font, so that the file stays small and readable in a journal.
#include "pdf.h"

#include <cstdio>

namespace vessa_service {
namespace {

// A PDF literal string: its delimiters and the backslash escaped, anything outside printable ASCII in octal,
// as the standard font shows no other characters anyway.
std::string Literal(const std::string &text) {
    std::string out = "(";
    for (const unsigned char c : text) {
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + ")";
}

}  // namespace

std::string WritePdf(const std::vector<std::string> &pageTexts) {
    // Objects: 1 catalog, 2 page tree, 3 font, then each page followed by its content stream.
    const size_t pages = pageTexts.size(), objects = 3 + 2 * pages;
    std::vector<size_t> offsets(objects + 1, 0);
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    const auto object = [&](size_t number, const std::string &body) {
        offsets[number] = pdf.size();
        pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (size_t i = 0; i < pages; ++i) kids += (i ? " " : "") + std::to_string(4 + 2 * i) + " 0 R";
    object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (size_t i = 0; i < pages; ++i) {
        const size_t page = 4 + 2 * i;
        object(page,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
               "/Contents " +
                   std::to_string(page + 1) + " 0 R >>");
        const std::string content = "BT /F1 18 Tf 72 720 Td " + Literal(pageTexts[i]) + " Tj ET\n";
        object(page + 1, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
    for (size_t number = 1; number <= objects; ++number) {
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[number]);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return pdf;
}

}  // namespace vessa_service
