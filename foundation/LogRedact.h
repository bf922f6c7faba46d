// What outside texts may show of themselves in the diagnostic log: URLs without
// their user information (a password in an address never reaches a record) and
// a short, one-line excerpt of a reply body. Pure functions, callable from any
// thread.
#pragma once

#include <cstddef>
#include <string>

namespace dorvel {
namespace common {

// How many bytes of a reply body a record shows at most.
constexpr std::size_t kReplyExcerptBytes = 200;

// The text with the user information ("user:password@") of every URL in it
// removed: behind each "://", everything up to the last "@" before the end of
// the authority (the first "/", "?", "#", "]", blank or control character) is
// dropped. "http://u:p@host:80/x" gives "http://host:80/x"; a text without
// such a part comes back as it is. Meant for a URL alone as much as for a
// message that holds URLs.
std::string StripUrlUserInfo(const std::string& text);

// At most the first kReplyExcerptBytes bytes of a reply body, every control
// character (below 0x20, and 0x7F) written as a blank; "..." follows when the
// body was longer.
std::string ReplyBodyForLog(const std::string& body);

}  // namespace common
}  // namespace dorvel
