/*
 * Turns values, requests and responses into JSON text and reads them back. Writing recurses from
 * the outer object through arrays and structs to the scalar writers, straight into the stream.
 * Reading picks a value's type from its first character, and the readJSON members hand a depth
 * down so that deeply nested text throws instead of using up the stack. Separators are skipped,
 * not checked for their place; a non-text name, a wrong member type or an unknown top-level member
 * throws. Early end of input puts the stream into a failed state, which ends the loops.
 */
#include "transport/XmlRpcJson.h"

#include "foundation/Utf8String.h"

#include <algorithm>

namespace wic2 {
namespace xmlrpc {

namespace {

const char* const kInvalidConversion = "Invalid type conversion";
const char* const kInvalidObject = "invalid JSON object";
// Compared as int: get() delivers bytes as 0 to 255, so a byte 0xFF inside a string is not taken
// for the end.
constexpr int kEnd = std::char_traits<char>::eof();

// Takes an int so that the result of peek() can be passed directly; kEnd matches none of the four.
inline bool isJsonWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at text[pos..pos+3], or -1.
long hex4(const std::string& text, size_t pos, size_t end) {
    if (pos + 4 > end) return -1;
    long v = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        int h = hexValue(text[i]);
        if (h < 0) return -1;
        // "00e9" gives 0, 0, 14, 233.
        v = v * 16 + h;
    }
    return v;
}

// Reads the rest of a keyword; false (the mismatching character consumed) when
// it breaks off.
bool matchKeyword(std::istream& in, const char* rest) {
    // The consumed mismatch is not put back, so readJSON goes on behind it: from "tx5" it drops
    // "t" and "x" and returns the int 5.
    for (; *rest; ++rest)
        if (in.get() != static_cast<unsigned char>(*rest)) return false;
    return true;
}

}  // namespace

namespace detail {

// Unescaped bytes are written in stretches: run marks the first byte not yet written, and an
// escape flushes run up to p before its replacement goes out. For a"b that is a, then \", then b.
void writeJSONString(std::ostream& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    out << '"';
    const char* p = text.c_str();
    const char* run = p;
    for (;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\0') break;
        const char* rep = nullptr;
        char esc[7];
        switch (c) {
            case '\\': rep = "\\\\"; break;
            case '"': rep = "\\\""; break;
            case '\b': rep = "\\b"; break;
            case '\t': rep = "\\t"; break;
            case '\n': rep = "\\n"; break;
            case '\f': rep = "\\f"; break;
            case '\r': rep = "\\r"; break;
            default:
                // continue belongs to the for loop, so run stays put and the byte joins the
                // pending stretch. Bytes of multi-byte UTF-8 characters come this way too, because
                // c is unsigned.
                if (c >= 0x20) continue;
                esc[0] = '\\';
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 0xF];
                esc[6] = '\0';
                rep = esc;
        }
        out.write(run, p - run);
        out << rep;
        run = p + 1;
    }
    // The stretch behind the last escape, or the whole text when nothing needed one.
    out.write(run, p - run);
    out << '"';
}

// Works in two passes: the first finds the closing quote and keeps the escapes raw, the second
// resolves them. An unknown or broken escape is no error; its characters stay in the text.
std::string readJSONString(std::istream& in) {
    // Collect up to the first quote that no backslash escapes.
    std::string raw;
    for (;;) {
        int c = in.get();
        if (c == kEnd || c == '"') break;
        raw.push_back(static_cast<char>(c));
        // The character behind a backslash is taken along with it. So \" does not end the string,
        // and in \\" the second backslash does not hide the closing quote.
        if (c == '\\') {
            int d = in.get();
            if (d == kEnd) break;
            raw.push_back(static_cast<char>(d));
        }
    }

    // A raw zero byte cuts the text, though the input has been consumed up to the closing quote.
    // Without one, find returns npos, the largest size_t, and min picks the size.
    const size_t end = std::min(raw.find('\0'), raw.size());
    std::string text;
    text.reserve(end);
    for (size_t i = 0; i < end;) {
        char c = raw[i];
        // A backslash in the last position has no partner and is copied as it is.
        if (c != '\\' || i + 1 >= end) {
            text.push_back(c);
            ++i;
            continue;
        }
        char e = raw[i + 1];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                long cp = hex4(raw, i + 2, end);
                if (cp < 0) break;
                size_t used = 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    long low = (i + 7 < end && raw[i + 6] == '\\' && raw[i + 7] == 'u')
                                   ? hex4(raw, i + 8, end)
                                   : -1;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        used = 12;
                    } else {
                        cp = 0xFFFD;  // a lone surrogate
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                dorvel::common::Utf8String::AppendCodePoint(text, static_cast<unsigned long>(cp));
                i += used;
                continue;
            }
            default: break;
        }
        if (plain) {
            text.push_back(plain);
            i += 2;
        } else {
            // Not an escape: the backslash stays, the next character is taken on its own.
            text.push_back('\\');
            ++i;
        }
    }
    return text;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writers

