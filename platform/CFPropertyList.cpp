// Property lists: the XML form of the preferences files, read and written.
#include <fcntl.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CFInternal.h"
#include "platform/Folders.h"

namespace dorvel {
namespace platform {
namespace cf {

namespace {

// Strips blanks, tabs, line feeds and carriage returns from both ends, because std::from_chars
// skips no leading white space. The b < e and e > b tests stop both scans on a string of nothing
// but white space, which comes back empty.
std::string Trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// libxml2 allocates the content it returns, so the text is copied into a std::string and the
// original released here. A null content becomes an empty string.
std::string NodeText(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// Level 0 and format 0 keep the dump free of added indentation. If the buffer can't be made or the
// dump fails, the result is an empty string.
std::string NodeXml(xmlDocPtr doc, xmlNodePtr node) {
    std::string out;
    xmlBufferPtr buf = xmlBufferCreate();
    if (buf) {
        if (xmlNodeDump(buf, doc, node, 0, 0) >= 0)
            out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                       size_t(xmlBufferLength(buf)));
        xmlBufferFree(buf);
    }
    return out;
}

bool IsElement(xmlNodePtr n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// Starts at n itself, so callers pass children or next to step over the text nodes and comments
// that sit between elements.
xmlNodePtr NextElement(xmlNodePtr n) {
    while (n && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
}

// Turns one element into an object whose reference belongs to the caller. The number branches
// return only after a complete parse; otherwise control falls through to the raw case at the end.
CFTypeRef ReadValue(xmlDocPtr doc, xmlNodePtr node) {
    if (IsElement(node, "string")) return NewString(NodeText(node));
    if (IsElement(node, "true")) return kCFBooleanTrue;
    if (IsElement(node, "false")) return kCFBooleanFalse;
    if (IsElement(node, "integer")) {
        std::string t = Trimmed(NodeText(node));
        const char* b = t.c_str();
        // std::from_chars accepts a minus sign but no plus sign, so "+5" is parsed from its second
        // character.
        if (!t.empty() && t[0] == '+') ++b;
        int64_t v = 0;
        auto r = std::from_chars(b, t.c_str() + t.size(), v);
        // The parse must succeed and use up the text. "12x" stops at the x, and
        // 9223372036854775808 is out of range for int64_t, so both are kept raw rather than stored
        // as another value.
        if (!t.empty() && r.ec == std::errc() && r.ptr == t.c_str() + t.size())
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    } else if (IsElement(node, "real")) {
        std::string t = Trimmed(NodeText(node));
        double v = 0;
        auto r = std::from_chars(t.c_str(), t.c_str() + t.size(), v);
        if (!t.empty() && r.ec == std::errc() && r.ptr == t.c_str() + t.size())
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
    } else if (IsElement(node, "array")) {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (xmlNodePtr c = NextElement(node->children); c; c = NextElement(c->next)) {
            CFTypeRef v = ReadValue(doc, c);
            CFArrayAppendValue(a, v);
            // The array took its own reference when the value was appended, so the one from
            // ReadValue is given back.
            CFRelease(v);
        }
        // Elements can be appended only while the array is mutable; the finished value is an
        // immutable copy, and the working array is dropped.
        CFArrayRef copy = CFArrayCreateCopy(nullptr, a);
        CFRelease(a);
        return copy;
    }
    // Anything else is kept as it stands so that a rewrite loses nothing.
    return new kvCFRaw(NodeXml(doc, node));
}

}  // namespace

void ReleaseAll(ValueMap& m) {
    for (auto& kv : m) CFRelease(kv.second);
    m.clear();
}

// Takes over the caller's reference to value. With a key that is already present, the old value is
// released before it is replaced, so a later duplicate wins.
void Put(ValueMap& m, const std::string& key, CFTypeRef value) {
    auto it = m.find(key);
    if (it != m.end()) {
        CFRelease(it->second);
        it->second = value;
    } else {
        m.emplace(key, value);
    }
}

// Callers can tell a file that isn't there (kMissing) from one that exists but can't be read
// (kFailed); the first is normal before anything has been saved.
ReadResult ReadFileBytes(const std::string& path, std::string& data) {
    data.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailed;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ReadResult::kFailed;
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    close(fd);
    return ReadResult::kOk;
}

// The map is emptied by clear() without releasing anything, so a caller must pass one that holds
// no references. On return it owns one reference per entry.
ReadResult ReadPlistFile(const std::string& path, ValueMap& out) {
    out.clear();
    std::string data;
    ReadResult read = ReadFileBytes(path, data);
    if (read != ReadResult::kOk) return read;

    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    // Without entity substitution, DTD loading or network: nothing that the
    // file names is read (this layer lies below the framework's loader of
    // external entities, so the parse itself must never ask for one).
    xmlDocPtr doc = xmlReadMemory(data.data(), int(data.size()), path.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return ReadResult::kOk;  // unreadable content counts as empty
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr dict = IsElement(root, "plist") ? NextElement(root->children) : nullptr;
    if (IsElement(dict, "dict")) {
        for (xmlNodePtr k = NextElement(dict->children); k; k = NextElement(k->next)) {
            // Keys and values are siblings that follow one another. An element found where a key
            // is expected is skipped, and a last key with no value ends the loop.
            if (!IsElement(k, "key")) continue;
            xmlNodePtr v = NextElement(k->next);
            if (!v) break;
            std::string key = NodeText(k);
            Put(out, key, ReadValue(doc, v));
            // Moves on to the value, so that the loop's next step starts behind the pair.
            k = v;
        }
    }
    xmlFreeDoc(doc);
    return ReadResult::kOk;
}

namespace {

// Text as XML character data; false for characters that XML cannot carry.
bool Escape(const std::string& text, std::string& out) {
    // Works by code point, so a character of several bytes is copied whole. "a<b" becomes
    // "a&lt;b". A carriage return goes out as a reference because an XML parser would turn a plain
    // one into a line feed.
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        uint32_t cp = 0;
        if (!NextCodePoint(text, i, cp)) return false;
        if (cp == '&')
            out += "&amp;";
        else if (cp == '<')
            out += "&lt;";
        else if (cp == '>')
            out += "&gt;";
        else if (cp == '\r')
            out += "&#13;";
        else if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        else
            out.append(text, start, i - start);
    }
    return true;
}

// Appends the value as one or more indented lines. After a false result out holds a partial
// element, so the caller has to throw the text away.
bool WriteValue(CFTypeRef value, const std::string& indent, std::string& out) {
    switch (CFGetTypeID(value)) {
        case kStringType:
            out += indent + "<string>";
            if (!Escape(std::string(As<kvCFString>(value, kStringType)->utf8_), out)) return false;
            out += "</string>\n";
            return true;
        case kBooleanType:
            out += indent + (CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "<true/>\n" : "<false/>\n");
            return true;
        case kNumberType: {
            auto* n = As<kvCFNumber>(value, kNumberType);
            char buf[64];
            std::to_chars_result r;
            if (!n->float_) {
                r = std::to_chars(buf, buf + sizeof buf, n->int_);
                out += indent + "<integer>" + std::string(buf, r.ptr) + "</integer>\n";
            } else {
                // std::from_chars reads "nan", "inf" and "-inf" back in ReadValue. Other values
                // use the shortest form that gives the same double again, such as 0.1 for 0.1.
                if (std::isnan(n->double_))
                    std::strcpy(buf, "nan"), r.ptr = buf + 3;
                else if (std::isinf(n->double_))
                    std::strcpy(buf, n->double_ > 0 ? "inf" : "-inf"),
                        r.ptr = buf + std::strlen(buf);
                else
                    r = std::to_chars(buf, buf + sizeof buf, n->double_);
                out += indent + "<real>" + std::string(buf, r.ptr) + "</real>\n";
            }
            return true;
        }
        case kArrayType: {
            auto* a = As<kvCFArray>(value, kArrayType);
            if (a->values_.empty()) {
                out += indent + "<array/>\n";
                return true;
            }
            out += indent + "<array>\n";
            for (const void* v : a->values_)
                if (!WriteValue(v, indent + "\t", out)) return false;
            out += indent + "</array>\n";
            return true;
        }
        case kRawType:
            // The raw text is already XML, so it is not escaped a second time.
            out += indent + As<kvCFRaw>(value, kRawType)->xml_ + "\n";
            return true;
        default:
            return false;
    }
}

}  // namespace

bool WritePlistFile(const std::string& path, const ValueMap& values) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (values.empty()) {
        text += "<dict/>\n";
    } else {
        text += "<dict>\n";
        for (const auto& kv : values) {
            text += "\t<key>";
            if (!Escape(kv.first, text)) return false;
            text += "</key>\n";
            if (!WriteValue(kv.second, "\t", text)) return false;
        }
        text += "</dict>\n";
    }
    text += "</plist>\n";

    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (!CreateFolders(folder, 0700)) return false;
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        return false;
    }
    // The new file stands under the name only once its folder is synchronised.
    return SyncFolder(folder) == 0;
}

bool IsPropertyList(CFTypeRef value) {
    switch (CFGetTypeID(value)) {
        case kStringType:
        case kNumberType:
        case kBooleanType:
        case kRawType:
            return true;
        case kArrayType: {
            auto* a = As<kvCFArray>(value, kArrayType);
            // Must come before the loop: the elements may be looked at as objects only once
            // HoldsObjects has accepted the array.
            if (!HoldsObjects(a)) return false;
            for (const void* v : a->values_)
                if (!IsPropertyList(v)) return false;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace cf
}  // namespace platform
}  // namespace dorvel
