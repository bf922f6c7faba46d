#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/Exception.h"
#include "model/ConfigLoader.h"
#include "tests/support/FixtureLoaders.h"

using namespace dorvel::kolvan;
using dorvel::common::Exception;
using dorvel::common::FileNotFoundException;
using kvtest::CountingLoader;

namespace {

class ConfigLoaderTest : public kvtest::ModelTest {};

DocumentLoaderPtr Folder() { return std::make_shared<FileDocumentLoader>(kvtest::TrustCenter("")); }

// What the load throws; fails the test when it returns.
ConfigLoadException LoadFailure(ConfigLoader& loader, const ConfigPtr& config) {
    // The exception is returned by value, so callers can examine its nested cause after the
    // handler has ended.
    try {
        loader.Load(config);
    } catch (const ConfigLoadException& e) {
        EXPECT_EQ("Kolvan Tamber config load exception: Unable to load a complete config",
                  e.DisplayText());
        EXPECT_EQ(0, e.Code());
        return e;
    }
    ADD_FAILURE() << "no ConfigLoadException";
    // Reached only when nothing was thrown. The failure is already recorded; the function merely
    // needs a value to return, and it carries no nested exception.
    return ConfigLoadException(0);
}

class ThrowingLoader : public AbstractDocumentLoader {
public:
    // std::runtime_error does not derive from the library's Exception, so the loader can report
    // the failure but has nothing of its own family to nest.
    std::string LoadDocument(const std::string&) override { throw std::runtime_error("outside the family"); }
};

}  // namespace

TEST_F(ConfigLoaderTest, WithoutStylesheetLoaderOnlyParsesAndValidates) {
    auto config = std::make_shared<Config>();
    // A null stylesheet loader is allowed and skips the document stage. The rules then have names
    // but no documents, which is why Good is false below although the load succeeds.
    ConfigLoader loader(Folder(), Folder(), nullptr);
    loader.Load(config);
    EXPECT_EQ(kvtest::TrustCenterText("kolvan.xml"), loader.get_config_xml());
    EXPECT_EQ(kvtest::TrustCenterText("kolvan.xsd"), loader.get_config_xsd());
    EXPECT_EQ(2u, config->get_rules().size());
    EXPECT_EQ(2u, config->get_center_list().size());
    EXPECT_TRUE(config->get_xsd_cache().empty());
    EXPECT_TRUE(config->get_xsl_cache().empty());
    EXPECT_EQ(nullptr, config->get_rules()[0]->get_validators()[0]->get_document());
    EXPECT_FALSE(config->Good());
    for (const char* line : {"ConfigLoader::Load: load config", "ConfigLoader::Load: parse config",
                             "ConfigLoader::Load: load config schema",
                             "ConfigLoader::Load: validate config", "ConfigLoader::Load: config validates"})
        EXPECT_NE(std::string::npos, Log().find(line)) << line;

    // A second load appends.
    loader.Load(config);
    // Load does not call Reset: the two rules of the fixture are added to the two already there. A
    // caller who wants to replace a configuration must reset it first.
    EXPECT_EQ(4u, config->get_rules().size());
}

TEST_F(ConfigLoaderTest, WithBothLoadersTheDocumentsAreLoaded) {
    auto documents = kvtest::TrustCenterDocuments();
    // The schema loader also supplies the schema of the configuration itself, which is therefore
    // added to the documents of the rules.
    documents["kolvan.xsd"] = kvtest::TrustCenterText("kolvan.xsd");
    auto schemas = std::make_shared<CountingLoader>(documents);
    // A second loader with the same content keeps its own counts, so a request sent to the wrong
    // one shows up instead of being served unnoticed.
    auto stylesheets = std::make_shared<CountingLoader>(documents);
    auto config = std::make_shared<Config>();
    ConfigLoader(Folder(), schemas, stylesheets).Load(config);
    EXPECT_TRUE(config->Good()) << Log();
    EXPECT_EQ(1, schemas->requests["invoice_v4.xsd"]);
    // Once through the reference resolution, once more because the entry it
    // made sorts after the schema that included it.
    EXPECT_EQ(2, schemas->requests["invoice_v4_types.xsd"]);
    EXPECT_EQ(0, schemas->requests["tc-stamp.xsl"]);
    EXPECT_EQ(1, stylesheets->requests["tc-stamp.xsl"]);
    EXPECT_EQ(0, stylesheets->requests["invoice_v4.xsd"]);
}

TEST_F(ConfigLoaderTest, InvalidDocumentFailsButStaysParsed) {
    kvtest::TempDir dir;
    std::string text = kvtest::TrustCenterText("kolvan.xml");
    // Replaces the 8 characters TCid="2". The parser accepts "x" as an id, but the schema does
    // not, so the failure comes from validation, after the rules and centres have been stored.
    text.replace(text.find("TCid=\"2\""), 8, "TCid=\"x\"");
    kvtest::WriteFile(dir.file("kolvan.xml"), text);
    auto config = std::make_shared<Config>();
    ConfigLoader loader(std::make_shared<FileDocumentLoader>(dir.path()), Folder(), Folder());
    auto e = LoadFailure(loader, config);
    ASSERT_NE(nullptr, e.Nested());
    EXPECT_EQ("ConfigLoader::Load: config.xml ist not valid", e.Nested()->Message());
    EXPECT_EQ(2u, config->get_rules().size());
    EXPECT_EQ(2u, config->get_center_list().size());
    EXPECT_EQ(text, loader.get_config_xml());
    // The rules' documents are not touched once validation has failed.
    EXPECT_TRUE(config->get_xsd_cache().empty());
}

