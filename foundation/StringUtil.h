// Small string helpers: pattern replacement, splitting, trimming, hexadecimal,
// joining and readable byte counts. None of them depends on the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dorvel {
namespace common {

class StringUtil {
public:
    StringUtil() = delete;

    // Replaces every occurrence of pattern, left to right; text inserted by a
    // replacement is not searched again. An empty pattern leaves the text as it is.
    static void ReplacePattern(std::string& text, const std::string& pattern,
                               const std::string& replacement);
    // Replaces the k-th occurrence of pattern by replacements[k] for k below count;
    // occurrences beyond the count stay. An empty pattern leaves the text as it is.
    static void ReplacePattern(std::string& text, const std::string& pattern,
                               const std::string* replacements, std::size_t count);

    // Appends the pieces of text between delimiters to pieces (line-reading
    // semantics: a trailing delimiter gives no final empty piece, an empty text none).
    static void Tokenize(const std::string& text, char delimiter, std::vector<std::string>& pieces);

    // Two upper-case hexadecimal digits per byte, high four bits first.
    static std::string Hex(const std::string& bytes);
    // The reverse of Hex; either letter case. Throws std::invalid_argument with
    // "odd length" or "not a hex digit".
    static std::string Unhex(const std::string& hex);

    // "1023 B", "1.5 KiB", "1.0 kB": units of 1000 when si, else of 1024.
    static std::string HumanReadableByteCount(unsigned long long bytes, bool si);

    static std::string Join(std::vector<std::string> pieces, const std::string& separator);

    // Remove leading / trailing ASCII white space (blank, \t, \n, \v, \f, \r) in place.
    static std::string& ltrim(std::string& text);
    static std::string& rtrim(std::string& text);
};

}  // namespace common
}  // namespace dorvel
