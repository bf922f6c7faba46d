// The configuration loaded from packages that Python's zipfile wrote.
#include <gtest/gtest.h>

#include "foundation/Exception.h"
#include "model/ConfigLoader.h"
#include "tests/support/FixtureLoaders.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;
using kvtest::CountingLoader;

namespace {

// Gives the tests a folder loader for the configuration and its schema, and a separate counting
// loader for the package, so that a request for the package can be told from the others.
class ZipConfigLoaderTest : public kvtest::ModelTest {
protected:
    // The rules' stylesheets call the extension functions, which must be
    // registered before the stylesheets are compiled.
    void SetUp() override {
        ModelTest::SetUp();
        XsltFunction::Register();
    }
    void TearDown() override {
        // Clears the static configuration of the extension functions before the base class cleans
        // up, so the next test starts without it.
        XsltFunction::set_config(std::weak_ptr<Config>());
        ModelTest::TearDown();
    }
    DocumentLoaderPtr Folder() { return std::make_shared<FileDocumentLoader>(kvtest::TrustCenter("")); }
    // Serves the bytes under the package name that the fixture configuration gives. They need not
    // be a zip archive, which the failure tests make use of.
    std::shared_ptr<CountingLoader> Package(const std::string& bytes) {
        return std::make_shared<CountingLoader>(std::map<std::string, std::string>{{"kv-schemas.zip", bytes}});
    }
    // The message of the exception nested in the load's failure.
    std::string NestedFailure(ZipConfigLoader& loader, const ConfigPtr& config) {
        try {
            loader.Load(config);
        } catch (const ConfigLoadException& e) {
            EXPECT_EQ("Unable to load a complete config", e.Message());
            // Joins name and message of the first nested exception only; deeper causes are left
            // out. An empty result means that nothing was nested, or that nothing was thrown,
            // which is reported as a failure below.
            return e.Nested() ? std::string(e.Nested()->Name()) + ": " + e.Nested()->Message() : "";
        }
        ADD_FAILURE() << "no ConfigLoadException";
        return "";
    }
    kvtest::TempDir dir_;
};

// Runs the fixture's valid version 4 invoice through its rule's transformers,
// with the certificates of centre 1.
std::string RunV4(const ConfigPtr& config) {
    kvtest::UseFixtureCredentials(config);
    const std::string text = kvtest::TrustCenterText("invoices/valid-v4.xml");
    RulePtr rule = config->FindRule(text);
    // Problems are returned as marker texts because the fatal gtest assertions need a void
    // function. The callers search the result for an element, so a marker makes them fail and
    // shows where the run stopped.
    if (!rule) return "<no rule>";
    XmlDocPtr doc = std::make_shared<XmlDoc>(text);
    if (!rule->get_validators()[0]->Apply(doc)) return "<invalid>";
    for (const auto& transformer : rule->get_transformers()) {
        doc = transformer->Apply(doc);
        if (!doc) return "<failed>";
    }
    return doc->ToString();
}

}  // namespace

// The three ways of packing must give the same outcome: twelve files extracted, a complete
// configuration and a stamped invoice.
TEST_F(ZipConfigLoaderTest, LoadsEverythingFromThePackage) {
    for (const char* options : {"", "--folders", "--stored"}) {
        // References resolved and records logged in the previous round would otherwise be able to
        // satisfy the checks of this one.
        RefDocumentLoader::Reset();
        ClearLog();
        const std::string package = kvtest::MakePackage(dir_, options);
        auto packages = Package(package);
        auto config = std::make_shared<Config>();
        ZipConfigLoader loader(Folder(), Folder(), packages);
        loader.Load(config);
        EXPECT_TRUE(config->Good()) << options << Log();
        EXPECT_EQ(1, packages->requests["kv-schemas.zip"]);
        EXPECT_NE(std::string::npos, Log().find("[ZipConfigLoader::Load][open zip archive][size=" +
                                                std::to_string(package.size()) + "]"));
        EXPECT_NE(std::string::npos, Log().find("[ZipConfigLoader::Load][zip ectracted][total files=12]"));
        EXPECT_NE(std::string::npos, Log().find("[ZipConfigLoader::Load][config validates]"));
        EXPECT_NE(std::string::npos, RunV4(config).find("<stamp:stamp")) << options;
        EXPECT_EQ(kvtest::TrustCenterText("kolvan.xml"), loader.get_config_xml());
    }
}

