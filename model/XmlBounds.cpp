/*
 * Decides from the raw text whether libxml2 may parse it, then runs the parse so that it ends at
 * the first fatal error. ReadBoundedXml and ParseBoundedXmlSax both begin with XmlParseRefusal,
 * which picks a byte or UTF-16 view from the first bytes, checks the declared encoding and lets a
 * Scanner walk the text once. Refusals travel up as strings, and an empty string means "go on".
 * The Scanner does not test well-formedness as a whole: where the text simply runs out it returns
 * no refusal and leaves the verdict to libxml2. Its counters belong to a single Run, while the two
 * handlers installed as serror carry libxml2's reports onward.
 */
#include "model/XmlBounds.h"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include <libxml/parserInternals.h>

#include "foundation/Log.h"
#include "model/XmlErrors.h"

namespace dorvel {
namespace kolvan {

namespace {

// The "not found" position of After. It is larger than any text size, so a cursor set to it also
// satisfies AtEnd and ends the scanning loops.
constexpr size_t kEnd = size_t(-1);

// The code units of a text: bytes, or the 16-bit units of UTF-16.
class Bytes {
public:
    Bytes(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    size_t size() const { return size_; }
    uint32_t operator[](size_t i) const { return data_[i]; }

private:
    const unsigned char* data_;
    size_t size_;
};

// Reads the units in place without copying the text. An odd last byte is dropped by the division,
// and a character outside the 16-bit range counts as two units. The bytes 00 3C give 0x3C when
// big_ is set; 3C 00 gives the same without it.
class Utf16 {
public:
    Utf16(const unsigned char* data, size_t bytes, bool bigEndian)
        : data_(data), size_(bytes / 2), big_(bigEndian) {}
    size_t size() const { return size_; }
    uint32_t operator[](size_t i) const {
        const uint32_t a = data_[2 * i], b = data_[2 * i + 1];
        return big_ ? (a << 8) | b : (b << 8) | a;
    }

private:
    const unsigned char* data_;
    size_t size_;
    bool big_;
};

bool IsSpace(uint32_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; }

// Ends a name in a tag or a reference.
bool EndsName(uint32_t c) {
    return IsSpace(c) || c == '=' || c == '>' || c == '/' || c == '<' || c == '"' || c == '\'' ||
           c == '&' || c == ';' || c == '[' || c == ']';
}

// Saturating sum. Entities nested in one another multiply their sizes, for instance ten references
// on each of twenty levels make 10^20, more than 64 bits hold; a total that wrapped could land
// below the limits checked in Account.
uint64_t Add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// An entity of the document type declaration.
struct Entity {
    std::u32string value;  // the literal between its quotes; empty for an external one
    // Set while Expand is working on this entity; meeting it again in that state means that the
    // entity contains itself.
    bool computing = false;
    // From here on length and references are final, and Expand returns at once.
    bool done = false;
    uint64_t length = 0;      // of its expanded text
    uint64_t references = 0;  // made by one reference to it, itself included
};

// A cursor over the code units with one method per construct. Each method expects i_ at the start
// of its construct and leaves it just behind, or at or past n_ when the text ends first. The units
// are held by reference, so they must outlive the scanner.
template <class Units>
class Scanner {
public:
    Scanner(const Units& units, size_t start) : u_(units), n_(units.size()), i_(start) {}

    std::string Run();

private:
    bool Is(size_t at, const char* literal) const {
        // The bound is tested before each unit is read, so a literal cut off by the end of the
        // text is a plain mismatch.
        for (size_t k = 0; literal[k]; ++k)
            if (at + k >= n_ || u_[at + k] != static_cast<unsigned char>(literal[k])) return false;
        return true;
    }
    // The position after the next literal from `from`, kEnd when there is none.
    size_t After(size_t from, const char* literal) const {
        // Comparing the first unit here spares a call of Is at most positions of a long comment or
        // CDATA section.
        const uint32_t first = static_cast<unsigned char>(literal[0]);
        for (size_t at = from; at < n_; ++at)
            if (u_[at] == first && Is(at, literal)) return at + std::char_traits<char>::length(literal);
        return kEnd;
    }
    void SkipSpaces() {
        while (i_ < n_ && IsSpace(u_[i_])) ++i_;
    }
    // Past a name; its length.
    size_t SkipName() {
        const size_t start = i_;
        while (i_ < n_ && !EndsName(u_[i_])) ++i_;
        return i_ - start;
    }
    std::u32string Name() {
        std::u32string name;
        while (i_ < n_ && !EndsName(u_[i_])) name += static_cast<char32_t>(u_[i_++]);
        return name;
    }
    bool AtEnd() const { return i_ >= n_; }

