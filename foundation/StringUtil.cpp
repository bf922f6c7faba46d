/*
 * Edits, splits, joins and converts strings without keeping any state. The replacing and trimming
 * functions change the caller's string in place, Tokenize appends to the caller's vector, and the
 * others return a new string. Blanks, hex digits and decimals are handled without the process
 * locale, so results are the same under every setting.
 */
#include "foundation/StringUtil.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace dorvel {
namespace common {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The blanks are spelled out instead of asking isspace, which depends on the locale and must not
// be given a negative char.
bool IsAsciiSpace(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return true;
    default:
        return false;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void StringUtil::ReplacePattern(std::string& text, const std::string& pattern,
                                const std::string& replacement) {
    // An empty pattern is found at every position, so the loop below would never end.
    if (pattern.empty()) return;
    std::string::size_type pos = text.find(pattern);
    while (pos != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        // The search goes on behind the inserted text, so replacing "a" by "aa" ends and never
        // replaces its own output.
        pos = text.find(pattern, pos + replacement.size());
    }
}

void StringUtil::ReplacePattern(std::string& text, const std::string& pattern,
                                const std::string* replacements, std::size_t count) {
    if (pattern.empty() || replacements == nullptr) return;
    std::string::size_type pos = text.find(pattern);
    // The first occurrence takes replacements[0], the next replacements[1]; occurrences beyond
    // count stay: "?,?,?" with "x" and "y" gives "x,y,?".
    for (std::size_t k = 0; k < count && pos != std::string::npos; ++k) {
        text.replace(pos, pattern.size(), replacements[k]);
        pos = text.find(pattern, pos + replacements[k].size());
    }
}

void StringUtil::Tokenize(const std::string& text, char delimiter,
                          std::vector<std::string>& pieces) {
    std::string::size_type start = 0;
    // Empty pieces between delimiters are kept, but none follows a final one: "a,,b," appends "a",
    // "" and "b". An empty text appends nothing.
    while (start < text.size()) {
        const std::string::size_type end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string StringUtil::Hex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and give an index outside
        // the digit table.
        const auto b = static_cast<unsigned char>(ch);
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    }
    return out;
}

std::string StringUtil::Unhex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd length");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::string::size_type i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("not a hex digit");
        // "4A" gives 4 * 16 + 10 = 74. HexValue answers -1 for other characters, so both digits
        // are checked before this sum.
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

std::string StringUtil::HumanReadableByteCount(unsigned long long bytes, bool si) {
    const unsigned long long unit = si ? 1000 : 1024;
    // Returning here guarantees an exponent of at least 1 for the letter lookup below.
    if (bytes < unit) return std::to_string(bytes) + " B";

    // The exponent is the whole number of times the unit fits, counted in
    // integers so that exact powers never fall one step short.
    int exponent = 0;
    double divisor = 1.0;
    // For 1536 bytes and the unit 1024 the loop runs once, the divisor is 1024, and the result
    // reads "1.5 KiB".
    for (unsigned long long rest = bytes; rest >= unit; rest /= unit) {
        ++exponent;
        divisor *= static_cast<double>(unit);
    }
    const double value = static_cast<double>(bytes) / divisor;

    // Fixed notation with one decimal and a '.' whatever the process locale.
    char buffer[256];
    const std::to_chars_result res =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    std::string out(buffer, res.ec == std::errc() ? res.ptr : buffer);
    out += ' ';
    // Six letters suffice: the largest 64-bit count reaches exponent 6 with either unit.
    out += (si ? "kMGTPE" : "KMGTPE")[exponent - 1];
    if (!si) out += 'i';
    out += 'B';
    return out;
}

std::string StringUtil::Join(std::vector<std::string> pieces, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += separator;
        out += pieces[i];
    }
    return out;
}

std::string& StringUtil::ltrim(std::string& text) {
    std::string::size_type n = 0;
    while (n < text.size() && IsAsciiSpace(text[n])) ++n;
    text.erase(0, n);
    return text;
}

std::string& StringUtil::rtrim(std::string& text) {
    std::string::size_type n = text.size();
    while (n > 0 && IsAsciiSpace(text[n - 1])) --n;
    // For a text of blanks only n is 0 here, and everything is erased.
    text.erase(n);
    return text;
}

}  // namespace common
}  // namespace dorvel
