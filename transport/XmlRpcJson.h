// The JSON form of the XML-RPC values (wire encoding 1).
//
// The toJSON/fromJSON members of the value classes are declared in XmlRpc.h
// and defined in XmlRpcJson.cpp. A request is the object {"method", "params",
// "id"}, a response {"result", "error", "id"}. The writer emits no white space;
// the reader skips every character that cannot start a value.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "transport/XmlRpc.h"

namespace wic2 {
namespace xmlrpc {
namespace detail {

// A quoted JSON string of the text up to its first zero byte: backslash, quote,
// \b \t \n \f \r escaped, other control bytes as \u00XX, every other byte as is.
void writeJSONString(std::ostream& out, const std::string& text);

// The rest of a JSON string whose opening quote has been read, escapes
// resolved (\uXXXX, surrogate pairs included, becomes UTF-8); the end of the
// input also ends it.
std::string readJSONString(std::istream& in);

}  // namespace detail
}  // namespace xmlrpc
}  // namespace wic2
