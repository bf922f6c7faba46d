// The numbered user texts in German and French and the process-wide
// selection of the language they are taken from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvel {
namespace common {

struct LocalizedString {
    int32_t id;        // equal to the entry's position in its table
    const char* text;  // zero-terminated UTF-8, never null
};

constexpr std::size_t kMessageCount = 73;

// The message tables, numbers 0 to 72 in order.
extern const LocalizedString de[kMessageCount];
extern const LocalizedString fr[kMessageCount];

class Localize {
public:
    Localize() = delete;

    // Registers a table (kept by pointer, not copied) under a language code,
    // replacing one registered under the same code. The selection is not changed.
    template <std::size_t N>
    static void addStringTable(const char* lang, const LocalizedString (&table)[N]) {
        addStringTable(lang, table, N);
    }
    static void addStringTable(const char* lang, const LocalizedString* table, std::size_t count);

    // Selects the table registered under exactly this code; with none
    // registered under it, no table is selected afterwards.
    static void setCurrentLang(const char* lang);

    // The text of the given number in the selected table; "" when no table is
    // selected or the number lies outside it. Safe to call from any thread.
    static const char* getString(int id);
};

}  // namespace common
}  // namespace dorvel
