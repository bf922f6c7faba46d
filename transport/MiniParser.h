// A small pull scanner for the subset of XML that XML-RPC documents use.
//
// It reads a stream one character at a time and hands out the name of the next
// start tag, the raw text up to the next tag, and the closing of end tags
// against its own stack of the start tags it reported. The XML declaration,
// processing instructions, comments, attributes and empty elements are skipped;
// entities, character sets, CDATA and namespaces are unknown to it.
//
// Each level of a recursive reader makes its own scanner over the same stream,
// so that a scanner closes exactly the elements its level opened.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace wic2 {

class miniParser {
public:
    explicit miniParser(std::istream& in);
    ~miniParser();
    miniParser(const miniParser&) = delete;
    miniParser& operator=(const miniParser&) = delete;

    // Name of the next start tag (also pushed onto the stack), or an empty
    // string at an end tag (the scanner then stands right after its "</"), at
    // text (its first character put back), at a stray "<", ">" or "/>", and at
    // the end of the input.
    std::string next();

    // The raw text up to the next "<" (which stays unread). Throws the C string
    // "Invalid XML" while the scanner stands inside a tag.
    std::string content();

    // Reads one end tag; pops the innermost open name when the end tag names it.
    bool pop_once();

    // Closes open elements while their end tags match; true when all were closed.
    bool pop_all();

    void setInTag(bool inTag) { inTag_ = inTag; }

private:
    int get();
    void putBack();
    bool skipComment();
    bool skipToTagEnd();

    std::vector<std::string> tags_;  // no allocation until a tag is opened
    std::istream* in_;
    bool inTag_;
};

}  // namespace wic2
