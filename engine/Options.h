// Option stores: the user's settings as named texts, integers and Booleans that
// outlive the process. The engine opens one store, MacAppOptions over the
// platform preferences of the framework's bundle identifier; IniOptions (a text
// file in INI form) and DummyOptions (keeps nothing) offer the same interface.
//
// Threads: MacAppOptions keeps no state of its own and may be used from any
// thread (the preferences layer is thread-safe). IniOptions is for one thread at
// a time. DummyOptions keeps nothing.
#pragma once

#include <map>
#include <string>

#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "platform/CoreFoundation.h"

namespace dorvel {
namespace kolvan {

// A key that the store does not hold ("option not found") or a value that cannot
// be read ("option is unparsable"); the key is the argument.
DORVEL_DECLARE_EXCEPTION(OptionNotFoundException, ::dorvel::common::RuntimeException)

// The whole string as UTF-8; empty when it cannot be converted (or is null).
std::string CFStringCopyUTF8String(CFStringRef string);

class Options {
public:
    virtual void Set(const std::string& key, const std::string& value) = 0;
    virtual void Set(const std::string& key, int value) = 0;
    virtual void Set(const std::string& key, bool value) = 0;
    // Keeps a string literal from choosing the Boolean overload.
    void Set(const std::string& key, const char* value) { Set(key, std::string(value)); }
    // Each throws OptionNotFoundException for a key the store does not hold.
    virtual std::string GetString(const std::string& key) = 0;
    virtual int GetInt(const std::string& key) = 0;
    virtual bool GetBool(const std::string& key) = 0;
    virtual void Load() = 0;
    // Makes what was set permanent. False when the store could not keep it (a
    // full disk, a read-only file); what was set then stays pending in the
    // store, and the caller decides what becomes of it.
    virtual bool Save() = 0;

protected:
    // Owners hold a store by a shared pointer made for the concrete store.
    ~Options() = default;
};

// The current user's preferences of the framework's bundle identifier.
class MacAppOptions : public Options {
public:
    MacAppOptions() = default;
    virtual ~MacAppOptions() = default;

    void Set(const std::string& key, const std::string& value) override;
    void Set(const std::string& key, int value) override;
    void Set(const std::string& key, bool value) override;
    using Options::Set;
    std::string GetString(const std::string& key) override;
    int GetInt(const std::string& key) override;
    bool GetBool(const std::string& key) override;
    // Both synchronise the domain; Save answers whether the synchronisation
    // succeeded (it writes the preferences file only when a value changed).
    void Load() override;
    bool Save() override;
};

// A text file in INI form; every value lives in section "globals".
class IniOptions : public Options {
public:
    // Keeps the path and loads the file at once.
    explicit IniOptions(const dorvel::common::Path& file);
    virtual ~IniOptions() = default;

    void Set(const std::string& key, const std::string& value) override;
    void Set(const std::string& key, int value) override;
    void Set(const std::string& key, bool value) override;
    using Options::Set;
    std::string GetString(const std::string& key) override;
    int GetInt(const std::string& key) override;
    bool GetBool(const std::string& key) override;
    // Merges the file into what is held; never throws.
    void Load() override;
    // Writes what is held; never throws. False when the file could not be
    // written whole.
    bool Save() override;

    // The stored value, or notFound when the section or key is missing.
    const std::string& Get(const std::string& section, const std::string& key) const;

    static const std::string notFound;

private:
    dorvel::common::Path file_;
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

// Keeps nothing: texts are empty, integers 0, Booleans true.
class DummyOptions : public Options {
public:
    DummyOptions() = default;
    virtual ~DummyOptions() = default;

    void Set(const std::string& key, const std::string& value) override;
    void Set(const std::string& key, int value) override;
    void Set(const std::string& key, bool value) override;
    using Options::Set;
    std::string GetString(const std::string& key) override;
    int GetInt(const std::string& key) override;
    bool GetBool(const std::string& key) override;
    void Load() override;
    bool Save() override;  // true: there is nothing to keep
};

}  // namespace kolvan
}  // namespace dorvel
