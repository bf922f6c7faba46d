#include "transport/MiniParser.h"

namespace wic2 {

namespace {

inline bool isWhite(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

inline bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

constexpr int kEnd = std::char_traits<char>::eof();

}  // namespace

miniParser::miniParser(std::istream& in) : in_(&in), inTag_(false) {}

miniParser::~miniParser() = default;

// One character, or kEnd once the stream can no longer be read (the read that
// meets the end of the input sets the fail bit).
int miniParser::get() { return in_->get(); }

void miniParser::putBack() { in_->unget(); }

// Skips the rest of a comment up to and including "-->". After a dash the next
// two characters must be a dash and ">"; on a mismatch the search for a dash
// resumes after the character that did not match.
bool miniParser::skipComment() {
    for (;;) {
        int c = get();
        if (c == kEnd) return false;
        if (c != '-') continue;
        c = get();
        if (c == kEnd) return false;
        if (c != '-') continue;
        c = get();
        if (c == kEnd) return false;
        if (c == '>') return true;
    }
}

bool miniParser::skipToTagEnd() {
    for (;;) {
        int c = get();
        if (c == kEnd) return false;
        if (c == '>') return true;
    }
}

std::string miniParser::next() {
    std::string name;
    bool selfClosed = false;
    for (;;) {
        int c = get();
        if (c == kEnd) return std::string();
        if (isWhite(c)) {
            if (!inTag_) continue;
            // The name is complete: drop the rest of the tag.
            bool found = startsWith(name, "!--") ? skipComment() : skipToTagEnd();
            if (!found) return std::string();
        } else if (c == '<') {
            if (inTag_) return std::string();
            inTag_ = true;
            name.clear();
            selfClosed = false;
            continue;
        } else if (c == '/') {
            int d = get();
            if (d == '>') {
                if (!inTag_) return std::string();
                selfClosed = true;
            } else {
                if (d != kEnd) putBack();
                if (inTag_) return std::string();  // an end tag: stay right after "</"
                continue;                          // a stray "/" outside a tag
            }
        } else if (c != '>') {
            if (inTag_) {
                name.push_back(static_cast<char>(c));
                continue;
            }
            putBack();  // text follows
            return std::string();
        }

        // End of a tag.
        if (!inTag_) return std::string();  // a stray ">"
        inTag_ = false;
        if (selfClosed || startsWith(name, "?") || startsWith(name, "!--")) {
            name.clear();
            selfClosed = false;
            continue;
        }
        tags_.push_back(name);
        return name;
    }
}

std::string miniParser::content() {
    if (inTag_) throw "Invalid XML";
    std::string text;
    // getline finds the "<" in the stream's buffer in bulk; the "<" itself is
    // put back so that the next call of next() starts that tag.
    std::getline(*in_, text, '<');
    if (in_->eof())
        in_->setstate(std::ios::failbit);  // the read that met the end fails, as get() would
    else if (!in_->fail())
        putBack();
    return text;
}

bool miniParser::pop_once() {
    if (tags_.empty()) return false;
    std::string closing;
    for (;;) {
        int c = get();
        if (c == kEnd) return false;
        if (isWhite(c)) continue;
        if (c == '<') {
            if (inTag_) return false;
            inTag_ = true;
            if (get() != '/') return false;
            continue;
        }
        if (c == '/') return false;
        if (c == '>') {
            if (!inTag_) return false;
            inTag_ = false;
            if (closing != tags_.back()) return false;
            tags_.pop_back();
            return true;
        }
        if (!inTag_) return false;
        closing.push_back(static_cast<char>(c));
    }
}

bool miniParser::pop_all() {
    bool result = true;
    while (!tags_.empty()) {
        result = pop_once();
        if (!result) break;
    }
    return result;
}

}  // namespace wic2
