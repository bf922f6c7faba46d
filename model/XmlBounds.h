// What a document from outside may cost the XML parser, checked by one pass
// over its text before libxml2 sees it, and the parse calls that check it.
//
// libxml2 looks for a duplicate attribute by comparing each attribute of an
// element with those before it, and a prefix with every namespace declaration
// in scope: both grow with the square of their number (200,000 attributes on
// one element took a minute). References to the entities a document declares
// cost nothing to parse but are expanded by whatever reads the text behind
// them (a schema reading an attribute, a stylesheet taking a string value):
// ten thousand references to an entity of ten kilobytes in one attribute made
// 40 KB take seconds and a hundred megabytes. The pass refuses such a text,
// so that a document costs libxml2 about its own size, whatever its shape.
//
// The pass reads the structure the way libxml2 does for a well-formed text
// (comments, CDATA sections, processing instructions, attribute values with
// '>' or the other quote in them, the document type declaration). The parse
// calls below also stop libxml2 at its first fatal error, so that nothing
// beyond a fault is parsed whose structure the pass might have read
// otherwise. A text in an encoding in which the markup's characters are not
// the plain ASCII bytes (or UTF-16 units) is refused, since the pass could
// not read it: UTF-8, UTF-16, US-ASCII, ISO-8859-n and windows-125n are read.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <libxml/parser.h>

namespace dorvel {
namespace kolvan {

struct XmlBounds {
    // Attributes of one element, namespace declarations among them. The
    // invoice standards' busiest elements carry about thirty, a stylesheet's
    // root a few dozen namespace declarations: eight times that is no real
    // document, and at that count an element of 256 attributes costs the
    // parser as much as a few kilobytes of plain text.
    static constexpr size_t kMaxAttributes = 256;
    // Namespace declarations in scope at once (on an element and the
    // elements around it): each prefixed name is looked up among them.
    static constexpr size_t kMaxNamespacesInScope = 256;
    // References to the entities that the document declares, those inside
    // the entities' own texts counted at every expansion, and the text that
    // they all expand to.
    static constexpr size_t kMaxEntityReferences = 1024;
    static constexpr size_t kMaxEntityText = size_t(1) << 20;
};

// Why the text may not be parsed, in a few words; empty when it may. One pass,
// linear in the text.
std::string XmlParseRefusal(const char* data, size_t size);
inline std::string XmlParseRefusal(const std::string& text) {
    return XmlParseRefusal(text.data(), text.size());
}

// xmlCtxtReadMemory with the text checked first and libxml2 stopped at its
// first fatal error; the names of the parsed document are those of dict when
// one is given. A refused text gives null and an ERROR record naming the
// document (XmlErrorDocument) and the reason.
xmlDocPtr ReadBoundedXml(const char* data, size_t size, const char* url, int options,
                         xmlDictPtr dict = nullptr);

// xmlSAXUserParseMemory likewise; libxml2's reports go where libxml2 sends
// them (the process-wide structured handler, else the handler's warning and
// error callbacks, with the text as libxml2 formats it): 0
// when the text was well-formed, libxml2's error code otherwise, -1 when it
// was refused unparsed.
int ParseBoundedXmlSax(const xmlSAXHandler& handler, void* user, const char* data, size_t size);

}  // namespace kolvan
}  // namespace dorvel
