// Helpers for the tests of the XML-RPC value model.
#pragma once

#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "transport/XmlRpc.h"
#include "transport/XmlRpcJson.h"

namespace wic2::xmlrpc {

// How GoogleTest shows a value: type code and JSON text.
inline void PrintTo(const xmlValue& v, std::ostream* os) {
    *os << "type " << v.get_type() << " ";
    v.toJSON(*os);
}

}  // namespace wic2::xmlrpc

namespace kvtest {

using wic2::xmlrpc::xmlValue;

inline std::string ToXml(const xmlValue& v) {
    std::ostringstream out;
    v.toXml(out);
    return out.str();
}

inline std::string ToJson(const xmlValue& v) {
    std::ostringstream out;
    v.toJSON(out);
    return out.str();
}

inline xmlValue FromXml(const std::string& text) {
    std::istringstream in(text);
    xmlValue v;
    v.fromXml(in);
    return v;
}

inline xmlValue FromJson(const std::string& text) {
    std::istringstream in(text);
    xmlValue v;
    v.fromJSON(in);
    return v;
}

// The C string that fn throws, or "no exception".
inline std::string Thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const char* e) {
        return e;
    }
    return "no exception";
}

inline xmlValue NullValue() { return wic2::xmlrpc::xmlRequest("", wic2::xmlrpc::wireXml).get_id(); }

}  // namespace kvtest
