// XML-RPC value model with its XML-RPC wire form (writer and reader) and, in
// XmlRpcJson.cpp, its JSON form.
//
// The library reports failures by throwing C strings (const char* to static
// texts): "Invalid type conversion", "Invalid XML", "Invalid base64",
// "Undefined wire encoding", "Unknown wire encoding", "invalid JSON object".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace wic2 {
namespace xmlrpc {

class xmlArray;
class xmlStruct;

// Type codes of a value.
enum _xmlType_t : int32_t {
    xmlTypeNone = 0,  // no value (the default)
    xmlTypeInt = 1,
    xmlTypeDouble = 2,
    xmlTypeBoolean = 3,
    xmlTypeString = 4,
    xmlTypeDateTime = 5,  // time_t, seconds since the epoch
    xmlTypeBase64 = 6,    // the bytes, held in a std::string
    xmlTypeArray = 7,
    xmlTypeStruct = 8,
    xmlTypeNull = 9,
};

// Wire encodings of requests and responses.
enum _wireEncoding_t : int32_t {
    wireXml = 0,
    wireJson = 1,
};

// The readers accept values nested this deep at most (the outermost value is
// at depth 1); a deeper text fails ("Invalid XML", "invalid JSON object").
constexpr int kMaxNesting = 64;

class xmlValue {
public:
    xmlValue();
    xmlValue(int value);
    xmlValue(double value);
    xmlValue(bool value);
    xmlValue(const char* text);
    xmlValue(const std::string& text);
    xmlValue(const void* data, size_t length);  // base64
    xmlValue(const xmlArray& array);
    xmlValue(const xmlStruct& members);
    xmlValue(const xmlValue& other);
    xmlValue(xmlValue&& other) noexcept;
    ~xmlValue();

    xmlValue& operator=(const xmlValue& other);
    xmlValue& operator=(xmlValue&& other) noexcept;

    // Frees the payload; the value becomes none.
    void reset();

    _xmlType_t get_type() const { return type_; }

    // Each accepts only its own type (string and base64 for std::string) and
    // otherwise throws "Invalid type conversion".
    operator int() const;
    operator double() const;
    operator bool() const;
    operator const std::string&() const;
    operator const xmlArray&() const;
    operator const xmlStruct&() const;

    // none and null values are equal to nothing, not even to themselves.
    bool operator==(const xmlValue& other) const;

    std::ostream& toXml(std::ostream& out) const;
    std::istream& fromXml(std::istream& in);
    std::ostream& toJSON(std::ostream& out) const;
    std::istream& fromJSON(std::istream& in);

private:
    friend class xmlRequest;
    friend class xmlResponse;
    static xmlValue makeNull();

    void copyFrom(const xmlValue& other);
    std::istream& readJSON(std::istream& in, int depth);
    friend class xmlArray;
    friend class xmlStruct;

    _xmlType_t type_;
    union {
        int i;
        double d;
        bool b;
        time_t t;
        std::string* s;
        xmlArray* a;
        xmlStruct* st;
        uint64_t raw;
    } u_;
};

class xmlArray : public std::vector<xmlValue> {
public:
    using std::vector<xmlValue>::vector;

    bool operator==(const xmlArray& other) const;

    std::ostream& toXml(std::ostream& out) const;
    std::istream& fromXml(std::istream& in);
    std::ostream& toJSON(std::ostream& out) const;
    // Reads the elements of an array whose "[" has already been read.
    std::istream& fromJSON(std::istream& in);

private:
    friend class xmlValue;
    std::istream& readJSON(std::istream& in, int depth);
};

struct _xmlStructEntry_t {
    std::string name;
    xmlValue value;

    _xmlStructEntry_t() = default;
    _xmlStructEntry_t(std::string n, xmlValue v) : name(std::move(n)), value(std::move(v)) {}
    _xmlStructEntry_t(const _xmlStructEntry_t& other) = default;
    _xmlStructEntry_t(_xmlStructEntry_t&& other) noexcept = default;
    _xmlStructEntry_t& operator=(const _xmlStructEntry_t& other);
    _xmlStructEntry_t& operator=(_xmlStructEntry_t&& other) noexcept = default;
    bool operator==(const _xmlStructEntry_t& other) const;
};

class xmlStruct : public std::vector<_xmlStructEntry_t> {
public:
    using std::vector<_xmlStructEntry_t>::vector;

