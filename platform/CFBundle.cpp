// Bundles (resource folders), file URLs and the preferred languages.
#include "platform/CFBundle.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CFInternal.h"
#include "platform/CoreServices.h"

#ifndef KOLVAN_VERSION
#error "KOLVAN_VERSION must name the project's version"
#endif

using namespace dorvel::platform::cf;

namespace {

// Relative to the folder of the executable or of the library, see ResourceFolderBeside.
constexpr char kResourceFolder[] = "../share/kolvan";

// The path with "." and ".." components and repeated '/' removed, read as
// written (the callers hand in paths without links).
std::string Normalized(const std::string& path) {
    // Components act as a stack: "/a/./b//../c" pushes a and b, pops b at "..", pushes c and gives
    // "/a/c".
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (part == "..") {
            // At the root there is nothing to pop, so "/../x" gives "/x".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    // The result starts with '/' even when the input did not: "a/b" becomes "/a/b", and an empty
    // path becomes "/".
    return out.empty() ? "/" : out;
}

// "/a/b" gives "/a" and "/a" gives "/". A name without a slash gives an empty string, which
// callers take as unknown.
std::string FolderOf(const std::string& file) {
    size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : file.substr(0, slash);
}

// stat follows links, so a link whose target is missing counts as absent, as does a path that
// cannot be examined.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutableFolder() {
    char exe[PROC_PIDPATHINFO_MAXSIZE];
    // An empty result means the location is unknown; the main bundle then has no folders and finds
    // nothing.
    if (proc_pidpath(getpid(), exe, sizeof exe) <= 0 || exe[0] != '/') return std::string();
    return FolderOf(exe);
}

// The folder of the shared library that holds this code, links resolved.
std::string LibraryFolder() {
    Dl_info info{};
    // dladdr finds the loaded image that contains an address. The address has to be one of this
    // library's own functions, or another image's path would come back.
    if (dladdr(reinterpret_cast<const void*>(&LibraryFolder), &info) == 0 || !info.dli_fname)
        return std::string();
    std::string file = info.dli_fname;
    // Given a null buffer, realpath allocates the result, which is why it is freed here. If it
    // fails, the path from dladdr stays in use.
    if (char* real = realpath(info.dli_fname, nullptr)) {
        file = real;
        std::free(real);
    }
    // A relative path would depend on the current directory, so it counts as unknown.
    if (file.empty() || file[0] != '/') return std::string();
    return FolderOf(file);
}

std::string ResourceFolderBeside(const std::string& folder) {
    // For "/opt/app/bin" this gives "/opt/app/share/kolvan". An unknown folder stays empty, as
    // joining it would produce a path at the root.
    return folder.empty() ? std::string() : Normalized(folder + "/" + kResourceFolder);
}

}  // namespace

// A bundle: the folders searched for a resource, in order, and its information
// dictionary. Bundles live as long as the process.
struct kvCFBundle : kvCFObject {
    // The two strings are kept without being retained, so they have to outlive the bundle. The
    // callers below pass constants or null.
    kvCFBundle(std::vector<std::string> folders, CFStringRef identifier, CFStringRef version)
        : kvCFObject(kBundleType, true), folders_(std::move(folders)), identifier_(identifier),
          version_(version) {}
    // The path of the resource (a path relative to the resource folder) in the
    // first folder that holds it; empty when none does.
    std::string Find(const std::string& relative) const {
        // The order of folders_ decides when several hold the same name. A folder matches as well
        // as a file.
        for (const auto& folder : folders_) {
            std::string path = Normalized(folder + "/" + relative);
            if (Exists(path)) return path;
        }
        return std::string();
    }
    const std::vector<std::string> folders_;
    const CFStringRef identifier_;  // null when not known
    const CFStringRef version_;     // null when not known
};

