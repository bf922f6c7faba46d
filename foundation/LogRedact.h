// What outside texts may show of themselves in the diagnostic log: URLs without
// their user information (a password in an address never reaches a record),
// addresses from documents without their query and fragment (which can carry
// a patient's data), and a short, one-line excerpt of a reply body. Pure
// functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace dorvel {
namespace common {

// How many bytes of a reply body a record shows at most.
constexpr std::size_t kReplyExcerptBytes = 200;
// How many bytes of an address from a document a record shows at most.
constexpr std::size_t kUriExcerptBytes = 300;

// The text with the user information ("user:password@") of every URL in it
// removed: behind each "://", everything up to the last "@" before the next
// "/", "?", "#" or the end of the text is dropped, for every "://" of the text,
// also one that stands inside the address of another. So no "@" is left
// between any "://" and the next of those characters, however a reader splits
// the address. "http://u:p@host:80/x" gives "http://host:80/x"; a text without
// such a part comes back as it is. Meant for a URL alone as much as for a
// message that holds URLs (which may lose a word more than the address there).
std::string StripUrlUserInfo(const std::string& text);

// An address that a document names (a schema, stylesheet, entity or document
// reference), as a record shows it: without user information
// (StripUrlUserInfo), without anything from the first "?" or "#" on, and at
// most kUriExcerptBytes bytes of it, "..." following a cut.
std::string UriForLog(const std::string& uri);

// A text that may name addresses (a library's error report, say), as a record
// shows it: every word that holds "://" (words end at blanks, quotes, '<', '>'
// and control characters) cut before its first "?" or "#", and then the user
// information of every URL removed (StripUrlUserInfo).
std::string UrlsForLog(const std::string& text);

// At most the first kReplyExcerptBytes bytes of a reply body, every control
// character (below 0x20, and 0x7F) written as a blank; "..." follows when the
// body was longer.
std::string ReplyBodyForLog(const std::string& body);

}  // namespace common
}  // namespace dorvel
