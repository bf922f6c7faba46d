/*
 * Turns XML-RPC values, requests and responses into text and back. A request or response holds
 * values, and writing and reading recurse through xmlValue, xmlArray and xmlStruct, with an
 * xmlValue owning the string, array or struct it points to. The readers share one input stream,
 * each with a miniParser of its own on it, so a nested reader has to leave the stream where its
 * caller goes on. The string conversions estimate the length first and then write XML or JSON as
 * the encoding says. Errors raised here are thrown as C strings, so a handler for std::exception
 * does not catch them.
 */
#include "transport/XmlRpc.h"

#include <openssl/evp.h>

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

#include "transport/MiniParser.h"

namespace wic2 {
namespace xmlrpc {

namespace {

// Thrown as a const char* by the typed conversions of xmlValue and by parseDateTime.
const char* const kInvalidConversion = "Invalid type conversion";

// The "C" locale, made once on first use and kept for the life of the process. Number and date
// conversions use it so that a process locale with another decimal sign or digit rules cannot
// change the wire format.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Counts the nesting of the value being read on this thread.
thread_local int readDepth = 0;

// Bounds the recursion of xmlValue::fromXml, which would otherwise use as much stack as a deeply
// nested input asks for. The level is given back on every way out, exceptions included.
struct DepthGuard {
    DepthGuard() {
        if (++readDepth > kMaxNesting) {
            // A constructor that throws never gets its destructor run, so the level has to be
            // taken back here. Otherwise the thread's count would stay one too high for later
            // reads.
            --readDepth;
            throw "Invalid XML";
        }
    }
    ~DepthGuard() { --readDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Writes the text up to its first zero byte with CR, "&", "<" and ">" replaced.
void writeEscaped(std::ostream& out, const std::string& text) {
    const char* p = text.c_str();
    const char* run = p;
    for (;; ++p) {
        const char* rep;
        switch (*p) {
            case '\0':
                out.write(run, p - run);
                return;
            // A literal CR would not survive, since XML parsers turn line ends into LF; the
            // character reference keeps it.
            case '\r': rep = "&#xD;"; break;
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            default: continue;
        }
        // Unchanged text goes out in runs, not byte by byte: for "a<b" this writes "a", then
        // "&lt;", and the next run starts at "b".
        out.write(run, p - run);
        out << rep;
        run = p + 1;
    }
}

// Replaces exactly "&amp;", "&lt;", "&gt;" and "&#xD;"; every other reference stays.
std::string unescape(const std::string& text) {
    if (text.find('&') == std::string::npos) return text;
    static const struct {
        const char* ref;
        size_t len;
        char c;
    } refs[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&#xD;", 5, '\r'}};
    std::string result;
    result.reserve(text.size());
    // One pass from left to right, and replaced text is not looked at again: "&amp;lt;" becomes
    // "&lt;" and not "<".
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            bool replaced = false;
            for (const auto& r : refs) {
                // compare() clips at the end of the text, so a "&" among the last characters is
                // simply no match.
                if (text.compare(i, r.len, r.ref) == 0) {
                    result.push_back(r.c);
                    i += r.len;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        result.push_back(text[i++]);
    }
    return result;
}

// "%04d%02d%02dT%02d:%02d:%02d" as local time.
time_t parseDateTime(const std::string& text) {
    struct tm tm = {};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // sscanf takes no locale argument, so this thread's locale is switched for the one call and
    // put back before the throw below can leave the function.
    locale_t old = uselocale(cLocale());
    int fields = std::sscanf(text.c_str(), "%04d%02d%02dT%02d:%02d:%02d", &year, &month, &day,
                             &hour, &minute, &second);
    uselocale(old);
    if (fields < 6) throw kInvalidConversion;
    // struct tm counts years from 1900 and months from 0: "20240305T14:07:09" gives tm_year 124
    // and tm_mon 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime find out itself whether daylight saving time applied at that
    // moment.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Decodes base64 text fed in slices of any size. White space (blank, tab, CR,
// LF) is allowed anywhere; "=" only as the fill of the last group.
class Base64Decoder {
public:
    // Keeps a reference to the output, which must outlive the decoder; decoded bytes are appended
    // to it.
    explicit Base64Decoder(std::string& out) : out_(out) {}

    // Cuts the input into slices that fit the fixed buffers and tries the quick way first for
    // each. A failed decodeWhole has appended nothing, so gather can take the same slice from its
    // start.
    void feed(const char* data, size_t n) {
        while (n > 0) {
            size_t take = std::min(n, kSlice);
            if (!decodeWhole(data, take)) gather(data, take);
            data += take;
            n -= take;
        }
    }

    // Must be called once after the last feed. A group left unfinished is an error.
    // EVP_DecodeBlock counts the fill as zero bytes, which are cut off here: "TWE=" decodes to
    // three bytes, and with fill_ at 1 the two bytes "Ma" remain.
    void finish() {
        if (carry_ != 0) throw "Invalid base64";
        out_.resize(out_.size() - fill_);
    }

private:
    static constexpr size_t kSlice = 48 * 1024;

    // The common case: whole groups without white space or fill.
    bool decodeWhole(const char* data, size_t n) {
        // Characters carried over would shift the group borders, and a slice with fill has to be
        // counted by gather, so both go the slow way.
        if (carry_ != 0 || fill_ != 0 || n % 4 != 0 || std::memchr(data, '=', n) != nullptr)
            return false;
        int len = EVP_DecodeBlock(buf_, reinterpret_cast<const unsigned char*>(data),
                                  static_cast<int>(n));
        // EVP_DecodeBlock itself drops white space at the ends of its input, which shows as a
        // shorter result than three bytes for every four characters. Such a slice is left to
        // gather.
        if (len < 0 || static_cast<size_t>(len) != n / 4 * 3) return false;
        out_.append(reinterpret_cast<const char*>(buf_), static_cast<size_t>(len));
        return true;
    }

    // The slow way: drops white space, checks the fill and collects the rest behind the characters
    // carried over. Only whole groups are decoded. With 2 carried and 7 new characters, 8 are
    // decoded and 1 is carried on.
    void gather(const char* data, size_t n) {
        size_t g = carry_;
        for (size_t i = 0; i < n; ++i) {
            char c = data[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c == '=') {
                // The count runs across slices, so a third "=" is refused even when the fill is
                // split between two of them.
                if (++fill_ > 2) throw "Invalid base64";
            } else if (fill_ > 0) {
                throw "Invalid base64";  // data after the fill
            }
            group_[g++] = c;
        }
        size_t whole = g / 4 * 4;
        if (whole > 0) {
            int len = EVP_DecodeBlock(buf_, reinterpret_cast<const unsigned char*>(group_),
                                      static_cast<int>(whole));
            if (len < 0) throw "Invalid base64";
            out_.append(reinterpret_cast<const char*>(buf_), static_cast<size_t>(len));
        }
        carry_ = g - whole;
        std::memmove(group_, group_ + whole, carry_);
    }

    std::string& out_;
    size_t carry_ = 0;  // characters of an unfinished group, at the start of group_
    size_t fill_ = 0;   // "=" seen
    // Holds up to three carried characters plus a full slice.
    char group_[kSlice + 4];
    // Three bytes for every four characters of a full slice, with a little room to spare.
    unsigned char buf_[kSlice / 4 * 3 + 4];
};

// Reads base64 text up to the next "<" (left unread) or the end of the input
// straight from the stream, and decodes it.
std::string readBase64(std::istream& in) {
    std::string bytes;
    // A stream that has already failed gives an empty result without any decoding.
    if (!in) {
        in.setstate(std::ios::failbit);
        return bytes;
    }
    constexpr std::streamsize kChunk = 64 * 1024 + 1;  // 64 KiB of text and the end mark
    auto chunk = std::make_unique<char[]>(kChunk);
    // On the heap because the decoder carries about 84 KiB of buffers, too much for a stack that
    // may already be deep in nested values.
    auto decoder = std::make_unique<Base64Decoder>(bytes);
    bool first = true;
    for (;;) {
        // getline ends in one of four ways, told apart below: end of input, "<" found, buffer
        // full, or a broken stream. The order of the tests matters, as the end of input may come
        // with or without the fail bit.
        in.getline(chunk.get(), kChunk, '<');
        std::streamsize got = in.gcount();
        if (in.eof()) {
            decoder->feed(chunk.get(), static_cast<size_t>(got));
            in.setstate(std::ios::failbit);  // the read that met the end fails
            break;
        }
        if (!in.fail()) {  // found the "<": give it back
            // gcount includes the "<" that getline took out of the stream but did not store, hence
            // one less.
            decoder->feed(chunk.get(), static_cast<size_t>(got - 1));
            in.unget();
            break;
        }
        // A full buffer also sets the fail bit, but then exactly kChunk - 1 characters were read.
        // That case goes on after clear(); 65536 is a multiple of four, so unbroken text stays on
        // the quick way.
        if (got != kChunk - 1) break;  // the stream broke
        in.clear();
        if (first) {
            // A large value: make room once for what the stream still holds.
            std::streamsize avail = in.rdbuf()->in_avail();
            // Four characters give three bytes. The estimate covers everything left in the stream,
            // not just this value, so it may be far too large; the shrink at the end makes up for
            // that.
            if (avail > 0) bytes.reserve(static_cast<size_t>(got + avail) / 4 * 3 + 3);
        }
        first = false;
        decoder->feed(chunk.get(), static_cast<size_t>(got));
    }
    decoder->finish();
    if (bytes.capacity() > 2 * bytes.size() + 4096) bytes.shrink_to_fit();
    return bytes;
}

// About the length of a value's text, so that a whole request or response can
// be written into a buffer that does not have to grow.
size_t sizeHint(const xmlValue& v) {
    // A flat allowance for the tags around a value. The result is only an estimate: one that is
    // too small costs a reallocation, not correctness. Ten bytes of base64 count as 16 characters
    // plus 48.
    constexpr size_t kTags = 48;
    switch (v.get_type()) {
        case xmlTypeString: return static_cast<const std::string&>(v).size() + kTags;
        case xmlTypeBase64: return (static_cast<const std::string&>(v).size() + 2) / 3 * 4 + kTags;
        case xmlTypeArray: {
            size_t n = kTags;
            for (const auto& e : static_cast<const xmlArray&>(v)) n += sizeHint(e) + 4;
            return n;
        }
        case xmlTypeStruct: {
            size_t n = kTags;
            for (const auto& m : static_cast<const xmlStruct&>(v)) n += m.name.size() + sizeHint(m.value) + 48;
            return n;
        }
        default: return kTags;
    }
}

// A string stream whose buffer already has room for about that many bytes.
std::ostringstream roomyStream(size_t room) {
    // The capacity gets through only where the standard library has the C++20 constructor that
    // takes over a moved string; a copying one yields a correct stream without the extra room.
    std::string buf;
    buf.reserve(room);
    return std::ostringstream(std::move(buf));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

namespace detail {

// Only the last slice can end in "=" fill, so the encoded slices join into one valid text. Empty
// data writes nothing.
void writeBase64(std::ostream& out, const std::string& bytes) {
    // Encoded in slices of whole three-byte groups so that the buffer stays
    // small however large the data is.
    constexpr size_t kSlice = 3 * 16 * 1024;
    const size_t total = bytes.size();
    // Four characters for every three bytes begun, and one for the zero byte that EVP_EncodeBlock
    // appends: 10 bytes need 17, a full slice 65537.
    const size_t bufSize = 4 * ((std::min(total, kSlice) + 2) / 3) + 1;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[bufSize]);
    // Lack of memory is reported through the stream's bad bit, like a failed write, and not as an
    // exception of its own.
    if (!buf) {
        out.setstate(std::ios::badbit);
        return;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t done = 0; done < total && out;) {
        size_t n = std::min(total - done, kSlice);
        int len = EVP_EncodeBlock(buf.get(), data + done, static_cast<int>(n));
        out.write(reinterpret_cast<const char*>(buf.get()), len);
        done += n;
    }
}

// to_chars knows no locale and writes no zero byte, so the length comes from its end pointer. The
// longest int, "-2147483648", takes 11 characters.
void writeInt(std::ostream& out, int value) {
    char buf[16];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.write(buf, end - buf);
}

void writeDouble(std::ostream& out, double value) {
    // A stream of its own in the classic locale, so that the process's or the
    // stream's locale never changes the "." or adds grouping.
    std::ostringstream s;
    s.imbue(std::locale::classic());
    // Format flags and precision still come from the caller's stream; only the locale is fixed.
    s.flags(out.flags());
    s.precision(out.precision());
    s << value;
    out << s.str();
}

// Local time without a zone, the form parseDateTime reads back. A time that localtime_r cannot
// convert writes nothing, which leaves the element empty.
void writeDateTime(std::ostream& out, time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return;
    char buf[64];
    size_t n = strftime_l(buf, sizeof buf, "%Y%m%dT%H:%M:%S", &tm, cLocale());
    out.write(buf, static_cast<std::streamsize>(n));
}

// Follows strtol: text after the digits is ignored, text without a number gives 0, and a value out
// of range is held at the limit of long.
long toLong(const std::string& text) { return strtol_l(text.c_str(), nullptr, 10, cLocale()); }

double toDouble(const std::string& text) { return strtod_l(text.c_str(), nullptr, cLocale()); }

}  // namespace detail

// ---------------------------------------------------------------------------
// xmlValue

xmlValue::xmlValue() : type_(xmlTypeNone) { u_.raw = 0; }
xmlValue::xmlValue(int value) : type_(xmlTypeInt) {
    u_.raw = 0;
    u_.i = value;
}
xmlValue::xmlValue(double value) : type_(xmlTypeDouble) { u_.d = value; }
xmlValue::xmlValue(bool value) : type_(xmlTypeBoolean) {
    u_.raw = 0;
    u_.b = value;
}
// Needed beside the std::string overload: without it a string literal would convert to bool and
// become a boolean. The text must not be null.
xmlValue::xmlValue(const char* text) : type_(xmlTypeString) { u_.s = new std::string(text); }
xmlValue::xmlValue(const std::string& text) : type_(xmlTypeString) { u_.s = new std::string(text); }
// Takes raw bytes, zero bytes included, and keeps them undecoded; base64 arises only in toXml.
xmlValue::xmlValue(const void* data, size_t length) : type_(xmlTypeBase64) {
    u_.s = new std::string(static_cast<const char*>(data), length);
}
// The array is copied with all it holds, so the caller's one may change or go away afterwards. The
// struct constructor does the same.
xmlValue::xmlValue(const xmlArray& array) : type_(xmlTypeArray) { u_.a = new xmlArray(array); }
xmlValue::xmlValue(const xmlStruct& members) : type_(xmlTypeStruct) {
    u_.st = new xmlStruct(members);
}
// The value must be a valid empty one before copyFrom runs, because copyFrom calls reset, which
// frees whatever type_ says is there.
xmlValue::xmlValue(const xmlValue& other) : type_(xmlTypeNone) {
    u_.raw = 0;
    copyFrom(other);
}
// Takes over the payload and leaves the source empty, so that it is freed once. Being noexcept
// lets a std::vector move its values when it grows, where it would otherwise copy whole trees.
xmlValue::xmlValue(xmlValue&& other) noexcept : type_(other.type_), u_(other.u_) {
    other.type_ = xmlTypeNone;
    other.u_.raw = 0;
}
xmlValue::~xmlValue() { reset(); }

// Null is a type of its own, apart from the "none" of a default value, though toXml writes both as
// an empty value element. Requests and responses start with a null id.
xmlValue xmlValue::makeNull() {
    xmlValue v;
    v.type_ = xmlTypeNull;
    return v;
}

// Strings and base64 data share the member u_.s. Afterwards the value is "none" and owns nothing,
// so a second call does no harm.
void xmlValue::reset() {
    switch (type_) {
        case xmlTypeString:
        case xmlTypeBase64: delete u_.s; break;
        case xmlTypeArray: delete u_.a; break;
        case xmlTypeStruct: delete u_.st; break;
        default: break;
    }
    type_ = xmlTypeNone;
    u_.raw = 0;
}

// Builds the copy first and frees the own payload after, so that a value can be
// assigned from a part of itself.
void xmlValue::copyFrom(const xmlValue& other) {
    if (this == &other) return;
    // Until reset is reached, only the local copy has changed: if an allocation throws, this value
    // keeps its old content.
    decltype(u_) copy = other.u_;
    switch (other.type_) {
        case xmlTypeString:
        case xmlTypeBase64: copy.s = new std::string(*other.u_.s); break;
        case xmlTypeArray: copy.a = new xmlArray(*other.u_.a); break;
        case xmlTypeStruct: copy.st = new xmlStruct(*other.u_.st); break;
        default: break;
    }
    // Read before reset, since other may lie inside the payload that reset frees.
    _xmlType_t type = other.type_;
    reset();
    type_ = type;
    u_ = copy;
}

xmlValue& xmlValue::operator=(const xmlValue& other) {
    copyFrom(other);
    return *this;
}

xmlValue& xmlValue::operator=(xmlValue&& other) noexcept {
    if (this != &other) {
        // The payload is taken out of other before the own one is freed, because other may be an
        // element of this very value, as when a value is replaced by a moved member of its own
        // array.
        _xmlType_t type = other.type_;
        decltype(u_) payload = other.u_;
        other.type_ = xmlTypeNone;
        other.u_.raw = 0;
        reset();
        type_ = type;
        u_ = payload;
    }
    return *this;
}

// The conversions are strict: nothing is converted between types, so reading an int as a double
// throws too. Check get_type() first when the type is not certain.
xmlValue::operator int() const {
    if (type_ != xmlTypeInt) throw kInvalidConversion;
    return u_.i;
}

xmlValue::operator double() const {
    if (type_ != xmlTypeDouble) throw kInvalidConversion;
    return u_.d;
}

xmlValue::operator bool() const {
    if (type_ != xmlTypeBoolean) throw kInvalidConversion;
    return u_.b;
}

// Serves both strings and base64 data. The reference points into this value and ends with its next
// assignment or its destruction.
xmlValue::operator const std::string&() const {
    if (type_ != xmlTypeString && type_ != xmlTypeBase64) throw kInvalidConversion;
    return *u_.s;
}

xmlValue::operator const xmlArray&() const {
    if (type_ != xmlTypeArray) throw kInvalidConversion;
    return *u_.a;
}

xmlValue::operator const xmlStruct&() const {
    if (type_ != xmlTypeStruct) throw kInvalidConversion;
    return *u_.st;
}

// Types must match first, so a string and base64 data with the same bytes differ. As null equals
// nothing, an array or struct that holds a null is not equal even to its own copy.
bool xmlValue::operator==(const xmlValue& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case xmlTypeInt: return u_.i == other.u_.i;
        case xmlTypeDouble: return u_.d == other.u_.d;
        case xmlTypeBoolean: return u_.b == other.u_.b;
        case xmlTypeDateTime: return u_.t == other.u_.t;
        case xmlTypeString:
        case xmlTypeBase64: return *u_.s == *other.u_.s;
        case xmlTypeArray: return *u_.a == *other.u_.a;
        case xmlTypeStruct: return *u_.st == *other.u_.st;
        default: return false;  // none and null equal nothing
    }
}

std::ostream& xmlValue::toXml(std::ostream& out) const {
    out << "<value>";
    switch (type_) {
        case xmlTypeInt:
            out << "<int>";
            detail::writeInt(out, u_.i);
            out << "</int>";
            break;
        case xmlTypeDouble:
            out << "<double>";
            detail::writeDouble(out, u_.d);
            out << "</double>";
            break;
        case xmlTypeBoolean: out << "<boolean>" << (u_.b ? "1" : "0") << "</boolean>"; break;
        case xmlTypeString:
            out << "<string>";
            writeEscaped(out, *u_.s);
            out << "</string>";
            break;
        case xmlTypeDateTime:
            out << "<dateTime.iso8601>";
            detail::writeDateTime(out, u_.t);
            out << "</dateTime.iso8601>";
            break;
        case xmlTypeBase64:
            out << "<base64>";
            detail::writeBase64(out, *u_.s);
            out << "</base64>";
            break;
        case xmlTypeArray: u_.a->toXml(out); break;
        case xmlTypeStruct: u_.st->toXml(out); break;
        default: break;
    }
    out << "</value>\n";
    return out;
}

// Replaces the old content with the next value in the stream. Scalars are parsed before type_ is
// set, so a date that cannot be read leaves the value "none".
std::istream& xmlValue::fromXml(std::istream& in) {
    reset();
    DepthGuard depth;
    miniParser parser(in);
    std::string name = parser.next();
    // The value tag may or may not have been read: the array reader consumes it in its loop test,
    // while the struct reader leaves it to this function.
    if (name == "value") name = parser.next();

    if (name == "int" || name == "i4") {
        long n = detail::toLong(parser.content());
        type_ = xmlTypeInt;
        u_.i = static_cast<int>(n);
    } else if (name == "double") {
        double d = detail::toDouble(parser.content());
        type_ = xmlTypeDouble;
        u_.d = d;
    } else if (name == "boolean") {
        bool b = detail::toLong(parser.content()) != 0;
        type_ = xmlTypeBoolean;
        u_.b = b;
    } else if (name == "dateTime.iso8601") {
        time_t t = parseDateTime(parser.content());
        type_ = xmlTypeDateTime;
        u_.t = t;
    } else if (name == "base64") {
        // The text is decoded as it is read; next() left the scanner outside
        // the tag, where content() would read from.
        auto* bytes = new std::string(readBase64(in));
        type_ = xmlTypeBase64;
        u_.s = bytes;
    } else if (name == "array") {
        // The payload is set before type_ and both before the elements are read. If reading throws
        // half-way, the destructor finds a consistent value and frees the part already read.
        u_.a = new xmlArray();
        type_ = xmlTypeArray;
        u_.a->fromXml(in);
    } else if (name == "struct") {
        u_.st = new xmlStruct();
        type_ = xmlTypeStruct;
        u_.st->fromXml(in);
        // The struct reader stops right after the "</" of the struct's end tag.
        parser.setInTag(true);
    } else {
        // Any other tag name ends up here, "string" among them, and is kept as a string. This is
        // the one branch that replaces the escapes.
        auto* text = new std::string(unescape(parser.content()));
        type_ = xmlTypeString;
        u_.s = text;
    }
    parser.pop_all();
    return in;
}

// ---------------------------------------------------------------------------
// xmlArray

bool xmlArray::operator==(const xmlArray& other) const {
    if (size() != other.size()) return false;
    for (size_t i = 0; i < size(); ++i)
        if (!((*this)[i] == other[i])) return false;
    return true;
}

std::ostream& xmlArray::toXml(std::ostream& out) const {
    out << "<array>\n  <data>\n";
    for (const auto& element : *this) {
        out << "    ";
        element.toXml(out);
    }
    out << "  </data>\n</array>";
    return out;
}

// Appends to what the array already holds; xmlValue::fromXml passes a new one. Reading stops at
// the first tag that is not a value, and without a data tag no element is added.
std::istream& xmlArray::fromXml(std::istream& in) {
    miniParser parser(in);
    std::string name = parser.next();
    if (name == "array") name = parser.next();
    if (name == "data") {
        while (parser.next() == "value") {
            xmlValue element;
            // Goes through xmlValue::fromXml, so nested arrays count towards the nesting limit.
            element.fromXml(in);
            push_back(std::move(element));
            parser.pop_once();
        }
    }
    parser.pop_all();
    return in;
}

// ---------------------------------------------------------------------------
// xmlStruct

_xmlStructEntry_t& _xmlStructEntry_t::operator=(const _xmlStructEntry_t& other) {
    if (this != &other) {
        // The name is copied before the value is assigned, because other may lie inside the value
        // being replaced and be gone once that is done.
        std::string n = other.name;
        value = other.value;
        name = std::move(n);
    }
    return *this;
}

bool _xmlStructEntry_t::operator==(const _xmlStructEntry_t& other) const {
    return name == other.name && value == other.value;
}

// Does not look for an existing member of that name: duplicates are kept in the order added, and
// get finds the first.
bool xmlStruct::add(const char* name, const xmlValue& value) {
    emplace_back(std::string(name), value);
    return true;
}

bool xmlStruct::add(const std::string& name, const xmlValue& value) {
    emplace_back(name, value);
    return true;
}

// Returns a copy. An unknown name gives a "none" value, on which the typed conversions throw; the
// call itself reports nothing.
xmlValue xmlStruct::get(const std::string& name) const {
    for (const auto& member : *this)
        if (member.name == name) return member.value;
    return xmlValue();
}

// Order counts: the same members added in another order make an unequal struct.
bool xmlStruct::operator==(const xmlStruct& other) const {
    if (size() != other.size()) return false;
    for (size_t i = 0; i < size(); ++i)
        if (!((*this)[i] == other[i])) return false;
    return true;
}

std::ostream& xmlStruct::toXml(std::ostream& out) const {
    out << "<struct>\n";
    for (const auto& member : *this) {
        // The name is written as it is; only string values go through writeEscaped.
        out << "  <member>\n    <name>" << member.name << "</name>\n    ";
        member.value.toXml(out);
        out << "  </member>\n";
    }
    out << "</struct>";
    return out;
}

// Appends members in the order of the stream. Within a member the name has to come before the
// value; anything else ends the loop and keeps the members read so far.
std::istream& xmlStruct::fromXml(std::istream& in) {
    miniParser parser(in);
    std::string name = parser.next();
    if (name == "struct") name = parser.next();
    while (name == "member") {
        if (parser.next() != "name") break;
        std::string memberName = parser.content();
        parser.pop_once();
        xmlValue value;
        value.fromXml(in);
        emplace_back(std::move(memberName), std::move(value));
        parser.pop_once();
        name = parser.next();
    }
    parser.pop_all();
    return in;
}

// ---------------------------------------------------------------------------
// xmlRequest

xmlRequest::xmlRequest(const char* target, _wireEncoding_t encoding)
    : target_(target ? target : ""), encoding_(encoding), id_(xmlValue::makeNull()) {}

// The arguments must match the letters behind the colon in number and type, as vcreateRequest
// describes; the compiler cannot check them.
bool xmlRequest::createRequest(const char* methodName, const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    bool result = vcreateRequest(methodName, signature, args);
    va_end(args);
    return result;
}

// Builds the parameters from the letters behind the first ":" of the signature; what stands before
// it is not used here. A signature ending in ":si" takes a C string and then an int. Without a
// colon the call has no parameters. An unknown letter returns false and leaves the parameters
// built up to there. Arrays, structs and values are passed by pointer and copied.
bool xmlRequest::vcreateRequest(const char* methodName, const char* signature, va_list args) {
    method_ = methodName;
    params_.clear();
    const char* letters = std::strchr(signature, ':');
    if (!letters) return true;
    for (++letters; *letters; ++letters) {
        switch (*letters) {
            case 'i':
            case 'D': params_.emplace_back(va_arg(args, int)); break;
            // A bool arrives as an int through variable arguments. The comparison makes it a bool
            // again, which selects the boolean constructor and not the int one.
            case 'b': params_.emplace_back(va_arg(args, int) != 0); break;
            case 'd': params_.emplace_back(va_arg(args, double)); break;
            case 's': params_.emplace_back(va_arg(args, const char*)); break;
            case 'B': {
                const char* text = va_arg(args, const char*);
                // Two arguments select the base64 constructor. The length comes from strlen, so
                // this letter takes text that ends at its first zero byte.
                params_.emplace_back(text, std::strlen(text));
                break;
            }
            case 'A': params_.emplace_back(*va_arg(args, const xmlArray*)); break;
            case 'S': params_.emplace_back(*va_arg(args, const xmlStruct*)); break;
            case 'X': params_.emplace_back(*va_arg(args, const xmlValue*)); break;
            default: return false;
        }
    }
    return true;
}

std::ostream& xmlRequest::toXml(std::ostream& out) const {
    out << "<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>" << method_
        << "</methodName>\n  <params>\n";
    for (const auto& param : params_) {
        out << "    <param>\n";
        param.toXml(out);
        out << "    </param>\n";
    }
    out << "  </params>\n</methodCall>\n";
    return out;
}

// Replaces method and parameters and sets the encoding to XML. Input of another shape throws
// nothing here: the method or the parameters just stay empty.
std::istream& xmlRequest::fromXml(std::istream& in) {
    encoding_ = wireXml;
    method_.clear();
    params_.clear();
    miniParser parser(in);
    if (parser.next() == "methodCall" && parser.next() == "methodName") {
        method_ = parser.content();
        if (parser.pop_once() && parser.next() == "params") {
            while (parser.next() == "param") {
                xmlValue param;
                param.fromXml(in);
                params_.push_back(std::move(param));
                parser.pop_once();
            }
        }
    }
    parser.pop_all();
    return in;
}

xmlRequest::operator std::string() const {
    // 160 covers the fixed frame and 32 the tags of a parameter: a 10-character method with one
    // 100-character string reserves 160 + 10 + 148 + 32 = 350.
    size_t room = 160 + method_.size();
    for (const auto& param : params_) room += sizeHint(param) + 32;
    std::ostringstream out = roomyStream(room);
    switch (encoding_) {
        case wireXml: toXml(out); break;
        case wireJson: toJSON(out); break;
        default: throw "Undefined wire encoding";
    }
    return std::move(out).str();
}

// ---------------------------------------------------------------------------
// xmlResponse

xmlResponse::xmlResponse() : fault_(false), encoding_(wireXml), id_(xmlValue::makeNull()) {}

// The first character alone decides the encoding, so leading white space or a byte order mark is
// refused like any other unknown start.
xmlResponse::xmlResponse(const std::string& text) : xmlResponse() {
    if (text.empty()) throw "Unknown wire encoding";
    std::istringstream in(text);
    if (text[0] == '<') {
        encoding_ = wireXml;
        fromXml(in);
    } else if (text[0] == '{') {
        encoding_ = wireJson;
        fromJSON(in);
    } else {
        throw "Unknown wire encoding";
    }
}

// Makes the struct of exactly these two members by which VelcrestClient::IsFault knows a fault.
bool xmlResponse::createFault(int code, const char* text) {
    fault_ = true;
    xmlStruct fault;
    fault.add("faultCode", xmlValue(code));
    fault.add("faultString", xmlValue(text));
    value_ = xmlValue(fault);
    return true;
}

bool xmlResponse::createResponse(const xmlValue& value) {
    fault_ = false;
    value_ = value;
    return true;
}

std::ostream& xmlResponse::toXml(std::ostream& out) const {
    out << "<?xml version=\"1.0\"?>\n<methodResponse>\n";
    // A fault's value stands directly in the fault element, while a result is wrapped in params
    // and param.
    out << (fault_ ? "  <fault>\n" : "  <params>\n    <param>\n");
    value_.toXml(out);
    out << (fault_ ? "  </fault>\n" : "    </param>\n  </params>\n");
    out << "</methodResponse>\n";
    return out;
}

// Only raises fault_ and never clears it, so it relies on the fresh state that the constructor
// sets up. A reply with another root element leaves the value "none" and is no fault.
std::istream& xmlResponse::fromXml(std::istream& in) {
    miniParser parser(in);
    if (parser.next() == "methodResponse") {
        std::string name = parser.next();
        if (name == "params") {
            if (parser.next() == "param") value_.fromXml(in);
        } else if (name == "fault") {
            fault_ = true;
            value_.fromXml(in);
        }
    }
    parser.pop_all();
    return in;
}

xmlResponse::operator std::string() const {
    // The id is counted as well, though the XML form does not write it.
    std::ostringstream out = roomyStream(160 + sizeHint(value_) + sizeHint(id_));
    switch (encoding_) {
        case wireXml: toXml(out); break;
        case wireJson: toJSON(out); break;
        default: throw "Unknown wire encoding";
    }
    return std::move(out).str();
}

}  // namespace xmlrpc
}  // namespace wic2