TEST_F(ConfigLoaderTest, FailuresArriveAsConfigLoadException) {
    kvtest::TempDir empty;
    kvtest::TempDir broken;
    kvtest::WriteFile(broken.file("kolvan.xsd"), "<not-a-schema/>");
    // Cut off after two start tags, so it is not well-formed. The folder holds a bad schema as
    // well, but each case takes only one of the two files from it and the other from the fixture.
    kvtest::WriteFile(broken.file("kolvan.xml"), "<config><rules>");
    const auto folder = [](const kvtest::TempDir& d) { return std::make_shared<FileDocumentLoader>(d.path()); };

    struct Case {
        const char* what;
        DocumentLoaderPtr document, schema;
        std::string nested;  // empty: no nested exception
    };
    const Case cases[] = {
        {"missing document", folder(empty), Folder(),
         "FileDocumentLoader::LoadDocument: unable to read: " + empty.file("kolvan.xml")},
        {"missing schema", Folder(), folder(empty),
         "FileDocumentLoader::LoadDocument: unable to read: " + empty.file("kolvan.xsd")},
        {"schema that does not compile", Folder(), folder(broken), "XsdDoc::Validate: no schem available"},
        {"document that is not XML", folder(broken), Folder(),
         "XsdDoc::Validate: doc is not a valid xml document"},
        {"no loader", nullptr, Folder(), "ConfigLoader::Load: no document loader"},
        {"exception outside the family", std::make_shared<ThrowingLoader>(), Folder(), ""},
    };
    for (const auto& c : cases) {
        // Without a stylesheet loader the load ends after validation, so each failure must stem
        // from the steps up to there.
        ConfigLoader loader(c.document, c.schema, nullptr);
        auto e = LoadFailure(loader, std::make_shared<Config>());
        if (c.nested.empty()) {
            EXPECT_EQ(nullptr, e.Nested()) << c.what;
        } else {
            ASSERT_NE(nullptr, e.Nested()) << c.what;
            EXPECT_EQ(c.nested, e.Nested()->Message()) << c.what;
        }
    }
    // The family's rethrow keeps the type.
    ConfigLoader loader(folder(empty), Folder(), nullptr);
    auto e = LoadFailure(loader, std::make_shared<Config>());
    EXPECT_NE(nullptr, dynamic_cast<const FileNotFoundException*>(e.Nested()));
    // Rethrow must throw the derived type. Throwing through a base reference would slice the
    // object, and handlers for ConfigLoadException would miss it.
    EXPECT_THROW(e.Rethrow(), ConfigLoadException);
    // Clone hands over a new object that the caller has to delete, hence the unique_ptr. The cast
    // then shows that the copy kept its derived type.
    std::unique_ptr<Exception> clone(e.Clone());
    EXPECT_NE(nullptr, dynamic_cast<ConfigLoadException*>(clone.get()));
}

TEST_F(ConfigLoaderTest, ARefusedSelectionExpressionMakesTheConfigurationIncomplete) {
    const struct {
        const char* expression;
        const char* record;
    } rows[] = {
        {"(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1Q", "refused, back-reference \\5"},
        {"urn:kolvan:invoice:(4)\\.0\\1", "refused, back-reference \\1"},
        {"urn:kolvan:invoice:4\\.0(.{0,4095})", "refused, invalid repetition size"},
        {"urn:kolvan:invoice:4\\.0((a?){0,60}){0,60}", "refused, invalid repetition size"},
        {"urn:kolvan:invoice:4\\.0.{0,300}", "refused, its program of "},
    };
    auto documents = kvtest::TrustCenterDocuments();
    documents["kolvan.xsd"] = kvtest::TrustCenterText("kolvan.xsd");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expression);
        ClearLog();
        kvtest::TempDir dir;
        std::string text = kvtest::TrustCenterText("kolvan.xml");
        const std::string shipped = "urn:kolvan:invoice:4\\.0\"";
        text.replace(text.find(shipped), shipped.size(), std::string(row.expression) + "\"");
        kvtest::WriteFile(dir.file("kolvan.xml"), text);
        auto config = std::make_shared<Config>();
        ConfigLoader(std::make_shared<FileDocumentLoader>(dir.path()), std::make_shared<CountingLoader>(documents),
                     std::make_shared<CountingLoader>(documents))
            .Load(config);
        EXPECT_FALSE(config->Good());
        EXPECT_NE(std::string::npos, Log().find(std::string("[RuleRegex::Compile][selection expression ") + row.record))
            << Log();
        EXPECT_NE(std::string::npos, Log().find("[Rule::Good][selection expression refused]"));
        // The other rule still selects its invoices; nothing selects the refused one's.
        ASSERT_NE(nullptr, config->FindRule(kvtest::TrustCenterText("invoices/valid-v5.xml")));
        EXPECT_EQ(nullptr, config->FindRule(kvtest::TrustCenterText("invoices/valid-v4.xml")));
    }
    // The shipped expressions are accepted.
    for (const std::string& folder : {kvtest::TrustCenter(""), std::string(KOLVAN_SOURCE_DIR) + "/resources"}) {
        auto config = std::make_shared<Config>();
        ConfigLoader(std::make_shared<FileDocumentLoader>(folder), std::make_shared<FileDocumentLoader>(folder), nullptr)
            .Load(config);
        for (const auto& rule : config->get_rules()) {
            ASSERT_NE(nullptr, rule->get_rule_regex());
            EXPECT_FALSE(rule->get_rule_regex()->Refused()) << folder << " " << rule->get_version();
        }
    }
}