    // Appends a member (names need not be unique); always true.
    bool add(const char* name, const xmlValue& value);
    bool add(const std::string& name, const xmlValue& value);
    // A copy of the value of the first member of that name; none when missing.
    xmlValue get(const std::string& name) const;

    bool operator==(const xmlStruct& other) const;

    std::ostream& toXml(std::ostream& out) const;
    std::istream& fromXml(std::istream& in);
    std::ostream& toJSON(std::ostream& out) const;
    // Reads the members of an object whose "{" has already been read.
    std::istream& fromJSON(std::istream& in);

private:
    friend class xmlValue;
    friend class xmlRequest;
    friend class xmlResponse;
    std::istream& readJSON(std::istream& in, int depth);
};

class xmlRequest {
public:
    xmlRequest(const char* target, _wireEncoding_t encoding);

    // Signature: result letters, ":", then one letter per argument:
    // i int, b bool (as int), d double, s const char* text, B const char* as
    // base64, D int, A const xmlArray*, S const xmlStruct*, X const xmlValue*.
    // An unknown letter stops the building with false.
    bool createRequest(const char* methodName, const char* signature, ...);
    bool vcreateRequest(const char* methodName, const char* signature, va_list args);
    // Appends one more parameter, taking the value over (no copy of its bytes).
    void addParam(xmlValue&& value) { params_.push_back(std::move(value)); }

    std::ostream& toXml(std::ostream& out) const;
    std::istream& fromXml(std::istream& in);
    std::ostream& toJSON(std::ostream& out) const;
    std::istream& fromJSON(std::istream& in);

    // The request in its own encoding; others throw "Undefined wire encoding".
    operator std::string() const;

    const std::string& get_target() const { return target_; }
    _wireEncoding_t get_encoding() const { return encoding_; }
    void set_encoding(_wireEncoding_t encoding) { encoding_ = encoding; }
    const std::string& get_method_name() const { return method_; }
    const xmlArray& get_params() const { return params_; }
    const xmlValue& get_id() const { return id_; }
    void set_id(const xmlValue& id) { id_ = id; }

private:
    std::string target_;
    _wireEncoding_t encoding_;
    std::string method_;
    xmlArray params_;
    xmlValue id_;
};

class xmlResponse {
public:
    xmlResponse();
    // Reads a text: "<" selects the XML-RPC form, "{" the JSON form; any other
    // first byte throws "Unknown wire encoding".
    explicit xmlResponse(const std::string& text);

    bool createFault(int code, const char* text);
    bool createResponse(const xmlValue& value);

    std::ostream& toXml(std::ostream& out) const;
    std::istream& fromXml(std::istream& in);
    std::ostream& toJSON(std::ostream& out) const;
    std::istream& fromJSON(std::istream& in);

    // The response in its own encoding; others throw "Unknown wire encoding".
    operator std::string() const;

    bool is_fault() const { return fault_; }
    _wireEncoding_t get_encoding() const { return encoding_; }
    void set_encoding(_wireEncoding_t encoding) { encoding_ = encoding; }
    const xmlValue& get_value() const { return value_; }
    const xmlValue& get_id() const { return id_; }
    void set_id(const xmlValue& id) { id_ = id; }

private:
    bool fault_;
    _wireEncoding_t encoding_;
    xmlValue value_;
    xmlValue id_;
};

// Helpers shared by the XML-RPC and the JSON forms.
namespace detail {

// Base64 (standard alphabet, "=" fill, one line) of the bytes; sets the bad
// bit when no buffer can be had.
void writeBase64(std::ostream& out, const std::string& bytes);
// The integer in decimal, whatever the stream's locale or base.
void writeInt(std::ostream& out, int value);
// The double with the stream's precision and float field, always with a "."
void writeDouble(std::ostream& out, double value);
// Local time as "%Y%m%dT%H:%M:%S".
void writeDateTime(std::ostream& out, time_t t);
// strtol / strtod in the C locale.
long toLong(const std::string& text);
double toDouble(const std::string& text);

}  // namespace detail

}  // namespace xmlrpc
}  // namespace wic2
