// UTF-8 text, as the platform layer and the layers above read and write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvel {
namespace platform {

// Decodes one UTF-8 sequence at s[i] and moves i past it; false for anything
// that is not well-formed (overlong forms, surrogates, values above U+10FFFF,
// cut sequences).
bool NextCodePoint(std::string_view s, size_t& i, uint32_t& cp);
// Whether the whole text is well-formed UTF-8.
bool IsUtf8(std::string_view s);
// Appends the UTF-8 form of the code point (up to U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace platform
}  // namespace dorvel
