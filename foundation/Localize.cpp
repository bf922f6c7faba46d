#include "foundation/Localize.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace dorvel {
namespace common {

namespace {

struct Table {
    const LocalizedString* entries;
    std::size_t count;
};

struct Registry {
    std::mutex mutex;
    // Every table ever registered; never shrinks, so the selection may point
    // into it without a lock.
    std::list<Table> tables;
    std::map<std::string, const Table*> map_;
};

// Built on first use and deliberately never destroyed, so that a worker
// thread still asking for a text during process exit finds it intact.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

constinit std::atomic<const Table*> current_lang_table_{nullptr};

}  // namespace

void Localize::addStringTable(const char* lang, const LocalizedString* table, std::size_t count) {
    if (lang == nullptr || table == nullptr) return;
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const Table* entry = nullptr;
    for (const Table& t : reg.tables)
        if (t.entries == table && t.count == count) entry = &t;
    if (entry == nullptr) entry = &reg.tables.emplace_back(Table{table, count});
    reg.map_[lang] = entry;
}

void Localize::setCurrentLang(const char* lang) {
    const Table* selected = nullptr;
    if (lang != nullptr) {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto it = reg.map_.find(lang);
        if (it != reg.map_.end()) selected = it->second;
    }
    current_lang_table_.store(selected, std::memory_order_release);
}

const char* Localize::getString(int id) {
    const Table* table = current_lang_table_.load(std::memory_order_acquire);
    if (table == nullptr || id < 0 || static_cast<std::size_t>(id) >= table->count) return "";
    const char* text = table->entries[id].text;
    return text ? text : "";
}

}  // namespace common
}  // namespace dorvel
