// Documents that would cost the parser more than their size are refused before
// it sees them, at every entry point; the pass reads the structure of real
// documents as libxml2 does and lets them through.
#include <gtest/gtest.h>

#include <vector>

#include <libxml/parser.h>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/ConfigLoader.h"
#include "model/ConfigParser.h"
#include "model/DocumentLoader.h"
#include "model/SimpleInvoice.h"
#include "model/XmlBounds.h"
#include "model/XmlDoc.h"
#include "model/XmlErrors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelSupport.h"

using namespace dorvel::kolvan;

namespace {

class XmlBoundsTest : public kvtest::ModelTest {};

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// An element with n attributes (each named "<prefix><i>").
std::string Attributes(size_t n, const std::string& prefix = "a", const std::string& value = "") {
    // The number makes each name unique, since a repeated attribute would itself be an error in
    // XML. Each attribute brings its own leading blank, so the result can follow an element name
    // directly.
    std::string text;
    for (size_t i = 0; i < n; ++i) text += " " + prefix + std::to_string(i) + "=\"" + value + "\"";
    return text;
}

// Declares the prefixes from p<from> upwards. A nested element can so add new ones: 200 outside
// and 57 starting at 200 make 257 different prefixes in scope.
std::string Declarations(size_t n, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < from + n; ++i) text += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    return text;
}

// The value is placed between double quotes, so it must not contain one itself.
std::string Entity(const std::string& value, const std::string& body) {
    return "<!DOCTYPE r [<!ENTITY e \"" + value + "\">]>" + body;
}

// The search resumes one character after each hit, so overlapping hits count as well: aa occurs
// twice in aaa.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string Utf16Le(const std::string& ascii) {
    // The byte order mark for little endian. Each character is then followed by a zero high byte,
    // which is correct for ASCII input only.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