namespace {

// A value inside a JSON text. A none value writes no text of its own, which
// would leave "[1,,2]" or "{"a":}", forms no reader takes: there it is null.
void writeJSONItem(std::ostream& out, const xmlValue& v) {
    if (v.get_type() == xmlTypeNone)
        out << "null";
    else
        v.toJSON(out);
}

}  // namespace

// Dates and base64 go out as quoted text, so reading them back yields xmlTypeString; the JSON form
// does not keep these types. A none value writes nothing here, which is why containers write their
// items through writeJSONItem.
std::ostream& xmlValue::toJSON(std::ostream& out) const {
    switch (type_) {
        case xmlTypeInt: detail::writeInt(out, u_.i); break;
        case xmlTypeDouble: detail::writeDouble(out, u_.d); break;
        case xmlTypeBoolean: out << (u_.b ? "true" : "false"); break;
        case xmlTypeString: detail::writeJSONString(out, *u_.s); break;
        case xmlTypeDateTime:
            out << '"';
            detail::writeDateTime(out, u_.t);
            out << '"';
            break;
        case xmlTypeBase64:
            out << '"';
            detail::writeBase64(out, *u_.s);
            out << '"';
            break;
        case xmlTypeArray: u_.a->toJSON(out); break;
        case xmlTypeStruct: u_.st->toJSON(out); break;
        case xmlTypeNull: out << "null"; break;
        default: break;
    }
    return out;
}

std::ostream& xmlArray::toJSON(std::ostream& out) const {
    out << '[';
    for (size_t i = 0; i < size(); ++i) {
        if (i) out << ',';
        writeJSONItem(out, (*this)[i]);
    }
    out << ']';
    return out;
}

std::ostream& xmlStruct::toJSON(std::ostream& out) const {
    out << '{';
    for (size_t i = 0; i < size(); ++i) {
        if (i) out << ',';
        // Members go out in stored order, repeated names included.
        detail::writeJSONString(out, (*this)[i].name);
        out << ':';
        writeJSONItem(out, (*this)[i].value);
    }
    out << '}';
    return out;
}

std::ostream& xmlRequest::toJSON(std::ostream& out) const {
    out << "{\"method\":";
    detail::writeJSONString(out, method_);
    out << ",\"params\":";
    params_.toJSON(out);
    out << ",\"id\":";
    // An id that was never set is none and goes out as null.
    writeJSONItem(out, id_);
    out << '}';
    return out;
}

std::ostream& xmlResponse::toJSON(std::ostream& out) const {
    out << "{\"result\":";
    // value_ holds either the result or the fault, and fault_ decides which member carries it. The
    // other one is null, which fromJSON relies on to tell the two apart.
    if (fault_)
        out << "null";
    else
        writeJSONItem(out, value_);
    out << ",\"error\":";
    if (fault_)
        writeJSONItem(out, value_);
    else
        out << "null";
    out << ",\"id\":";
    writeJSONItem(out, id_);
    out << '}';
    return out;
}

// ---------------------------------------------------------------------------
// Readers

std::istream& xmlValue::fromJSON(std::istream& in) { return readJSON(in, 1); }

// depth: the number of values that hold this one, itself included.
std::istream& xmlValue::readJSON(std::istream& in, int depth) {
    // Starts from none, so a value still none on return means that the input ended before one was
    // found.
    reset();
    // Checked before a character is read. The outermost value has depth 1, so the 65th level
    // throws.
    if (depth > kMaxNesting) throw kInvalidObject;
    while (in) {
        int c = in.get();
        if (c == kEnd) break;
        if (c == '"') {
            // type_ is set once the payload exists; if the allocation throws, the value is still
            // none.
            u_.s = new std::string(detail::readJSONString(in));
            type_ = xmlTypeString;
            return in;
        }
        if (c == '-' || isDigit(c)) {
            std::string number(1, static_cast<char>(c));
            bool isDouble = false;
            for (;;) {
                // peek leaves the character that ends the number in the stream, where the array or
                // struct reader needs to see a "]" or "}".
                int d = in.peek();
                if (!(isDigit(d) || d == '+' || d == '-' || d == '.' || d == 'E' || d == 'e')) break;
                // A point or exponent selects the type: "7" is an int, "7.0" and "7e0" are
                // doubles.
                isDouble = isDouble || d == '.' || d == 'E' || d == 'e';
                number.push_back(static_cast<char>(in.get()));
            }
            if (isDouble) {
                u_.d = detail::toDouble(number);
                type_ = xmlTypeDouble;
            } else {
                u_.i = static_cast<int>(detail::toLong(number));
                type_ = xmlTypeInt;
            }
            return in;
        }
        switch (c) {
            case '[':
                u_.a = new xmlArray();
                type_ = xmlTypeArray;
                // The type is already set, so if a nested read throws, this value owns the
                // half-filled array and frees it. The array adds 1 to depth for its elements.
                u_.a->readJSON(in, depth);
                return in;
            case '{':
                u_.st = new xmlStruct();
                type_ = xmlTypeStruct;
                u_.st->readJSON(in, depth);
                return in;
            case 't':
                if (matchKeyword(in, "rue")) {
                    type_ = xmlTypeBoolean;
                    u_.b = true;
                    return in;
                }
                break;
            case 'f':
                if (matchKeyword(in, "alse")) {
                    type_ = xmlTypeBoolean;
                    u_.b = false;
                    return in;
                }
                break;
            case 'n':
                if (matchKeyword(in, "ull")) {
                    type_ = xmlTypeNull;
                    return in;
                }
                break;
            // White space and stray characters are passed over; the loop tries the next one.
            default: break;  // starts no value
        }
    }
    return in;
}