namespace {

const kvCFBundle* AsBundle(CFBundleRef bundle) {
    return As<kvCFBundle>(static_cast<CFTypeRef>(bundle), kBundleType);
}

std::string PathComponent(CFStringRef name) {
    // With trailing slashes gone, callers can add their own '/'. A name made of slashes alone
    // becomes empty and counts as not given.
    std::string text = Utf8Of(name);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// --- strings tables ------------------------------------------------------------

class StringsParser {
public:
    // Keeps a view of the text, so the caller's string has to outlive the parser. A UTF-8 byte
    // order mark is skipped, since it would not be accepted as the start of a key.
    explicit StringsParser(std::string_view text) : text_(text) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }

    // Every entry, or false when the text is not a strings table.
    bool Parse(std::vector<std::pair<std::string, std::string>>& entries) {
        // Checked once for the whole text, so Token can copy bytes above ASCII unexamined.
        if (!IsUtf8(text_)) return false;
        // One round reads one entry up to its ';'. The text may end between entries but not inside
        // one. After a failure, entries still holds what was read before it, so the caller has to
        // discard it.
        for (;;) {
            if (!SkipSpace()) return false;
            if (pos_ >= text_.size()) return true;
            std::string key, value;
            if (!Token(key) || !SkipSpace()) return false;
            if (Peek() == ';') {
                value = key;  // "key"; stands for "key" = "key";
            } else {
                if (Peek() != '=') return false;
                ++pos_;
                if (!SkipSpace() || !Token(value) || !SkipSpace() || Peek() != ';') return false;
            }
            ++pos_;
            entries.emplace_back(std::move(key), std::move(value));
        }
    }

private:
    // The zero returned at the end equals none of the characters the parser waits for, so a
    // truncated entry fails without its own bounds check.
    char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    // White space and comments; false for a comment that does not end.
    bool SkipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "/*") {
                size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return false;
                pos_ = end + 2;
            } else if (text_.substr(pos_, 2) == "//") {
                size_t end = text_.find('\n', pos_);
                // A line comment may end with the text, unlike a block comment.
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    // strchr also finds the terminating zero of its list, so Token rules out a zero byte before
    // asking. As '/' is a word character, "a//b" is one word and holds no comment.
    static bool IsBare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_$+/:.-", c) != nullptr;
    }