TEST_F(ZipConfigLoaderTest, PackageNameComesFromTheConfiguration) {
    kvtest::TempDir conf;
    std::string text = kvtest::TrustCenterText("kolvan.xml");
    // The 29 characters replaced are package_name="kv-schemas.zip": 13 up to the equals sign, 14
    // for the name and 2 quotes.
    text.replace(text.find("package_name=\"kv-schemas.zip\""), 29, "package_name=\"other.zip\"");
    kvtest::WriteFile(conf.file("kolvan.xml"), text);
    // Holds only other.zip, so a request for the default name would fail the load. The name must
    // thus be read from the configuration before the package is fetched.
    auto packages = std::make_shared<CountingLoader>(
        std::map<std::string, std::string>{{"other.zip", kvtest::MakePackage(dir_)}});
    auto config = std::make_shared<Config>();
    ZipConfigLoader(std::make_shared<FileDocumentLoader>(conf.path()), Folder(), packages).Load(config);
    EXPECT_EQ(1, packages->requests["other.zip"]);
    EXPECT_TRUE(config->Good());
}

TEST_F(ZipConfigLoaderTest, LaterEntryOfTheSameNameServes) {
    const std::string path = dir_.file("package.zip");
    // Called for the file it leaves at the path above; the returned bytes are ignored because an
    // entry is still to be added.
    kvtest::MakePackage(dir_, "--folders");
    const std::string late = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:template match="/"><late/></xsl:template></xsl:stylesheet>)";
    kvtest::WriteFile(dir_.file("late.xsl"), late);
    // Mode "a" appends to the archive and keeps the first tc-stamp.xsl. The new entry lies in
    // another folder, so it can replace the first only if entries are matched by file name without
    // folder and the later one wins.
    ASSERT_EQ(0, kvtest::RunCommand(kvtest::ShellQuote(kvtest::Python()) +
                                    " -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"a\")"
                                    ".write(sys.argv[2], \"later/tc-stamp.xsl\")' " +
                                    kvtest::ShellQuote(path) + " " + kvtest::ShellQuote(dir_.file("late.xsl"))));
    auto config = std::make_shared<Config>();
    ZipConfigLoader(Folder(), Folder(), Package(kvtest::ReadFile(path))).Load(config);
    EXPECT_NE(std::string::npos, RunV4(config).find("<late/>"));
}

TEST_F(ZipConfigLoaderTest, Failures) {
    {
        auto config = std::make_shared<Config>();
        ZipConfigLoader loader(Folder(), Folder(), Package(""));
        EXPECT_EQ("No valid Zip File exception: No valid zip file content", NestedFailure(loader, config));
        // The configuration is read and parsed before the package is opened, so its text and its
        // two rules are present despite the failure.
        EXPECT_EQ(kvtest::TrustCenterText("kolvan.xml"), loader.get_config_xml());
        EXPECT_EQ(2u, config->get_rules().size());
    }
    {
        // The bytes begin with the signature of a zip entry, but that alone does not make an
        // archive; the failure is the same as for empty content.
        ZipConfigLoader loader(Folder(), Folder(), Package("PK\x03\x04 but no zip archive"));
        EXPECT_EQ("No valid Zip File exception: No valid zip file content",
                  NestedFailure(loader, std::make_shared<Config>()));
    }
    {
        // The text ends after the colon because the reason is nested one level further down, which
        // NestedFailure does not read.
        ZipConfigLoader loader(Folder(), Folder(), Package(kvtest::MakePackage(dir_, "--omit tc-stamp.xsl")));
        EXPECT_EQ("Runtime exception: Config::ReloadDocumentCache load xsl document tc-stamp.xsl failed: ",
                  NestedFailure(loader, std::make_shared<Config>()));
    }
    {
        ZipConfigLoader loader(Folder(), Folder(), Package(kvtest::MakePackage(dir_, "--omit invoice_v5.xsd")));
        EXPECT_EQ("Runtime exception: Config::ReloadDocumentCache load xsd document invoice_v5.xsd failed: ",
                  NestedFailure(loader, std::make_shared<Config>()));
    }
    {
        // The package is fetched through its own loader, which lacks it here.
        ZipConfigLoader loader(Folder(), Folder(), Folder());
        EXPECT_NE(std::string::npos, NestedFailure(loader, std::make_shared<Config>()).find("kv-schemas.zip"));
    }
}
