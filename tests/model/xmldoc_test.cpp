/*
 * Pins down how XmlDoc, XsdDoc and XslDoc parse, serialise, validate, transform and fail, using
 * small documents kept as string literals. Doc wraps a text for the calls that take a shared
 * document, ExpectRuntime turns an expected exception into its message, and Text reduces a
 * transformation result to its text. Most tests are independent of each other, but the loaders
 * behind includes and imports are global to the process, so the test on cycles registers its own
 * for each row and resets them afterwards. Several tests serialise a source document before and
 * after a call to show that validation and transformation leave it as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>
#include <stdexcept>

#include <libxml/tree.h>

#include "foundation/Exception.h"
#include "model/XmlDoc.h"
#include "model/Config.h"
#include "model/DocumentLoader.h"
#include "tests/support/ModelSupport.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;
using dorvel::common::RuntimeException;
using kvtest::CollectErrors;
using kvtest::ErrorContext;

namespace {

class XmlDocTest : public kvtest::ModelTest {};

// A small schema: a list of items with a numeric code attribute, and a nested
// "item" below an "item" for the sub-node cases.
const char* const kSchema = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:t" xmlns:t="urn:t"
           elementFormDefault="qualified">
  <xs:element name="list">
    <xs:complexType><xs:sequence>
      <xs:element ref="t:item" maxOccurs="unbounded"/>
    </xs:sequence></xs:complexType>
  </xs:element>
  <xs:element name="item">
    <xs:complexType><xs:sequence>
      <xs:element ref="t:item" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
    <xs:attribute name="code" type="xs:int" use="required"/></xs:complexType>
  </xs:element>
</xs:schema>)";

// Never returns null itself: for text that does not parse, the pointer leads to an XmlDoc whose
// get_doc() is null. Tests use this to pass in an invalid document.
XmlDocPtr Doc(const std::string& text) { return std::make_shared<XmlDoc>(text); }

// Hands back the message so that the caller can compare it exactly. If nothing is thrown, the
// failure is recorded and the empty string makes the caller's comparison fail as well.
std::string ExpectRuntime(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(0, e.Code());
        return e.Message();
    }
    ADD_FAILURE() << "no RuntimeException";
    return "";
}

// Echoes its parameters; the defaults show when a parameter is not given.
const char* const kEcho = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:param name="a" select="'default-a'"/>
  <xsl:param name="b" select="'default-b'"/>
  <xsl:template match="/">[<xsl:value-of select="$a"/>][<xsl:value-of select="$b"/>]</xsl:template>
</xsl:stylesheet>)";

std::string Text(const XmlDocPtr& result) {
    // Text output leaves a document whose only content is a text node.
    if (!result || !result->get_doc()) return "<none>";
    // The cast works because libxml2 gives documents and nodes the same leading fields. The
    // returned string is a copy that belongs to the caller, so it is moved into a std::string
    // before xmlFree.
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(result->get_doc()));
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

}  // namespace

TEST_F(XmlDocTest, ParsesOrHoldsNothing) {
    EXPECT_NE(nullptr, XmlDoc("<a><b/></a>").get_doc());
    auto broken = Doc("<a><b></a>");
    EXPECT_EQ(nullptr, broken->get_doc());
    // The braces matter: with round brackets, XsdDoc schema(std::string(kSchema)) would declare a
    // function with a parameter named kSchema.
    XsdDoc schema{std::string(kSchema)};
    EXPECT_EQ("XsdDoc::Validate: doc is not a valid xml document",
              ExpectRuntime([&] { schema.Validate(broken); }));
    // A null pointer is refused with the same message as a document that did not parse.
    EXPECT_EQ("XsdDoc::Validate: doc is not a valid xml document",
              ExpectRuntime([&] { schema.Validate(XmlDocPtr()); }));
    // Serialising an XmlDoc that holds nothing is a std::logic_error, not one of the runtime
    // failures that ExpectRuntime expects.
    EXPECT_THROW(XmlDoc().ToString(), std::logic_error);
}

TEST_F(XmlDocTest, ToStringKeepsDeclaredEncodingElseUtf8) {
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>Z\xFCrich</a>\n";
    // Without an argument the declared encoding decides, so the umlaut stays the single byte FC.
    const std::string iso = XmlDoc(latin1).ToString();
    EXPECT_NE(std::string::npos, iso.find("encoding=\"ISO-8859-1\""));
    EXPECT_NE(std::string::npos, iso.find("Z\xFCrich"));

    // Without a declared encoding the text is UTF-8 (libxml2 writes characters
    // beyond ASCII as references) and reads back to the same document.
    const std::string utf8 = XmlDoc("<a>Z\xC3\xBCrich</a>").ToString();
    EXPECT_EQ(0u, utf8.find("<?xml version=\"1.0\"?>"));
    EXPECT_NE(std::string::npos, XmlDoc(utf8).ToString("UTF-8").find("<a>Z\xC3\xBCrich</a>"));

    // A given encoding overrides the declared one: the same character now takes the two bytes C3
    // BC.
    EXPECT_NE(std::string::npos, XmlDoc(latin1).ToString("UTF-8").find("Z\xC3\xBCrich"));
}

TEST_F(XmlDocTest, ToStringKeepsTheWholeSerialisation) {
    // UTF-16 text is full of NUL bytes; none of it may be cut off.
    XmlDoc doc("<a>text</a>");
    const std::string utf16 = doc.ToString("UTF-16");
    // In UTF-16 each ASCII character has a zero byte, so strlen stops within the first few bytes.
    // A result built from a C string would be no longer than that and fail here.
    EXPECT_GT(utf16.size(), std::strlen(utf16.c_str()) + 10);
    XmlDoc again(utf16);
    ASSERT_NE(nullptr, again.get_doc());
    EXPECT_NE(std::string::npos, again.ToString("UTF-8").find("<a>text</a>"));
}

TEST_F(XmlDocTest, EntitiesAreNeitherSubstitutedNorLoaded) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.file("secret.txt"), "SECRET-CONTENT");
    // One entity is internal, the other points to a real file with known content. Both must come
    // out again as references, and the file's text must not appear.
    const std::string text = "<!DOCTYPE r [<!ENTITY in \"inner-text\"><!ENTITY ex SYSTEM \"file://" +
                             dir.file("secret.txt") + "\">]><r>&in;&ex;</r>";
    XmlDoc doc(text);
    ASSERT_NE(nullptr, doc.get_doc());
    const std::string out = doc.ToString();
    EXPECT_NE(std::string::npos, out.find("<r>&in;&ex;</r>")) << out;
    EXPECT_EQ(std::string::npos, out.find("SECRET-CONTENT"));
}

TEST_F(XmlDocTest, SchemaCompilationAndSource) {
    // Well-formed text that is no schema does not throw from the constructor; it leaves an object
    // without schema and source, which can still be loaded later.
    XsdDoc schema{std::string("<not-a-schema/>")};
    EXPECT_EQ(nullptr, schema.get_doc());
    EXPECT_EQ("", schema.ToString());
    schema.LoadFromMemory(kSchema);
    EXPECT_NE(nullptr, schema.get_doc());
    EXPECT_EQ(kSchema, schema.ToString());
    // A failed compilation drops the schema but leaves the source as it was.
    schema.LoadFromMemory("<a>");
    EXPECT_EQ(nullptr, schema.get_doc());
    EXPECT_EQ(kSchema, schema.ToString());

    // Empty text is treated differently from a faulty schema: no parser context can be made for
    // it, and the constructor throws.
    EXPECT_EQ("XsdDoc::LoadFromMemory: unable to create schema parser context",
              ExpectRuntime([] { XsdDoc empty{std::string()}; }));
    EXPECT_EQ("XsdDoc::Validate: no schem available",
              ExpectRuntime([] { XsdDoc().Validate(Doc("<a/>")); }));

    // From an already parsed document, which stays the caller's.
    XmlDoc parsed(kSchema);
    XsdDoc fromDoc(parsed.get_doc());
    EXPECT_NE(nullptr, fromDoc.get_doc());
    // Built from a tree and not from text, so there is no source to return.
    EXPECT_EQ("", fromDoc.ToString());
}

TEST_F(XmlDocTest, ValidationCallsTheCallbackOncePerError) {
    XsdDoc schema{std::string(kSchema)};
    std::vector<std::string> errors;
    EXPECT_TRUE(schema.Validate(Doc(R"(<list xmlns="urn:t"><item code="1"/></list>)"),
                                CollectErrors, ErrorContext(errors)));
    EXPECT_TRUE(errors.empty());
    // "x" and "y" are no xs:int and give one error each, while the item with code 2 gives none.
    // The vector was still empty after the first call, so the count of two belongs to this call
    // alone.
    EXPECT_FALSE(schema.Validate(
        Doc(R"(<list xmlns="urn:t"><item code="x"/><item code="2"/><item code="y"/></list>)"),
        CollectErrors, ErrorContext(errors)));
    EXPECT_EQ(2u, errors.size());
}

TEST_F(XmlDocTest, SubNodeValidation) {
    XsdDoc schema{std::string(kSchema)};
    // The namespace is declared on the root only, which the sub-node validation
    // replaces; the outer "item" comes first in document order.
    const std::string text =
        R"(<t:wrapper xmlns:t="urn:t"><t:other/><t:item code="1"><t:item code="bad"/></t:item>)"
        R"(<t:item code="2"/></t:wrapper>)";
    auto doc = Doc(text);
    const std::string before = doc->ToString();
    std::vector<std::string> errors;
    // The search goes by local name and takes the first "item", the one with code 1. Its nested
    // item has the code "bad", which makes one error. The later item with code 2 would have
    // passed, so the result also shows which node was chosen.
    EXPECT_FALSE(schema.Validate(doc, "item", CollectErrors, ErrorContext(errors)));
    EXPECT_EQ(1u, errors.size());
    EXPECT_TRUE(schema.Validate(Doc(R"(<x xmlns="urn:t"><item code="3"><item code="4"/></item></x>)"),
                                "item"));
    // The root itself may be the node.
    EXPECT_TRUE(schema.Validate(Doc(R"(<list xmlns="urn:t"><item code="1"/></list>)"), "list"));
    EXPECT_EQ("XsdDoc::Validate: no subnote found",
              ExpectRuntime([&] { schema.Validate(doc, "missing"); }));
    // Neither the failed validation nor the search for a missing node may leave a trace in the
    // caller's document, although the sub-node is validated as if it were a root.
    EXPECT_EQ(before, doc->ToString());
}

TEST_F(XmlDocTest, SearchNodeIsPreOrder) {
    // The ids tell the orders apart: pre-order meets 1 first, post-order would give 2, and a
    // search level by level would give 3.
    XmlDoc doc("<r><a><b id='1'><b id='2'/></b></a><b id='3'/></r>");
    xmlNodePtr found = XsdDoc::searchNode(xmlDocGetRootElement(doc.get_doc()),
                                          reinterpret_cast<const xmlChar*>("b"));
    ASSERT_NE(nullptr, found);
    // xmlGetProp returns a copy of the attribute's value, which the caller has to free.
    xmlChar* id = xmlGetProp(found, reinterpret_cast<const xmlChar*>("id"));
    EXPECT_STREQ("1", reinterpret_cast<const char*>(id));
    xmlFree(id);
    EXPECT_EQ(nullptr, XsdDoc::searchNode(xmlDocGetRootElement(doc.get_doc()),
                                          reinterpret_cast<const xmlChar*>("c")));
}

TEST_F(XmlDocTest, StylesheetCompilationFailures) {
    // Compilation can fail at two stages with different messages: this text is not even XML, while
    // the next two parse but are refused as stylesheets, one for its root element, the other for
    // the broken XPath "((".
    EXPECT_EQ("XslDoc::LoadFromMemeory: unable to parse xsl from memory",
              ExpectRuntime([] { XslDoc bad{std::string("<xsl:stylesheet")}; }));
    // Well-formed but no stylesheet: its document must not leak (checked under ASan).
    EXPECT_EQ("XslDoc::LoadFromDoc: unable to parse xsl from doc",
              ExpectRuntime([] { XslDoc bad{std::string("<a/>")}; }));
    EXPECT_EQ("XslDoc::LoadFromDoc: unable to parse xsl from doc",
              ExpectRuntime([] {
                  XslDoc bad{std::string(R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
                      <xsl:template match="/"><xsl:value-of select="(("/></xsl:template></xsl:stylesheet>)")};
              }));
    EXPECT_EQ("XslDoc::Transform: unable to transform because xsl is not valid",
              ExpectRuntime([] { XslDoc().Transform(Doc("<a/>")); }));
    // The stylesheet is good here, so the complaint can only concern the document, which does not
    // parse.
    XslDoc echo{std::string(kEcho)};
    EXPECT_EQ("XslDoc::Transform: unable to transform because doc is not valid",
              ExpectRuntime([&] { echo.Transform(Doc("<a")); }));
}

namespace {

// A stylesheet whose one template names it, with includes and imports.
std::string Sheet(const std::string& name, const std::vector<std::string>& includes,
                  const std::vector<std::string>& imports) {
    std::string text = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)";
    // Imports are written before includes because XSLT demands that xsl:import come ahead of all
    // other children of the stylesheet.
    for (const auto& i : imports) text += "<xsl:import href=\"" + i + "\"/>";
    for (const auto& i : includes) text += "<xsl:include href=\"" + i + "\"/>";
    return text + "<xsl:template name=\"" + name + "\"/></xsl:stylesheet>";
}

}  // namespace

TEST_F(XmlDocTest, StylesheetCyclesAndDeepNestingAreRefused) {
    std::map<std::string, std::string> deep;
    // Makes a chain in which d0 includes d1 and so on up to d79, which includes d80. The last
    // sheet, added below, includes nothing, so the chain fails by its depth and not by a missing
    // document.
    for (int i = 0; i < 80; ++i)
        deep["d" + std::to_string(i) + ".xsl"] =
            Sheet("d" + std::to_string(i), {"d" + std::to_string(i + 1) + ".xsl"}, {});
    deep["d80.xsl"] = Sheet("d80", {}, {});
    // The top sheet is given as text and has no file name, so each cycle closes through the copy
    // of "t.xsl" among the others. In the diamond, d.xsl is reached through both b.xsl and c.xsl.
    // That is a repetition but no cycle, and it must compile.
    const struct {
        const char* name;
        std::string top;
        std::map<std::string, std::string> others;
        const char* refusal;  // nullptr: it compiles
    } rows[] = {
        {"include then import back", Sheet("t", {"u.xsl"}, {}), {{"u.xsl", Sheet("u", {}, {"t.xsl"})}, {"t.xsl", Sheet("t", {"u.xsl"}, {})}},
         "include or import cycle"},
        {"import then include back", Sheet("t", {}, {"u.xsl"}), {{"u.xsl", Sheet("u", {"t.xsl"}, {})}, {"t.xsl", Sheet("t", {}, {"u.xsl"})}},
         "include or import cycle"},
        // libxslt sees this one itself.
        {"includes itself", Sheet("t", {"t.xsl"}, {}), {{"t.xsl", Sheet("t", {"t.xsl"}, {})}}, "recursion"},
        {"80 levels of includes", Sheet("top", {"d0.xsl"}, {}), deep, "nested too deep"},
        {"a diamond of imports", Sheet("t", {}, {"b.xsl", "c.xsl"}),
         {{"b.xsl", Sheet("b", {}, {"d.xsl"})}, {"c.xsl", Sheet("c", {}, {"d.xsl"})}, {"d.xsl", Sheet("d", {}, {})}},
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto config = std::make_shared<Config>();
        RefDocumentLoader::Init(config);
        // Loaders are removed before the row's own is registered, so a name can be resolved only
        // from this row's documents.
        RefDocumentLoader::CleanRegisterRefDocLoaders();
        RefDocumentLoader::RegisterRefDocLoader(std::make_shared<FileMapDocumentLoader>(row.others));
        // Cleared for each row, otherwise the refusal reported for an earlier row could satisfy
        // the search below.
        ClearLog();
        kvtest::XsltErrorCapture quiet;
        if (row.refusal) {
            EXPECT_EQ("XslDoc::LoadFromDoc: unable to parse xsl from doc",
                      ExpectRuntime([&] { XslDoc sheet{row.top}; }));
            // The exception has the same message for each refusal. The reason is in our log or in
            // libxslt's own error output, depending on who notices, so both are searched.
            const std::string reports = Log() + quiet.Text();
            EXPECT_NE(std::string::npos, reports.find(row.refusal)) << reports;
        } else {
            XslDoc sheet{row.top};
            EXPECT_NE(nullptr, sheet.get_doc());
        }
        RefDocumentLoader::Reset();
    }
}

TEST_F(XmlDocTest, ParametersArriveAsLiteralStrings) {
    XslDoc echo{std::string(kEcho)};
    auto doc = Doc("<a/>");
    const std::string source = doc->ToString();
    EXPECT_EQ("[default-a][default-b]", Text(echo.Transform(doc)));

    // Each value would change if it were evaluated as XPath: "1 + 1" would become 2 and "$b" would
    // become "second". The value with both kinds of quotes fits into no single XPath literal, and
    // the empty one must give "[]" and not the default.
    const char* const values[] = {
        "it's",          "say \"hi\"",       "both ' and \"", "concat('x','y')",
        "1 + 1",         "$b",               "",              "Z\xC3\xBCrich",
    };
    for (const char* value : values) {
        ParamMap params{{"b", QuotedStr("second")}, {"a", QuotedStr(value)}};
        EXPECT_EQ(std::string("[") + value + "][second]", Text(echo.Transform(doc, params)))
            << value;
    }
    // The document has been through nine runs by now, one with defaults and eight with values, and
    // must still read the same.
    EXPECT_EQ(source, doc->ToString());
}

TEST_F(XmlDocTest, TerminatingStylesheetGivesNoResultAndTheNextRunWorks) {
    XslDoc stylesheet{std::string(R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
      <xsl:output method="text"/>
      <xsl:template match="/">
        <xsl:if test="/stop"><xsl:message terminate="yes">stopped</xsl:message></xsl:if>
        <xsl:text>done</xsl:text>
      </xsl:template></xsl:stylesheet>)")};
    // A stylesheet that ends itself with xsl:message is reported by a null result and not by an
    // exception. The next call uses the same object, so nothing of the stop may remain in it.
    EXPECT_EQ(nullptr, stylesheet.Transform(Doc("<stop/>")));
    EXPECT_EQ("done", Text(stylesheet.Transform(Doc("<go/>"))));
}

TEST_F(XmlDocTest, TransformationsCannotWriteFiles) {
    kvtest::TempDir dir;
    const std::string target = dir.file("written.txt");
    // The raw string is interrupted to put the target path into the href. The template also writes
    // an ordinary element, so the null result below shows that a refused write discards the whole
    // transformation and not just the extra file.
    XslDoc stylesheet{std::string(R"(<xsl:stylesheet version="1.1" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
      <xsl:template match="/"><xsl:document href=")") + target +
                      R"(" method="text">data</xsl:document><r/></xsl:template></xsl:stylesheet>)"};
    EXPECT_EQ(nullptr, stylesheet.Transform(Doc("<a/>")));
    EXPECT_FALSE(kvtest::FileExists(target));
}