TEST_F(XmlBoundsTest, CostlyShapesAreRefusedAndTheirNeighboursParse) {
    // Each entity from a1 to a5 refers ten times to the one before it, so a5 stands for 1,000,000
    // characters, just below the bound of 1048576. It is the references that exceed theirs: 1 + 10
    // + 100 + 1000 is already 1111, more than 1024.
    const std::string kBillion = "<!DOCTYPE r [<!ENTITY a0 \"xxxxxxxxxx\">" + [] {
        std::string d;
        for (int i = 1; i < 6; ++i) d += "<!ENTITY a" + std::to_string(i) + " \"" + Repeat("&a" + std::to_string(i - 1) + ";", 10) + "\">";
        return d;
    }() + "]><r>&a5;</r>";
    // Most bounds are tried at the last accepted value and the first refused one. In the rows on
    // entity text, 210 references to 5000 characters make 1,050,000, past the size bound with few
    // references, and 10 KB referred to ten thousand times passes it at the 105th, well before the
    // count of references matters.
    const struct {
        const char* what;
        // A std::string with an explicit length where needed, because the UCS-4 and UTF-16 texts
        // contain zero bytes.
        std::string text;
        const char* refusal;  // empty: parses
    } rows[] = {
        {"256 attributes", "<r" + Attributes(256) + "/>", ""},
        {"257 attributes", "<r" + Attributes(257) + "/>", "an element with more than 256 attributes"},
        {"200,000 attributes", "<r><x" + Attributes(200000) + "/></r>", "an element with more than 256 attributes"},
        {"many elements of 256 attributes", "<r>" + Repeat("<x" + Attributes(256) + "/>", 40) + "</r>", ""},
        {"namespace declarations nested past the bound", "<r" + Declarations(200) + "><x" + Declarations(57, 200) + "/></r>",
         "more than 256 namespace declarations in scope"},
        {"namespace declarations on siblings", "<r" + Declarations(200) + ">" + Repeat("<x" + Declarations(56, 200) + "/>", 20) + "</r>", ""},
        {"an entity referred to 1024 times", Entity("x", "<r>" + Repeat("&e;", 1024) + "</r>"), ""},
        {"an entity referred to 1025 times", Entity("x", "<r a=\"" + Repeat("&e;", 1025) + "\"/>"), "more than 1024 entity references"},
        {"ten thousand references to 10 KB in an attribute", Entity(std::string(10000, 'x'), "<r a=\"" + Repeat("&e;", 10000) + "\"/>"),
         "entity references expanding to more than 1048576 characters"},
        {"entity text past a megabyte", Entity(std::string(5000, 'x'), "<r>" + Repeat("&e;", 210) + "</r>"),
         "entity references expanding to more than 1048576 characters"},
        {"nested entities", kBillion, "more than 1024 entity references"},
        {"a parameter entity declaring entities",
         "<!DOCTYPE r [<!ENTITY % d \"<!ENTITY e 'x'>\"> %d;]><r>&e;</r>", "entities declared inside a parameter entity"},
        {"a parameter entity declaring no entity", "<!DOCTYPE r [<!ENTITY % d \"<!ELEMENT r ANY>\"> %d;]><r/>", ""},
        {"UTF-16 with 257 attributes", Utf16Le("<r" + Attributes(257) + "/>"), "an element with more than 256 attributes"},
        {"UTF-16", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r" + Attributes(20) + ">&#252;</r>"), ""},
        {"UCS-4", std::string("\0\0\0<\0\0\0r\0\0\0/\0\0\0>", 16), "in an encoding that is not read (UCS-4 or EBCDIC)"},
        {"ISO-2022-JP", "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><r/>", "in the encoding ISO-2022-JP, which is not read"},
        {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r a=\"\x80\"/>", ""},
        // Markup that only looks like attributes, and values with '>' and quotes.
        {"CDATA, comments and processing instructions",
         "<?xml version=\"1.0\"?><!-- <x" + Attributes(300) + "> --><r a=\"x > y\" b='say \"hi\"'><![CDATA[<x" +
             Attributes(300) + ">]]><?pi <x" + Attributes(300) + "> ?><!-- ]]> --></r>",
         ""},
        {"a document type with '>' and ']' in its literals and comments",
         "<!DOCTYPE r [<!-- ] > --><!ENTITY e \"a]>b\"><!ATTLIST r a CDATA \"]>\"><?pi ]>?>]><r a=\"&e;\">&e;</r>", ""},
        {"attributes hidden in a value with '<'", "<r><a x=\"<b" + Attributes(300) + "/>\"/></r>",
         "not read as XML at line 1: a '<' in an attribute value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Compared in full, with the empty string meaning that the text may be parsed.
        EXPECT_EQ(row.refusal, XmlParseRefusal(row.text));
        ClearLog();
        XmlDoc doc(row.text);
        // Tests the first character, which is the terminator when no refusal is expected.
        if (*row.refusal) {
            EXPECT_EQ(nullptr, doc.get_doc());
            EXPECT_NE(std::string::npos, Log().find(std::string("][not parsed: ") + row.refusal + "]")) << Log();
        } else {
            // An accepted text must also get through libxml2, so the pass may not let something
            // through merely because it misread it.
            EXPECT_NE(nullptr, doc.get_doc()) << Log();
        }
    }
}

TEST_F(XmlBoundsTest, EveryEntryPointRefuses) {
    // The documents here are well formed and of the right kind for their reader; only the 300
    // attributes on the root are too many.
    const std::string many = "<r" + Attributes(300) + "/>";
    const std::string xslMany = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform")" +
                                Attributes(300) + R"(><xsl:template match="/"><o/></xsl:template></xsl:stylesheet>)";
    const std::string xsdMany = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema")" + Attributes(300) +
                                R"(><xs:element name="a"/></xs:schema>)";
    EXPECT_EQ(nullptr, XmlDoc(many).get_doc());
    XmlDoc loaded;
    loaded.LoadFromMemory(many);
    EXPECT_EQ(nullptr, loaded.get_doc());
    EXPECT_EQ(nullptr, XsdDoc(xsdMany).get_doc());
    // A stylesheet reports the refusal by throwing from its constructor, whereas the other
    // document types are left without a document.
    EXPECT_THROW(XslDoc{xslMany}, dorvel::common::RuntimeException);
    EXPECT_EQ(nullptr, SimpleInvoiceXmlParser().Parse("<keys" + Attributes(300) + "><ID>1</ID></keys>"));
    // The same keys with 30 attributes are accepted, so the null above is due to their number and
    // not to the content.
    ASSERT_NE(nullptr, SimpleInvoiceXmlParser().Parse("<keys" + Attributes(30) + "><ID>1</ID></keys>"));

    // The configuration: nothing is read, and the load fails.
    auto config = std::make_shared<Config>();
    std::string document = kvtest::TrustCenterText("kolvan.xml");
    // The 8 is the length of <centers, so the attributes land directly behind the element name.
    document.insert(document.find("<centers") + 8, Attributes(300, "x"));
    ConfigXmlParser().Parse(document, config);
    EXPECT_TRUE(config->get_rules().empty());
    // The schema is the unchanged one, which leaves the configuration document as the only reason
    // for the load to fail.
    const std::map<std::string, std::string> files{{"kolvan.xml", document},
                                                   {"kolvan.xsd", kvtest::TrustCenterText("kolvan.xsd")}};
    const auto loader = std::make_shared<FileMapDocumentLoader>(files);
    try {
        ConfigLoader(loader, loader, nullptr).Load(config);
        ADD_FAILURE() << "loaded";
    } catch (const ConfigLoadException& e) {
        // The cause is wrapped in the load exception. The assertion comes first, because the next
        // line dereferences it.
        ASSERT_NE(nullptr, e.Nested());
        EXPECT_EQ("XsdDoc::Validate: doc is not a valid xml document", e.Nested()->Message());
    }

    // A schema that the package's schema includes.
    ClearLog();
    auto cached = std::make_shared<Config>();
    // The loader has to be registered before the schema below is constructed, since its include is
    // resolved while it is compiled.
    RefDocumentLoader::Init(cached);
    RefDocumentLoader::RegisterRefDocLoader(std::make_shared<FileMapDocumentLoader>(
        std::map<std::string, std::string>{{"types.xsd", xsdMany}}));
    XsdDoc including(std::string(R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
        <xs:include schemaLocation="types.xsd"/></xs:schema>)"));
    // The refusal is logged under the name of the included file, not that of the schema that
    // includes it.
    EXPECT_NE(std::string::npos,
              Log().find("[RefDocumentLoader::fileOpen][types.xsd][not parsed: an element with more than 256 attributes]"))
        << Log();
}

TEST_F(XmlBoundsTest, TheParseEndsAtTheFirstFatalError) {
    // Past an attribute without a blank before it, libxml2 would go on to read
    // every later element (reporting each); the parse ends at the first.
    InstallXmlErrorLog();
    kvtest::LogCapture log;
    // Five faulty elements, so a parse that went on would report the error five times and not
    // once.
    const std::string text = "<r>" + Repeat("<a x='1'y='2'/>", 5) + "</r>";
    {
        // Names the document in the messages logged while this object lives. The inner scope ends
        // that before the SAX parse, whose check therefore searches without a file name.
        XmlErrorDocument name("faulty.xml");
        EXPECT_EQ(nullptr, XmlDoc(text).get_doc());
    }
    EXPECT_EQ(1u, Count(log.Text(), "[libxml2][faulty.xml] line 1: attributes construct error")) << log.Text();

    // A SAX reader's parse likewise.
    log.Clear();
    // All callbacks are null, so nothing is built or called back. The magic number marks the
    // handler as a SAX2 one, as libxml2 expects.
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    // A nonzero result tells the caller of the failure, as there is no document to test for null.
    EXPECT_NE(0, ParseBoundedXmlSax(handler, nullptr, text.data(), text.size()));
    EXPECT_EQ(1u, Count(log.Text(), "attributes construct error")) << log.Text();
}