std::istream& xmlArray::fromJSON(std::istream& in) { return readJSON(in, 1); }

std::istream& xmlArray::readJSON(std::istream& in, int depth) {
    while (in) {
        int c = in.peek();
        // Commas are skipped like white space, so "[,1 2,]" has two elements.
        if (isJsonWhite(c) || c == ',') {
            in.get();
            continue;
        }
        if (c == ']') {
            in.get();
            break;
        }
        xmlValue element;
        element.readJSON(in, depth + 1);
        push_back(std::move(element));
    }
    return in;
}

std::istream& xmlStruct::fromJSON(std::istream& in) { return readJSON(in, 1); }

// Alternates between name and value: while key is none, the next value found is a name, otherwise
// it completes the member. Colons and commas play no part in this.
std::istream& xmlStruct::readJSON(std::istream& in, int depth) {
    xmlValue key;
    xmlValue value;
    while (in) {
        int c = in.peek();
        // A name still waiting for its value is dropped: {"a":} gives an empty struct.
        if (c == '}') {
            in.get();
            break;
        }
        if (isJsonWhite(c) || c == ',' || c == ':') {
            in.get();
            continue;
        }
        if (key.get_type() == xmlTypeNone) {
            key.readJSON(in, depth + 1);
            continue;
        }
        value.readJSON(in, depth + 1);
        // Both accepted types keep their text in u_.s, which is moved out next; for another type
        // that union member would be the wrong one.
        if (key.get_type() != xmlTypeString && key.get_type() != xmlTypeBase64)
            throw kInvalidConversion;
        emplace_back(std::move(*key.u_.s), std::move(value));
        // Back to none, the signal that a name comes next.
        key.reset();
        value.reset();
    }
    return in;
}

std::istream& xmlRequest::fromJSON(std::istream& in) {
    // Skips whatever stands before the first "{".
    for (;;) {
        int c = in.get();
        if (c == kEnd) throw kInvalidObject;
        if (c == '{') break;
    }
    encoding_ = wireJson;
    xmlStruct object;
    // Depth 0 leaves the enclosing object out of the count, so its members start at depth 1 and
    // have the full kMaxNesting levels.
    object.readJSON(in, 0);
    // The order of the members is free. A missing one leaves its field as it was, and for a
    // repeated one the last counts.
    for (auto& member : object) {
        if (member.name == "method") {
            // The conversion throws when the member is neither string nor base64.
            method_ = static_cast<const std::string&>(member.value);
        } else if (member.name == "params") {
            if (member.value.get_type() != xmlTypeArray) throw kInvalidConversion;
            // Takes the elements over without copying them; the type check above must come first,
            // since u_.a is valid for arrays alone.
            params_ = std::move(*member.value.u_.a);
        } else if (member.name == "id") {
            id_ = std::move(member.value);
        } else {
            throw kInvalidObject;
        }
    }
    return in;
}

std::istream& xmlResponse::fromJSON(std::istream& in) {
    // Unlike a request, a response must begin with "{" at once; even leading white space throws.
    if (in.get() != '{') throw kInvalidObject;
    xmlStruct object;
    object.readJSON(in, 0);
    for (auto& member : object) {
        if (member.name == "result") {
            value_ = std::move(member.value);
        } else if (member.name == "error") {
            // {"result":null,"error":"x"} first stores null, then replaces it by "x" and sets the
            // fault. With "error":null the stored result stays.
            if (member.value.get_type() != xmlTypeNull) {
                fault_ = true;
                value_ = std::move(member.value);
            } else {
                fault_ = false;
            }
        } else if (member.name == "id") {
            id_ = std::move(member.value);
        } else {
            throw kInvalidObject;
        }
    }
    return in;
}

}  // namespace xmlrpc
}  // namespace wic2