    // The line is counted from the start of the text up to i_, which costs a second walk, but only
    // once, since a refusal ends the scan.
    std::string Confused(const char* what) const {
        size_t line = 1;
        for (size_t k = 0; k < i_ && k < n_; ++k)
            if (u_[k] == '\n') ++line;
        return std::string("not read as XML at line ") + std::to_string(line) + ": " + what;
    }

    std::string StartTag();
    std::string EndTag();
    std::string Reference();
    std::string Account(const std::u32string& name);
    std::string Expand(Entity& entity, int depth);
    std::string DocumentType();
    std::string InternalSubset();
    std::string EntityDeclaration();
    std::string SkipDeclaration(bool* subset = nullptr);
    void SkipQuoted();

    const Units& u_;
    const size_t n_;
    size_t i_;
    // One entry per element still open, pushed by StartTag and popped by EndTag; in_scope_ is the
    // sum of the entries.
    std::vector<uint16_t> scopes_;  // namespace declarations of each open element
    size_t in_scope_ = 0;
    bool seen_root_ = false;
    bool seen_doctype_ = false;
    std::map<std::u32string, Entity> entities_;
    std::map<std::u32string, std::u32string> parameters_;  // literal values of parameter entities
    // Totals over the whole document, not per element or attribute: many small references add up
    // here just as one large one does.
    uint64_t references_ = 0;
    uint64_t expanded_ = 0;
};

// Each turn of the loop consumes at least one unit, so the pass ends. The longer literals are
// tested before "<!", which would match them too.
template <class Units>
std::string Scanner<Units>::Run() {
    while (i_ < n_) {
        const uint32_t c = u_[i_];
        std::string refusal;
        if (c == '<') {
            if (Is(i_, "<!--")) {
                // The search starts behind the opening literal, so the dashes of "<!-->" cannot
                // serve as the end of the same comment.
                i_ = After(i_ + 4, "-->");
            } else if (Is(i_, "<![CDATA[")) {
                i_ = After(i_ + 9, "]]>");
            } else if (Is(i_, "<!DOCTYPE")) {
                // Accepting the declaration once, and only before the first start tag, means that
                // the entity table is complete by the time element content refers to it.
                if (seen_root_ || seen_doctype_) return Confused("a document type declaration out of place");
                seen_doctype_ = true;
                refusal = DocumentType();
            } else if (Is(i_, "<?")) {
                i_ = After(i_ + 2, "?>");
            } else if (Is(i_, "<!")) {
                return Confused("a declaration outside the document type declaration");
            } else if (Is(i_, "</")) {
                refusal = EndTag();
            } else {
                seen_root_ = true;
                refusal = StartTag();
            }
            if (!refusal.empty()) return refusal;
            if (i_ == kEnd) break;
        } else if (c == '&') {
            refusal = Reference();
            if (!refusal.empty()) return refusal;
        } else {
            ++i_;
            while (i_ < n_ && u_[i_] != '<' && u_[i_] != '&') ++i_;
        }
    }
    return std::string();
}

// Counts the attributes of one tag and, among them, the namespace declarations. Attribute values
// are walked to their closing quote, so a '>' inside one does not end the tag.
template <class Units>
std::string Scanner<Units>::StartTag() {
    ++i_;
    if (SkipName() == 0) return AtEnd() ? std::string() : Confused("a tag without a name");
    size_t attributes = 0, declarations = 0;
    for (;;) {
        SkipSpaces();
        if (AtEnd()) return std::string();
        const uint32_t c = u_[i_];
        if (c == '>' || (c == '/' && i_ + 1 < n_ && u_[i_ + 1] == '>')) {
            i_ += c == '>' ? 1 : 2;
            // Tested before the tag is told apart as open or empty, because an empty element's
            // declarations are in scope for its own names too. With 250 in scope, a tag declaring
            // 7 more makes 257 and is refused even if it ends in "/>".
            if (in_scope_ + declarations > XmlBounds::kMaxNamespacesInScope)
                return "more than " + std::to_string(XmlBounds::kMaxNamespacesInScope) +
                       " namespace declarations in scope";
            // An empty element has no end tag to pop an entry, so nothing is pushed for it. The
            // cast to 16 bits loses nothing, as declarations cannot exceed kMaxAttributes, which
            // is 256.
            if (c == '>') {
                scopes_.push_back(static_cast<uint16_t>(declarations));
                in_scope_ += declarations;
            }
            return std::string();
        }
        const size_t start = i_;
        const size_t length = SkipName();
        if (length == 0) return AtEnd() ? std::string() : Confused("an attribute without a name");
        // "xmlns" alone and "xmlns:a" count, "xmlnsa" does not. Is has already matched five units,
        // so a name of another length is longer and its sixth unit lies within the text.
        const bool declaration = Is(start, "xmlns") && (length == 5 || u_[start + 5] == ':');
        SkipSpaces();
        if (AtEnd()) return std::string();
        if (u_[i_] != '=') return Confused("an attribute without a value");
        ++i_;
        SkipSpaces();
        if (AtEnd()) return std::string();
        const uint32_t quote = u_[i_];
        if (quote != '"' && quote != '\'') return Confused("an attribute value without quotes");
        ++i_;
        // Only the quote that opened the value closes it, so a="it's" is one value. References are
        // counted here as in content, since an attribute's text is expanded as well.
        while (i_ < n_ && u_[i_] != quote) {
            const uint32_t v = u_[i_];
            if (v != '<' && v != '&') {
                ++i_;
                continue;
            }
            if (v == '<') return Confused("a '<' in an attribute value");
            if (u_[i_] == '&') {
                const std::string refusal = Reference();
                if (!refusal.empty()) return refusal;
            } else {
                ++i_;
            }
        }
        if (AtEnd()) return std::string();
        ++i_;
        // Counted once the value is complete; the 256th attribute passes and the 257th is refused.
        if (++attributes > XmlBounds::kMaxAttributes)
            return "an element with more than " + std::to_string(XmlBounds::kMaxAttributes) + " attributes";
        if (declaration) ++declarations;
    }
}

// Closes the innermost open element without comparing names; a mismatched name is left for libxml2
// to report.
template <class Units>
std::string Scanner<Units>::EndTag() {
    i_ += 2;
    SkipName();
    SkipSpaces();
    if (AtEnd()) return std::string();
    if (u_[i_] != '>') return Confused("an end tag not closed by '>'");
    ++i_;
    // A surplus end tag finds no entry: without this test pop_back would act on an empty vector
    // and in_scope_ could fall below zero and wrap.
    if (!scopes_.empty()) {
        in_scope_ -= scopes_.back();
        scopes_.pop_back();
    }
    return std::string();
}

// At '&' in content or in an attribute value.
template <class Units>
std::string Scanner<Units>::Reference() {
    ++i_;
    // A character reference such as "&#65;" yields a single character, so it is passed over
    // without being counted against the entity limits.
    if (i_ < n_ && u_[i_] == '#') {
        while (i_ < n_ && u_[i_] != ';' && !EndsName(u_[i_])) ++i_;
        if (i_ < n_ && u_[i_] == ';') ++i_;
        return std::string();
    }
    const std::u32string name = Name();
    if (i_ >= n_ || u_[i_] != ';' || name.empty()) return std::string();  // libxml2 stops there
    ++i_;
    return Account(name);
}

// Adds the cost of one reference to the document's totals and checks them at once, so the scan
// stops at the reference that goes over. The five predefined names are free; a name with no
// recorded declaration counts as one reference with no text.
template <class Units>
std::string Scanner<Units>::Account(const std::u32string& name) {
    if (name == U"lt" || name == U"gt" || name == U"amp" || name == U"apos" || name == U"quot")
        return std::string();
    const auto it = entities_.find(name);
    if (it == entities_.end()) {
        references_ = Add(references_, 1);
    } else {
        const std::string refusal = Expand(it->second, 0);
        if (!refusal.empty()) return refusal;
        references_ = Add(references_, it->second.references);
        expanded_ = Add(expanded_, it->second.length);
    }
    if (references_ > XmlBounds::kMaxEntityReferences)
        return "more than " + std::to_string(XmlBounds::kMaxEntityReferences) + " entity references";
    if (expanded_ > XmlBounds::kMaxEntityText)
        return "entity references expanding to more than " + std::to_string(XmlBounds::kMaxEntityText) +
               " characters";
    return std::string();
}

// Measures an entity without building its text. With a = "xy" and b = "&a;&a;-", a has length 2
// and 1 reference, b has length 5 and 3 references, itself included; c = "&b;&b;" then gets 10 and
// 7. Working at the first use rather than at the declaration lets an entity name one that is
// declared after it.
template <class Units>
std::string Scanner<Units>::Expand(Entity& entity, int depth) {
    // Each entity is walked once and its result kept, so doubling chains cost time in proportion
    // to their declarations, not to their expansion.
    if (entity.done) return std::string();
    // libxml2 refuses entities nested deeper than 40 as a loop.
    if (entity.computing || depth > 40) return "an entity that refers to itself or nests too deep";
    entity.computing = true;
    uint64_t length = 0, references = 1;
    const std::u32string& v = entity.value;
    for (size_t k = 0; k < v.size();) {
        if (v[k] != U'&') {
            ++length;
            ++k;
            continue;
        }
        size_t end = k + 1;
        while (end < v.size() && v[end] != U';' && !EndsName(v[end])) ++end;
        // A '&' that begins no complete reference counts as one ordinary character, and the walk
        // resumes right behind it.
        if (end >= v.size() || v[end] != U';' || end == k + 1) {
            ++length;
            ++k;
            continue;
        }
        const std::u32string name = v.substr(k + 1, end - k - 1);
        k = end + 1;
        ++length;  // a character reference or a predefined entity: one character
        if (name[0] == U'#' || name == U"lt" || name == U"gt" || name == U"amp" || name == U"apos" ||
            name == U"quot")
            continue;
        // Takes back the one character added above: a general entity contributes its own measured
        // length instead.
        --length;
        const auto it = entities_.find(name);
        if (it == entities_.end()) {
            references = Add(references, 1);
            continue;
        }
        const std::string refusal = Expand(it->second, depth + 1);
        if (!refusal.empty()) return refusal;
        length = Add(length, it->second.length);
        references = Add(references, it->second.references);
    }
    entity.length = length;
    entity.references = references;
    entity.computing = false;
    entity.done = true;
    return std::string();
}

// At "<!DOCTYPE": its name and external identifier, then the internal subset.
template <class Units>
std::string Scanner<Units>::DocumentType() {
    i_ += 9;
    bool subset = false;
    std::string refusal = SkipDeclaration(&subset);
    // Without an internal subset SkipDeclaration has already consumed the closing '>'. With one it
    // stops on the '[', which the next line steps over.
    if (!refusal.empty() || !subset) return refusal;
    ++i_;
    refusal = InternalSubset();
    if (!refusal.empty() || AtEnd()) return refusal;
    SkipSpaces();
    if (AtEnd()) return std::string();
    if (u_[i_] != '>') return Confused("a document type declaration not closed by '>'");
    ++i_;
    return std::string();
}

// Reads the declarations between '[' and ']'. Only entity declarations leave something behind; the
// others are skipped so that their quotes and brackets are not taken for the end of the subset.
template <class Units>
std::string Scanner<Units>::InternalSubset() {
    for (;;) {
        SkipSpaces();
        if (AtEnd()) return std::string();
        std::string refusal;
        if (u_[i_] == ']') {
            ++i_;
            return std::string();
        } else if (Is(i_, "<!--")) {
            i_ = After(i_ + 4, "-->");
        } else if (Is(i_, "<?")) {
            i_ = After(i_ + 2, "?>");
        } else if (Is(i_, "<!ENTITY")) {
            refusal = EntityDeclaration();
        } else if (Is(i_, "<!ELEMENT") || Is(i_, "<!ATTLIST") || Is(i_, "<!NOTATION")) {
            // Steps over "<!" first, because SkipDeclaration refuses any '<' that it meets outside
            // quotes.
            i_ += 2;
            refusal = SkipDeclaration();
        } else if (u_[i_] == '%') {
            ++i_;
            const std::u32string name = Name();
            if (AtEnd()) return std::string();
            if (name.empty() || u_[i_] != ';') return Confused("a broken parameter entity reference");
            ++i_;
            // An external one is not read; an internal one that declares
            // entities would hide them from this pass.
            const auto pe = parameters_.find(name);
            if (pe != parameters_.end() && pe->second.find(U"ENTITY") != std::u32string::npos)
                return "entities declared inside a parameter entity";
        } else {
            return Confused("unknown markup in the document type declaration");
        }
        if (!refusal.empty()) return refusal;
        // An unclosed comment or processing instruction is treated as the end of the text, which
        // the next turn sees through AtEnd.
        if (i_ == kEnd) i_ = n_;
    }
}

// At "<!ENTITY": a general entity with a literal value is recorded (the first
// declaration of a name counts, as in libxml2).
template <class Units>
std::string Scanner<Units>::EntityDeclaration() {
    i_ += 8;
    SkipSpaces();
    if (AtEnd()) return std::string();
    const bool parameter = u_[i_] == '%';
    if (parameter) {
        ++i_;
        SkipSpaces();
    }
    const std::u32string name = Name();
    SkipSpaces();
    if (AtEnd()) return std::string();
    if (name.empty()) return Confused("an entity declaration without a name");
    const uint32_t quote = u_[i_];
    Entity entity;
    // An external entity has SYSTEM or PUBLIC here instead of a quote, so its value stays empty
    // and a reference to it counts as one with no text.
    if (quote == '"' || quote == '\'') {
        const size_t start = ++i_;
        while (i_ < n_ && u_[i_] != quote) ++i_;
        if (AtEnd()) return std::string();
        for (size_t k = start; k < i_; ++k) entity.value += static_cast<char32_t>(u_[k]);
        ++i_;
    }
    // Parameter and general entities have separate name spaces, hence two maps. emplace leaves an
    // existing entry alone, which is what makes the first declaration count.
    if (parameter)
        parameters_.emplace(name, entity.value);
    else
        entities_.emplace(name, std::move(entity));
    // Whatever follows the name or value, such as an external identifier or NDATA, is skipped up
    // to the '>'.
    return SkipDeclaration();
}

// Up to and after the '>' that ends a declaration, over quoted literals;
// given subset, it stops at a '[' that opens an internal subset instead and
// says so.
template <class Units>
std::string Scanner<Units>::SkipDeclaration(bool* subset) {
    while (i_ < n_) {
        const uint32_t c = u_[i_];
        if (c == '>') {
            ++i_;
            return std::string();
        }
        if (subset && c == '[') {
            *subset = true;
            return std::string();
        }
        if (c == '"' || c == '\'') {
            SkipQuoted();
        } else if (c == '<') {
            return Confused("a '<' in a declaration");
        } else {
            ++i_;
        }
    }
    return std::string();
}

template <class Units>
void Scanner<Units>::SkipQuoted() {
    // Over a quoted literal, so that a '>', '[' or '<' inside it means nothing to the caller. An
    // unclosed literal runs to the end of the text.
    const uint32_t quote = u_[i_++];
    while (i_ < n_ && u_[i_] != quote) ++i_;
    if (i_ < n_) ++i_;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(const std::string& text) {
    std::string upper = text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// True when the rest of the text from that position is one to `most` digits and nothing else; no
// digits at all is false.
bool DigitsFrom(const std::string& text, size_t at, size_t most) {
    if (at >= text.size() || text.size() - at > most) return false;
    for (size_t k = at; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    return true;
}

bool Starts(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Encodings in which every byte below 0x80 is that ASCII character.
bool AsciiTransparent(const std::string& name) {
    const std::string e = Upper(name);
    if (e == "UTF-8" || e == "UTF8" || e == "US-ASCII" || e == "ASCII" || e == "ISO-LATIN-1" ||
        e == "LATIN1" || e == "UTF-16" || e == "UTF16")
        return true;
    // The part behind the prefix must be a short number: "ISO-8859-15" passes with "15", while
    // "ISO-8859-151" has a digit too many.
    for (const char* prefix : {"ISO-8859-", "ISO8859-", "ISO_8859-"})
        if (Starts(e, prefix)) return DigitsFrom(e, std::char_traits<char>::length(prefix), 2);
    if (Starts(e, "WINDOWS-125")) return DigitsFrom(e, 11, 1);
    if (Starts(e, "CP125")) return DigitsFrom(e, 5, 1);
    return false;
}

// The encoding that the XML declaration at the start of the text names;
// empty when it names none. Read for the ASCII bytes (or UTF-16 units) only.
template <class Units>
std::string DeclaredEncoding(const Units& u, size_t start) {
    const auto is = [&](size_t at, const char* literal) {
        for (size_t k = 0; literal[k]; ++k)
            if (at + k >= u.size() || u[at + k] != static_cast<unsigned char>(literal[k])) return false;
        return true;
    };
    // The white space after "<?xml" tells the declaration from a processing instruction whose name
    // merely begins so, such as "<?xml-stylesheet".
    if (!is(start, "<?xml") || start + 5 >= u.size() || !IsSpace(u[start + 5])) return std::string();
    for (size_t at = start + 5; at < u.size() && !is(at, "?>"); ++at) {
        if (!is(at, "encoding")) continue;
        size_t k = at + 8;
        while (k < u.size() && IsSpace(u[k])) ++k;
        if (k >= u.size() || u[k] != '=') return std::string();
        ++k;
        while (k < u.size() && IsSpace(u[k])) ++k;
        if (k >= u.size() || (u[k] != '"' && u[k] != '\'')) return std::string();
        const uint32_t quote = u[k++];
        // At most 64 characters are kept, with '?' for those beyond ASCII, so the name that ends
        // up in a refusal message stays short and plain.
        std::string name;
        for (; k < u.size() && u[k] != quote && name.size() < 64; ++k)
            name += u[k] < 0x80 ? static_cast<char>(u[k]) : '?';
        return name;
    }
    return std::string();
}

// A fatal error ends the parse: the parser's loops end at that state (which
// xmlStopParser would set too, but it frees the input that the code that
// reported the error may still read).
void Stop(xmlErrorPtr error) {
    // Warnings and recoverable errors pass by and the parse goes on. Disabling SAX as well keeps
    // further callbacks from firing while the parser unwinds.
    if (error->level != XML_ERR_FATAL || !error->ctxt) return;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(error->ctxt);
    ctxt->instate = XML_PARSER_EOF;
    ctxt->disableSAX = 1;
}

// Every report goes on to the handler that would have had it.
void StopAtFatal(void*, xmlErrorPtr error) {
    if (!error) return;
    Stop(error);
    // Once serror is set, libxml2 hands its reports to it alone, so a report not passed on from
    // here would be lost.
    if (xmlStructuredError)
        xmlStructuredError(xmlStructuredErrorContext, error);
    else if (error->message)
        xmlGenericError(xmlGenericErrorContext, "%s", error->message);
}

// The same for a SAX parse, whose own callbacks hear the reports when no
// process-wide handler takes them (as libxml2 itself routes them).
void StopAtFatalSax(void*, xmlErrorPtr error) {
    if (!error) return;
    Stop(error);
    if (xmlStructuredError) {
        xmlStructuredError(xmlStructuredErrorContext, error);
        return;
    }
    auto* ctxt = static_cast<xmlParserCtxtPtr>(error->ctxt);
    if (!ctxt || !ctxt->sax || !error->message) return;
    if (error->level == XML_ERR_WARNING) {
        // The message is given as an argument to "%s" and not as the format, because it may quote
        // document text that contains percent signs.
        if (ctxt->sax->warning) ctxt->sax->warning(ctxt->userData, "%s", error->message);
    } else if (ctxt->sax->error) {
        ctxt->sax->error(ctxt->userData, "%s", error->message);
    }
}

void LogRefusal(const std::string& why) {
    KV_ERROR << "[XmlDoc][" << XmlErrorDocument::Current() << "][not parsed: " << why << "]";
}

}  // namespace

std::string XmlParseRefusal(const char* data, size_t size) {
    // libxml2 takes the size as an int; the casts in both parse calls rely on this test.
    if (size > static_cast<size_t>(INT_MAX)) return "larger than the parser takes";
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    const auto starts = [&](std::initializer_list<unsigned char> bytes) {
        if (size < bytes.size()) return false;
        size_t k = 0;
        for (unsigned char x : bytes)
            if (b[k++] != x) return false;
        return true;
    };
    // As libxml2 tells the encoding from the first bytes.
    if (starts({0x00, 0x00, 0x00, 0x3C}) || starts({0x3C, 0x00, 0x00, 0x00}) ||
        starts({0x00, 0x00, 0x3C, 0x00}) || starts({0x00, 0x3C, 0x00, 0x00}) ||
        starts({0x00, 0x00, 0xFE, 0xFF}) || starts({0xFF, 0xFE, 0x00, 0x00}) ||
        starts({0x4C, 0x6F, 0xA7, 0x94}))
        return "in an encoding that is not read (UCS-4 or EBCDIC)";
    // These marks may only be tested after the four-byte patterns above: FF FE 00 00 also begins
    // with FF FE and would pass for little-endian UTF-16.
    const bool bomBig = starts({0xFE, 0xFF}), bomLittle = starts({0xFF, 0xFE});
    if (bomBig || bomLittle || starts({0x00, 0x3C, 0x00, 0x3F}) || starts({0x3C, 0x00, 0x3F, 0x00})) {
        // A byte order mark decides the byte order; without one, a leading zero byte means
        // big-endian. Reading b[0] is in bounds, since one of the patterns has matched.
        const Utf16 units(b, size, bomBig || (!bomLittle && b[0] == 0x00));
        // One unit for the byte order mark, as positions here count 16-bit units; the byte path
        // below skips three bytes for the UTF-8 mark.
        const size_t start = bomBig || bomLittle ? 1 : 0;
        const std::string declared = Upper(DeclaredEncoding(units, start));
        if (!declared.empty() && declared != "UTF-16" && declared != "UTF16" && declared != "UTF-16LE" &&
            declared != "UTF-16BE")
            return "UTF-16 declared as " + declared;
        return Scanner<Utf16>(units, start).Run();
    }
    const size_t start = starts({0xEF, 0xBB, 0xBF}) ? 3 : 0;
    const Bytes units(b, size);
    const std::string declared = DeclaredEncoding(units, start);
    if (!declared.empty() && !AsciiTransparent(declared))
        return "in the encoding " + declared + ", which is not read";
    return Scanner<Bytes>(units, start).Run();
}

xmlDocPtr ReadBoundedXml(const char* data, size_t size, const char* url, int options, xmlDictPtr dict) {
    const std::string refusal = XmlParseRefusal(data, size);
    if (!refusal.empty()) {
        LogRefusal(refusal);
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return nullptr;
    if (dict) {
        // The document shares the names of the given dictionary.
        if (ctxt->dict) xmlDictFree(ctxt->dict);
        ctxt->dict = dict;
        xmlDictReference(dict);
    }
    if (ctxt->sax) ctxt->sax->serror = StopAtFatal;
    // No encoding is passed, so libxml2 determines it from the text, as the check above did. The
    // caller owns the returned document.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), url, nullptr, options);
    xmlFreeParserCtxt(ctxt);
    return doc;
}

int ParseBoundedXmlSax(const xmlSAXHandler& handler, void* user, const char* data, size_t size) {
    const std::string refusal = XmlParseRefusal(data, size);
    if (!refusal.empty()) {
        LogRefusal(refusal);
        return -1;
    }
    xmlInitParser();
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(data, static_cast<int>(size));
    if (!ctxt) return -1;
    xmlSAXHandler sax = handler;
    // libxml2 consults serror only in a handler whose initialized field is XML_SAX2_MAGIC, so the
    // caller's handler must have it set for the stop at a fatal error to work. Working on a copy
    // leaves that handler unchanged.
    sax.serror = StopAtFatalSax;
    // The context's allocated handler is freed here because the next line overwrites the only
    // pointer to it; the shared default handler must not be freed.
    if (ctxt->sax != reinterpret_cast<xmlSAXHandlerPtr>(&xmlDefaultSAXHandler)) xmlFree(ctxt->sax);
    ctxt->sax = &sax;
    ctxt->userData = user;
    xmlParseDocument(ctxt);
    // A failed parse never returns 0: -1 stands in when libxml2 recorded no error code.
    const int result = ctxt->wellFormed ? 0 : (ctxt->errNo != 0 ? ctxt->errNo : -1);
    // sax lives on the stack, and xmlFreeParserCtxt would try to free it if the context still
    // pointed to it.
    ctxt->sax = nullptr;
    // Callbacks may have built a tree, and xmlFreeParserCtxt does not free the document.
    if (ctxt->myDoc) {
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return result;
}

}  // namespace kolvan
}  // namespace dorvel
