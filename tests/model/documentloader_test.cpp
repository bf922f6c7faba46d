/*
 * Tests the loaders that fetch documents by name, and the RefDocumentLoader callbacks through
 * which libxml2 opens schemas and stylesheets that other documents refer to. Some tests call the
 * callbacks directly, with Open and ReadAll playing the part of libxml2; others compile documents
 * that refer to one another and check the outcome. The callbacks work on process-wide state: Init
 * names the configuration whose schema cache is consulted first, and the registered loaders are
 * asked after it. What a name resolves to therefore depends on the calls made before it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/DocumentLoader.h"
#include "tests/support/FixtureLoaders.h"

using namespace dorvel::kolvan;
using dorvel::common::FileNotFoundException;
using kvtest::CountingLoader;

namespace {

class DocumentLoaderTest : public kvtest::ModelTest {};

const char* const kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a"/></xs:schema>)";

// Reads everything fileOpen hands out; "<refused>" when the first read fails.
std::string ReadAll(void* context) {
    std::string text;
    // Smaller than the texts read, so one document takes several reads and the context has to keep
    // its position between them.
    char buffer[7];
    for (;;) {
        const int n = RefDocumentLoader::fileRead(context, buffer, sizeof buffer);
        if (n < 0) {
            // A refused context is still a context and has to be closed like one that was read to
            // the end.
            RefDocumentLoader::fileClose(context);
            return "<refused>";
        }
        if (n == 0) break;
        // The buffer has no terminating zero and the last read may fill only part of it, so the
        // count decides.
        text.append(buffer, n);
    }
    RefDocumentLoader::fileClose(context);
    return text;
}

// Tells three answers apart. A null context means the callback declines and libxml2 may try its
// own handlers; a context whose first read fails stops it from looking elsewhere; otherwise the
// text comes back.
std::string Open(const char* uri) {
    void* context = RefDocumentLoader::fileOpen(uri);
    return context ? ReadAll(context) : "<null>";
}

// Namespaces a and b import each other.
const char* const kSchemaA = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:a" xmlns:a="urn:a" xmlns:b="urn:b" elementFormDefault="qualified">
  <xs:import namespace="urn:b" schemaLocation="b.xsd"/>
  <xs:element name="root"><xs:complexType><xs:sequence>
    <xs:element ref="b:item" maxOccurs="unbounded"/></xs:sequence></xs:complexType></xs:element>
  <xs:simpleType name="code"><xs:restriction base="xs:int"/></xs:simpleType>
</xs:schema>)";
// The attribute's type a:code is declared in the other schema, so the import back to a.xsd is
// needed and the cycle cannot be cut short by ignoring it.
const char* const kSchemaB = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:b" xmlns:a="urn:a" elementFormDefault="qualified">
  <xs:import namespace="urn:a" schemaLocation="a.xsd"/>
  <xs:element name="item"><xs:complexType><xs:attribute name="code" type="a:code"/></xs:complexType></xs:element>
</xs:schema>)";

const char* const kCommon = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="hello"><hello/></xsl:template></xsl:stylesheet>)";
// The result has the given name as its root around the output of the shared template: "one" gives
// <one><hello/></one>. This works only if common.xsl was really included.
std::string Including(const std::string& name) {
    return R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
      <xsl:include href="common.xsl"/>
      <xsl:template match="/"><)" + name + R"(><xsl:call-template name="hello"/></)" + name +
           R"(></xsl:template></xsl:stylesheet>)";
}

// The rule only names its documents; ReloadDocumentCache later fills the configuration's cache
// from these names.
RulePtr RuleNaming(const std::vector<std::string>& schemas, const std::vector<std::string>& stylesheets) {
    auto rule = std::make_shared<Rule>();
    rule->set_version("r");
    for (const auto& name : schemas) rule->AddValidator(std::make_shared<Validator>(name, nullptr));
    for (const auto& name : stylesheets) rule->AddTransformer(std::make_shared<Transformer>(name, nullptr));
    return rule;
}

}  // namespace

TEST_F(DocumentLoaderTest, FileLoaderReadsBelowItsFolder) {
    kvtest::TempDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    // The length is given because of the zero byte after "binary": without it the string would end
    // after 6 of its 15 characters, and a loader that cuts at a zero would go unnoticed.
    const std::string content("binary\0content\n", 15);
    kvtest::WriteFile(dir.file("sub/doc.xml"), content);
    kvtest::WriteFile(dir.file("empty.xml"), "");

    EXPECT_EQ(content, FileDocumentLoader(dir.path()).LoadDocument("sub/doc.xml"));
    EXPECT_EQ(content, FileDocumentLoader(dir.path() + "/").LoadDocument("sub/doc.xml"));
    EXPECT_EQ(content, FileDocumentLoader(dir.file("sub")).LoadDocument("doc.xml"));
    // Without a folder the name is used as it stands, here an absolute path.
    EXPECT_EQ(content, FileDocumentLoader().LoadDocument(dir.file("sub/doc.xml")));
    // An empty file is a successful load, not a missing document.
    EXPECT_EQ("", FileDocumentLoader(dir.path()).LoadDocument("empty.xml"));
    EXPECT_NE(std::string::npos, Log().find("FileDocumentLoader::LoadDocument: successful loaded " +
                                            dir.file("empty.xml")));

    // "sub" exists but is a folder; it must fail in the same way as a name that does not exist.
    for (const char* missing : {"nothing.xml", "sub"}) {
        try {
            FileDocumentLoader(dir.path()).LoadDocument(missing);
            ADD_FAILURE() << missing;
        } catch (const FileNotFoundException& e) {
            EXPECT_EQ("FileDocumentLoader::LoadDocument: unable to read: " + dir.file(missing),
                      e.Message());
            EXPECT_EQ(0, e.Code());
        }
    }
}

TEST_F(DocumentLoaderTest, MapLoaderAnswersEmptyForMissingNames) {
    std::map<std::string, std::string> documents{{"a.xsd", "A"}, {"b.xsl", "B"}};
    FileMapDocumentLoader loader(documents);
    // The loader works on its own copy of the map, so this change must not show.
    documents["a.xsd"] = "changed";
    EXPECT_EQ("A", loader.LoadDocument("a.xsd"));
    // Unlike the file loader, this one does not throw for an unknown name. Its callers have to
    // take an empty text as not found.
    EXPECT_EQ("", loader.LoadDocument("c.xsd"));
    EXPECT_NE(std::string::npos, Log().find("[FileMapDocumentLoader::FileMapDocumentLoader][map size: 2]"));
}

TEST_F(DocumentLoaderTest, FileMatchLooksForSchemaAndStylesheetExtensions) {
    // The extension may stand anywhere in the name, which is why "a.xslt" and "x.xsd/b.txt" match,
    // but it must be wholly in lower or upper case: "a.Xsd" does not.
    const std::pair<const char*, int> cases[] = {
        {"a.xsd", 1},      {"A.XSD", 1},       {"t.xsl", 1},   {"T.XSL", 1},
        {"x.xsd/b.txt", 1}, {"x.xsd.bak", 1}, {"a.xslt", 1}, {"a.Xsd", 0},
        {"a.xml", 0},      {"", 0},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(expected, RefDocumentLoader::fileMatch(uri)) << uri;
    EXPECT_EQ(0, RefDocumentLoader::fileMatch(nullptr));
    EXPECT_EQ(-1, RefDocumentLoader::fileRead(nullptr, nullptr, 1));
    EXPECT_EQ(0, RefDocumentLoader::fileClose(nullptr));
}

TEST_F(DocumentLoaderTest, FileOpenPrefersTheCacheThenTheLoaders) {
    // No configuration yet: a name relative to nothing fails, a file named by
    // its absolute path is left to libxml2.
    EXPECT_EQ("<refused>", Open("a.xsd"));
    // An absolute path gives a null context rather than a refusal, even before any configuration
    // is set.
    EXPECT_EQ("<null>", Open("/nowhere/a.xsd"));
    auto config = std::make_shared<Config>();
    auto other = std::make_shared<Config>();
    RefDocumentLoader::Init(other);
    RefDocumentLoader::Init(config);  // the later configuration counts
    // Neither loader knows this name, so its text can only come from the cached document.
    config->get_xsd_cache()["cached.xsd"] = std::make_shared<XsdDoc>(std::string(kSchema));
    // The subscript alone creates the entry, with a null document.
    config->get_xsd_cache()["listed.xsd"];  // listed, not loaded yet
    auto loader = std::make_shared<CountingLoader>(std::map<std::string, std::string>{
        {"listed.xsd", kSchema}, {"t.xsl", "stylesheet text"}});
    // Registered first and empty, so it answers each name with an empty text; the search must go
    // on to the next loader.
    RefDocumentLoader::RegisterRefDocLoader(std::make_shared<FileMapDocumentLoader>(
        std::map<std::string, std::string>{}));
    RefDocumentLoader::RegisterRefDocLoader(loader);

    EXPECT_EQ(kSchema, Open("cached.xsd"));
    EXPECT_EQ(0, loader->requests["cached.xsd"]);

    // Opening a listed schema fetches it through the loader and stores the parsed document in the
    // cache. The second opening is served from there, so the request count stays at 1.
    EXPECT_EQ(kSchema, Open("listed.xsd"));
    EXPECT_EQ(1, loader->requests["listed.xsd"]);
    ASSERT_NE(nullptr, config->GetXsdFromCache("listed.xsd"));
    EXPECT_NE(nullptr, config->GetXsdFromCache("listed.xsd")->get_doc());
    EXPECT_EQ(kSchema, Open("listed.xsd"));
    EXPECT_EQ(1, loader->requests["listed.xsd"]);

    // A stylesheet include is served as text each time and never cached.
    EXPECT_EQ("stylesheet text", Open("t.xsl"));
    EXPECT_EQ("stylesheet text", Open("t.xsl"));
    EXPECT_EQ(2, loader->requests["t.xsl"]);
    EXPECT_EQ(0u, config->get_xsd_cache().count("t.xsl"));

    // Not resolved: refused, never read from the working folder nor fetched.
    const struct {
        const char* uri;
        const char* expected;
    } unresolved[] = {
        {"missing.xsd", "<refused>"},
        {"sub/missing.xsl", "<refused>"},
        {"http://127.0.0.1:9/missing.xsd", "<refused>"},
        {"/abs/missing.xsd", "<null>"},
        {"file:///abs/missing.xsd", "<null>"},
    };
    for (const auto& row : unresolved) {
        // Emptied for each row, so the messages found below belong to this name alone.
        ClearLog();
        EXPECT_EQ(row.expected, Open(row.uri)) << row.uri;
        EXPECT_NE(std::string::npos, Log().find(std::string("file not found: ") + row.uri + "\n")) << Log();
        if (std::string(row.expected) == "<refused>") {
            EXPECT_NE(std::string::npos, Log().find(std::string("[") + row.uri + "][not resolved")) << Log();
        }
    }

    // Stylesheets are not cached, so without loaders nothing can supply this one.
    RefDocumentLoader::CleanRegisterRefDocLoaders();
    EXPECT_EQ("<refused>", Open("t.xsl"));
    // Init does not keep the configuration alive; once its owner lets go, the cached schema is out
    // of reach too.
    config.reset();
    EXPECT_EQ("<refused>", Open("cached.xsd"));  // the configuration is gone
}

TEST_F(DocumentLoaderTest, MutuallyImportingSchemasCompile) {
    auto config = std::make_shared<Config>();
    config->AddRule(RuleNaming({"a.xsd"}, {}));
    RefDocumentLoader::Init(config);
    auto loader = std::make_shared<CountingLoader>(
        std::map<std::string, std::string>{{"a.xsd", kSchemaA}, {"b.xsd", kSchemaB}});
    // The rule names only a.xsd, and b.xsd gets into the cache through the import. No separate
    // RegisterRefDocLoader call is made, since the loaders are handed over here.
    config->ReloadDocumentCache(loader, loader);
    auto schema = config->GetXsdFromCache("a.xsd");
    ASSERT_NE(nullptr, schema);
    ASSERT_NE(nullptr, schema->get_doc());
    EXPECT_NE(nullptr, config->GetXsdFromCache("b.xsd"));
    EXPECT_TRUE(schema->Validate(std::make_shared<XmlDoc>(std::string(
        R"(<a:root xmlns:a="urn:a" xmlns:b="urn:b"><b:item code="1"/></a:root>)"))));
    // "x" is not an integer, so the rejection proves that b.xsd really uses the type declared in
    // a.xsd.
    EXPECT_FALSE(schema->Validate(std::make_shared<XmlDoc>(std::string(
        R"(<a:root xmlns:a="urn:a" xmlns:b="urn:b"><b:item code="x"/></a:root>)"))));
}

TEST_F(DocumentLoaderTest, StylesheetsCanShareAnInclude) {
    auto config = std::make_shared<Config>();
    config->AddRule(RuleNaming({"s.xsd"}, {"one.xsl", "two.xsl"}));
    RefDocumentLoader::Init(config);
    auto documents = std::make_shared<FileMapDocumentLoader>(std::map<std::string, std::string>{
        {"s.xsd", kSchema}, {"common.xsl", kCommon}, {"one.xsl", Including("one")},
        {"two.xsl", Including("two")}});
    config->ReloadDocumentCache(documents, documents);
    auto doc = std::make_shared<XmlDoc>(std::string("<a/>"));
    for (const char* name : {"one", "two"}) {
        auto stylesheet = config->GetXslFromCache(std::string(name) + ".xsl");
        ASSERT_NE(nullptr, stylesheet);
        auto result = stylesheet->Transform(doc);
        ASSERT_NE(nullptr, result);
        EXPECT_NE(std::string::npos, result->ToString().find(std::string("<") + name + "><hello/>"));
    }
    // And a later stylesheet still gets the include's text.
    XslDoc third(Including("three"));
    // Compiled outside the configuration's cache, so its include goes through the callbacks once
    // more after the reload.
    EXPECT_NE(nullptr, third.get_doc());
}

TEST_F(DocumentLoaderTest, IncludedStylesheetsGetNoEntitySubstitution) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.file("secret.txt"), "SECRET-CONTENT");
    auto config = std::make_shared<Config>();
    RefDocumentLoader::Init(config);
    // The included stylesheet declares an external entity that points at the file and uses it
    // inside the shared template. Had it been expanded, the file's content would stand in the
    // <hello> element.
    const std::string include = "<!DOCTYPE xsl:stylesheet [<!ENTITY ex SYSTEM \"file://" +
                                dir.file("secret.txt") + "\">]>" +
                                R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
      <xsl:template name="hello"><hello>&ex;</hello></xsl:template></xsl:stylesheet>)";
    RefDocumentLoader::RegisterRefDocLoader(std::make_shared<FileMapDocumentLoader>(
        std::map<std::string, std::string>{{"common.xsl", include}}));
    XslDoc stylesheet(Including("out"));
    auto result = stylesheet.Transform(std::make_shared<XmlDoc>(std::string("<a/>")));
    // A null result is accepted as well; the one demand is that the file's content does not reach
    // the output.
    if (result) {
        EXPECT_EQ(std::string::npos, result->ToString().find("SECRET-CONTENT"));
    }
}