    // A quoted string or an unquoted word.
    bool Token(std::string& out) {
        if (Peek() != '"') {
            size_t start = pos_;
            while (pos_ < text_.size() && text_[pos_] && IsBare(text_[pos_])) ++pos_;
            // Unquoted words know no escapes. A character that cannot start a word yields an empty
            // token, which is a syntax error.
            out = text_.substr(start, pos_ - start);
            return !out.empty();
        }
        ++pos_;
        // Appends to out, which Parse passes in empty. A raw line break inside the quotes is kept
        // as part of the string.
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            char e = text_[pos_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '"':
                case '\'':
                case '\\': out += e; break;
                case 'U':
                // Both spellings take exactly four hex digits, which form one UTF-16 unit;
                // characters beyond U+FFFF need two escapes in a row.
                case 'u': {
                    uint32_t cp;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {  // a surrogate pair
                        uint32_t low;
                        if (text_.substr(pos_, 2) != "\\U" && text_.substr(pos_, 2) != "\\u")
                            return false;
                        pos_ += 2;
                        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Each half contributes ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low half without a high half before it is no character and has no
                        // valid UTF-8 form.
                        return false;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    // An unknown escape fails the whole table, not just this entry.
                    return false;
            }
        }
        return false;  // no closing quote
    }

    bool Hex4(uint32_t& cp) {
        // Checks all four digits at once, so the loop can read without looking at the end again.
        if (pos_ + 4 > text_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            char h = text_[pos_++];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) return false;
            // "00e4" runs through 0, 0, 14 and 14 * 16 + 4 = 228.
            cp = cp * 16 + uint32_t(d);
        }
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// The translation of key in the strings file; false when the file has none or
// cannot be read as a table.
bool LookUp(const std::string& file, const std::string& key, std::string& translation) {
    std::string text;
    if (ReadFileBytes(file, text) != ReadResult::kOk) return false;
    std::vector<std::pair<std::string, std::string>> entries;
    // One syntax error anywhere makes the file count as having no translations. The file is read
    // and parsed anew at each call.
    if (!StringsParser(text).Parse(entries)) return false;
    bool found = false;
    for (auto& entry : entries) {  // a later entry overrides an earlier one
        if (entry.first == key) {
            translation = std::move(entry.second);
            found = true;
        }
    }
    return found;
}

// The strings file of the table in the language chosen from the preferred
// languages; empty when the bundle has the table in none of them.
std::string LocalizedTable(const kvCFBundle& bundle, const std::string& table) {
    // For "de-AT" this tries de-AT.lproj, then de.lproj, before the next language. The first file
    // found decides: a key missing from it is not looked up in the languages after it.
    for (const auto& language : dorvel::platform::PreferredLanguages()) {
        std::string tries[2] = {language, language.substr(0, language.find('-'))};
        for (const auto& tag : tries) {
            std::string file = bundle.Find(tag + ".lproj/" + table + ".strings");
            if (!file.empty()) return file;
        }
    }
    return std::string();
}

}  // namespace

CFBundleRef CFBundleGetMainBundle() {
    // Created once, even with concurrent first calls, and not deleted, so callers may keep the
    // pointer without owning it.
    static const kvCFBundle* main = [] {
        std::string exe = ExecutableFolder();
        std::vector<std::string> folders;
        // The shared resource folder comes first, so a file there hides one of the same name
        // beside the executable.
        if (!exe.empty()) folders = {ResourceFolderBeside(exe), exe};
        return new kvCFBundle(std::move(folders), nullptr, nullptr);
    }();
    return main;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    // Checked before the static is created, so a null or foreign identifier does not build the
    // bundle.
    if (Utf8Of(bundleID) != kvFrameworkBundleIdentifier) return nullptr;
    static const kvCFBundle* framework = [] {
        std::string lib = LibraryFolder();
        std::vector<std::string> folders;
        // Unlike the main bundle, this one does not search the folder of the binary itself.
        if (!lib.empty()) folders = {ResourceFolderBeside(lib)};
        return new kvCFBundle(std::move(folders), kvCFStringMakeConstantString(kvFrameworkBundleIdentifier),
                              CFSTR(KOLVAN_VERSION));
    }();
    return framework;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
    const kvCFBundle* b = AsBundle(bundle);
    std::string name = Utf8Of(resourceName);
    if (!b || name.empty()) return nullptr;
    std::string type = Utf8Of(resourceType);
    // The type may come with or without its dot: "logo" with "png" or ".png" gives "logo.png".
    if (!type.empty()) name += (type[0] == '.' ? "" : ".") + type;
    std::string sub = PathComponent(subDirName);
    std::string path = b->Find(sub.empty() ? name : sub + "/" + name);
    if (path.empty()) return nullptr;
    // The caller owns the new URL. Whether it denotes a folder is read from the disk, not from the
    // name.
    return new kvCFURL(path, std::string(), IsFolder(path));
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    const kvCFBundle* b = AsBundle(bundle);
    if (!b) return nullptr;
    std::string k = Utf8Of(key);
    // Returned without a retain, so the caller must not release it. The main bundle has null for
    // both keys.
    if (k == "CFBundleIdentifier") return b->identifier_;
    if (k == "CFBundleVersion") return b->version_;
    return nullptr;
}

CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                        CFStringRef tableName) {
    // Picks a non-empty default value, then the key itself, then an empty string. The existing
    // strings are retained because the caller releases the result whichever way it was obtained.
    auto fallback = [&]() -> CFStringRef {
        if (IsString(value) && CFStringGetLength(value) > 0)
            return static_cast<CFStringRef>(CFRetain(value));
        if (IsString(key)) return static_cast<CFStringRef>(CFRetain(key));
        return NewString("");
    };
    const kvCFBundle* b = AsBundle(bundle);
    if (!b || !IsString(key)) return fallback();
    std::string table = PathComponent(tableName);
    if (table.empty()) table = "Localizable";
    // A slash left inside the name would lead into a folder below the language's own, so such a
    // table counts as missing.
    if (table.find('/') != std::string::npos) return fallback();
    std::string file = LocalizedTable(*b, table);
    std::string translation;
    // An entry that translates to an empty string counts as found and is returned as such.
    if (file.empty() || !LookUp(file, Utf8Of(key), translation)) return fallback();
    return NewString(translation);
}

// --- file URLs ------------------------------------------------------------------

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
    if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    std::string path = Utf8Of(filePath);
    if (path.empty()) return nullptr;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string base;
    // A relative path remembers the current directory of this moment, so a later change of
    // directory does not alter what the URL means.
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return nullptr;
        base = cwd;
    }
    // The folder flag is the caller's word; the disk is not consulted.
    return new kvCFURL(path, base, isDirectory != 0);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle) {
    auto* u = As<kvCFURL>(static_cast<CFTypeRef>(url), kURLType);
    if (!u || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    // The path as it was given: a relative one comes back relative, without its base.
    return NewString(u->path_);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         UInt8* buffer, CFIndex maxBufLen) {
    auto* u = As<kvCFURL>(static_cast<CFTypeRef>(url), kURLType);
    if (!u || !buffer || maxBufLen <= 0) return false;
    std::string path = u->path_;
    // Base "/home/u" and path "../x" give "/home/x". An absolute path has no base and is copied as
    // stored.
    if (resolveAgainstBase && !u->base_.empty()) path = Normalized(u->base_ + "/" + path);
    // The terminator needs a byte too: a path of 10 bytes needs a buffer of 11. If it does not
    // fit, the buffer stays untouched.
    if (CFIndex(path.size()) + 1 > maxBufLen) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

// --- preferred languages ----------------------------------------------------------

std::string dorvel::platform::LanguageTag(const std::string& localeName) {
    // Cuts the character set and modifier: "de_AT.UTF-8" ends up as "de-AT" and "sr_RS@latin" as
    // "sr-RS". "C.UTF-8" is reduced to "C" and so names no language.
    std::string tag = localeName.substr(0, localeName.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX") return std::string();
    for (char& c : tag) {
        if (c == '_') c = '-';
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
        // LocalizedTable builds a folder name from the tag, so a name with '/' or another foreign
        // character is dropped whole.
        if (!ok) return std::string();
    }
    if (!tag.empty() && (tag.front() == '-' || tag.back() == '-')) return std::string();
    return tag;
}

// All variables contribute, in order of precedence, instead of the first one set. LANGUAGE
// "de_AT:en" with LANG "de_AT.UTF-8" gives "de-AT", "en": the repeated tag keeps its earlier
// place.
std::vector<std::string> dorvel::platform::PreferredLanguages() {
    std::vector<std::string> names;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            // Without a further colon, substr takes the rest. An empty item, as in "de::en", is
            // added here and dropped below with the names that give no tag.
            names.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(variable)) names.emplace_back(value);

    std::vector<std::string> tags;
    for (const auto& name : names) {
        std::string tag = LanguageTag(name);
        bool again = false;
        for (const auto& t : tags) again = again || t == tag;
        if (!tag.empty() && !again) tags.push_back(tag);
    }
    return tags;
}

CFArrayRef CFLocaleCopyPreferredLanguages() {
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const auto& tag : dorvel::platform::PreferredLanguages()) {
        CFStringRef s = NewString(tag);
        CFArrayAppendValue(list, s);
        // The array retained the string through its callbacks, so the reference from NewString has
        // to be given up.
        CFRelease(s);
    }
    // The caller receives and owns an immutable copy; the working list ends here.
    CFArrayRef copy = CFArrayCreateCopy(nullptr, list);
    CFRelease(list);
    return copy;
}
