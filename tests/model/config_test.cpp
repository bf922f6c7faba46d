/*
 * Checks how Config selects rules and centres, what Reset clears, when Good turns true, and how
 * ReloadDocumentCache loads documents and hands them to the rules. Small configurations are built
 * by hand with MakeRule and MakeCenter, while two tests parse the fixture kolvan.xml. In-memory
 * loaders decide which document names exist, and CountingLoader also shows how often a name was
 * asked for. Several checks read the log, so ClearLog must run first wherever an earlier record
 * could satisfy them. The last test follows real invoices from rule selection through validation
 * and transformation to the duplicate-check keys.
 */
#include <gtest/gtest.h>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/ConfigParser.h"
#include "tests/support/FixtureLoaders.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;
using dorvel::common::RuntimeException;
using kvtest::CountingLoader;

namespace {

class ConfigTest : public kvtest::ModelTest {};

const char* const kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a"/></xs:schema>)";
const char* const kStylesheet = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><r/></xsl:template></xsl:stylesheet>)";

// Validators and transformers get a name only; their documents stay null until ReloadDocumentCache
// binds them. An empty expression leaves the rule without a RuleRegex, and empty keys leave it
// without a duplicate-check transformer, which is a different state from holding such an object
// with an empty value.
RulePtr MakeRule(const std::string& version, const std::string& expression,
                 const std::vector<std::string>& schemas, const std::vector<std::string>& stylesheets,
                 const std::string& keys) {
    auto rule = std::make_shared<Rule>();
    rule->set_version(version);
    if (!expression.empty()) rule->set_rule_regex(std::make_shared<RuleRegex>(expression));
    for (const auto& name : schemas) {
        auto validator = std::make_shared<Validator>();
        validator->set_name(name);
        rule->AddValidator(validator);
    }
    for (const auto& name : stylesheets) {
        auto transformer = std::make_shared<Transformer>();
        transformer->set_name(name);
        rule->AddTransformer(transformer);
    }
    if (!keys.empty()) {
        auto transformer = std::make_shared<Transformer>();
        transformer->set_name(keys);
        rule->set_duplicate_check_transformer(transformer);
    }
    return rule;
}

CenterInfoPtr MakeCenter(int id, const std::string& label, const std::string& labelNew) {
    auto center = std::make_shared<CenterInfo>();
    center->set_id(id);
    center->set_label(label);
    center->set_label_new(labelNew);
    return center;
}

}  // namespace

TEST_F(ConfigTest, RecipientsAreSplitAndTrimmed) {
    // Trimming follows the split. In "a, " the blank after the comma is still a piece and trims to
    // "", giving two names, while "a," has nothing after the comma and gives one. An inner empty
    // piece, as in "a,,b", is kept.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"tc1-main, tc1-backup", {"tc1-main", "tc1-backup"}},
        {"  a ,\tb\n", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {"a, ", {"a", ""}},
        {"", {}},
        {"single", {"single"}},
    };
    for (const auto& [text, names] : cases) {
        CenterInfo center;
        // Filled beforehand so that the next call must replace the list: if it appended, the ""
        // case would yield "old" and "list" instead of nothing.
        center.set_rcpt("old, list");
        center.set_rcpt(text);
        EXPECT_EQ(text, center.get_rcpt());
        EXPECT_EQ(names, center.get_rcpt_list()) << "'" << text << "'";
    }
}

// Rules are tried in the order they were added, so a specific expression has to come before a
// broader one that matches the same text.
TEST_F(ConfigTest, FindRuleTakesTheFirstMatchInOrder) {
    Config config;
    EXPECT_EQ(nullptr, config.FindRule("anything"));
    config.AddRule(MakeRule("none", "", {}, {}, ""));  // no selection expression
    // The C++ literal holds the expression invoice:4\.0, where the dot is literal. The text
    // "invoice:4.0" also matches the next rule's invoice:[0-9], so only the order makes "four"
    // win.
    config.AddRule(MakeRule("four", "invoice:4\\.0", {}, {}, ""));
    config.AddRule(MakeRule("any-invoice", "invoice:[0-9]", {}, {}, ""));
    // The upper-case text inside markup is still found, so the expression is searched for anywhere
    // in the text and without regard to case.
    ASSERT_NE(nullptr, config.FindRule("<INVOICE:4.0/>"));
    EXPECT_EQ("four", config.FindRule("<INVOICE:4.0/>")->get_version());
    // A rule without an expression is logged and passed over; it neither matches everything nor
    // ends the search.
    EXPECT_NE(std::string::npos, Log().find("[Config::FindRule][rule none has no selection expression]"));
    EXPECT_EQ("any-invoice", config.FindRule("invoice:5.0")->get_version());
    EXPECT_EQ(nullptr, config.FindRule("bill"));

    // MakeRule creates a RuleRegex only for a non-empty expression, so the rule starts with "x"
    // and is emptied afterwards. "bill" matches none of the earlier rules, which lets the search
    // reach this one, and there FindRule throws instead of skipping.
    config.AddRule(MakeRule("empty", "x", {}, {}, ""));
    config.get_rules().back()->get_rule_regex()->set_regex_expression("");
    EXPECT_THROW(config.FindRule("bill"), RuntimeException);
}

TEST_F(ConfigTest, CenterSelection) {
    Config config;
    auto first = MakeCenter(1, "Eins", "TC Eins");
    auto second = MakeCenter(2, "Zwei", "TC Zwei");
    // Shares both the id and the new label with the second centre, so each lookup below also shows
    // that the first hit in list order is taken.
    auto twin = MakeCenter(2, "Zwei bis", "TC Zwei");
    config.set_center_list({first, second, twin});
    EXPECT_EQ(nullptr, config.get_current_center());

    config.set_current_center_by_id(2);
    EXPECT_EQ(second, config.get_current_center());
    // An id that no centre has leaves the selection as it was; it does not clear it.
    config.set_current_center_by_id(9);
    EXPECT_EQ(second, config.get_current_center());
    config.set_current_center_by_label("TC Eins");
    EXPECT_EQ(first, config.get_current_center());
    // Only the exact new label counts: the old label "Zwei", another case, a trailing blank and an
    // empty string each leave the first centre selected.
    for (const char* miss : {"Zwei", "tc zwei", "TC Zwei ", ""}) {
        config.set_current_center_by_label(miss);
        EXPECT_EQ(first, config.get_current_center()) << miss;
    }
    config.set_current_center_by_label("TC Zwei");
    EXPECT_EQ(second, config.get_current_center());
    // Passing null directly does clear the selection, unlike a lookup by id or label that finds
    // nothing.
    config.set_current_center(nullptr);
    EXPECT_EQ(nullptr, config.get_current_center());

    EXPECT_EQ(second, config.GetCenterById("2"));
    EXPECT_EQ(nullptr, config.GetCenterById("3"));
    // The id is compared as a whole text. Reading just the leading digits would turn "2x" into 2
    // and return the second centre.
    EXPECT_EQ(nullptr, config.GetCenterById("2x"));
}

TEST_F(ConfigTest, ResetKeepsSelectionAndLocations) {
    auto config = std::make_shared<Config>();
    EXPECT_EQ("kv-schemas.zip", config->get_package_name());
    ConfigXmlParser().Parse(kvtest::TrustCenterText("kolvan.xml"), config);
    config->set_package_name("other.zip");
    config->set_current_center_by_id(2);
    // This shared pointer is compared after Reset: the selected centre outlives the list it was
    // chosen from.
    auto current = config->get_current_center();
    ASSERT_NE(nullptr, current);
    // Called for its side effect of leaving entries in the schema cache. Without them the check
    // for an empty cache after Reset would prove nothing.
    config->GetListOfDocuments();
    ASSERT_FALSE(config->get_xsd_cache().empty());

    config->Reset();
    EXPECT_TRUE(config->get_center_list().empty());
    EXPECT_TRUE(config->get_rules().empty());
    EXPECT_TRUE(config->get_xsd_cache().empty());
    EXPECT_TRUE(config->get_xsl_cache().empty());
    EXPECT_EQ(current, config->get_current_center());
    // The package name, the two addresses and the timestamp survive Reset, so a later load starts
    // from them unless it sets new ones.
    EXPECT_EQ("other.zip", config->get_package_name());
    EXPECT_EQ("http://localhost:8098/kolvan/down", config->get_url_down());
    EXPECT_EQ("http://localhost:8098/kolvan/certs", config->get_url_cert());
    EXPECT_EQ("1709287200", config->get_timestamp());
}

// Good is taken through its conditions one at a time: no rules, then a rule without documents,
// then no centres. Each step mends just the condition logged before it, and the log tells which
// one stopped the check.
TEST_F(ConfigTest, GoodNeedsCompleteRulesAndCenters) {
    auto config = std::make_shared<Config>();
    EXPECT_FALSE(config->Good());
    EXPECT_NE(std::string::npos, Log().find("Config::Good rule list empty"));

    config->AddRule(MakeRule("v1", "a", {"a.xsd"}, {"t.xsl"}, "k.xsl"));
    ClearLog();
    EXPECT_FALSE(config->Good());
    EXPECT_NE(std::string::npos, Log().find("Config::Good v1 failed"));

    auto loader = std::make_shared<FileMapDocumentLoader>(std::map<std::string, std::string>{
        {"a.xsd", kSchema}, {"t.xsl", kStylesheet}, {"k.xsl", kStylesheet}});
    // One loader can serve both kinds, since schemas and stylesheets are told apart by which
    // argument it is passed as.
    config->ReloadDocumentCache(loader, loader);
    ClearLog();
    EXPECT_FALSE(config->Good());
    EXPECT_NE(std::string::npos, Log().find("Config::Good center list empty"));

    config->AddCenter(MakeCenter(1, "a", "b"));
    EXPECT_TRUE(config->Good());
}

TEST_F(ConfigTest, ReloadSharesDocumentsAndFetchesEachNameOncePerCache) {
    auto config = std::make_shared<Config>();
    config->AddRule(MakeRule("r1", "one", {"a.xsd", "b.xsd"}, {"t.xsl", "shared.xsl"}, "k.xsl"));
    // Between them the two rules name a.xsd twice and shared.xsl three times, the last as
    // duplicate-check transformer, yet the loader must see one request for each.
    config->AddRule(MakeRule("r2", "two", {"a.xsd"}, {"shared.xsl"}, "shared.xsl"));
    auto loader = std::make_shared<CountingLoader>(std::map<std::string, std::string>{
        {"a.xsd", kSchema}, {"b.xsd", kSchema}, {"t.xsl", kStylesheet},
        {"shared.xsl", kStylesheet}, {"k.xsl", kStylesheet}});
    config->ReloadDocumentCache(loader, loader);

    EXPECT_EQ((std::map<std::string, int>{
                  {"a.xsd", 1}, {"b.xsd", 1}, {"k.xsl", 1}, {"shared.xsl", 1}, {"t.xsl", 1}}),
              loader->requests);
    const auto& r1 = config->get_rules()[0];
    const auto& r2 = config->get_rules()[1];
    // Pointer equality shows that both rules hold the same compiled document and not two equal
    // copies.
    EXPECT_EQ(r1->get_validators()[0]->get_document(), r2->get_validators()[0]->get_document());
    EXPECT_EQ(config->GetXsdFromCache("a.xsd"), r2->get_validators()[0]->get_document());
    EXPECT_EQ(r1->get_transformers()[1]->get_document(), r2->get_duplicate_check_transformer()->get_document());
    EXPECT_NE(nullptr, config->GetXslFromCache("k.xsl"));
    EXPECT_EQ(nullptr, config->GetXslFromCache("missing.xsl"));
    // The lookup of an unknown name must not insert a null entry, as operator[] on a map would.
    EXPECT_EQ(0u, config->get_xsl_cache().count("missing.xsl"));
    EXPECT_TRUE(r1->Good());
    EXPECT_TRUE(r2->Good());

    // A name in both caches is fetched once for each.
    auto both = std::make_shared<Config>();
    both->AddRule(MakeRule("r", "x", {"same"}, {"same"}, "same"));
    auto counting = std::make_shared<CountingLoader>(std::map<std::string, std::string>{{"same", kSchema}});
    // The schema text serves as the schema but not as the stylesheet, hence the exception. Both
    // requests have been made by then, so the count is 2.
    EXPECT_THROW(both->ReloadDocumentCache(counting, counting), RuntimeException);
    EXPECT_EQ(2, counting->requests["same"]);
}

// Schemas are loaded before stylesheets, each kind in name order, and the rules are bound only
// after the last load. A failure therefore leaves the earlier documents in the caches but the
// rules untouched.
TEST_F(ConfigTest, ReloadFailureNamesTheDocumentAndKeepsThePreviousBinding) {
    auto config = std::make_shared<Config>();
    config->AddRule(MakeRule("r1", "one", {"a.xsd", "z.xsd"}, {"t.xsl"}, "k.xsl"));
    auto loader = std::make_shared<CountingLoader>(std::map<std::string, std::string>{
        {"a.xsd", kSchema}, {"z.xsd", kSchema}, {"k.xsl", kStylesheet}});
    try {
        config->ReloadDocumentCache(loader, loader);
        FAIL();
    } catch (const RuntimeException& e) {
        // The message ends after the colon because the cause travels as the nested exception and
        // is not copied into the text.
        EXPECT_EQ("Config::ReloadDocumentCache load xsl document t.xsl failed: ", e.Message());
        ASSERT_NE(nullptr, e.Nested());
        EXPECT_NE(nullptr, dynamic_cast<const dorvel::common::FileNotFoundException*>(e.Nested()));
    }
    EXPECT_NE(std::string::npos, Log().find("ERROR"));
    EXPECT_NE(nullptr, config->GetXsdFromCache("a.xsd"));
    EXPECT_NE(nullptr, config->GetXsdFromCache("z.xsd"));
    EXPECT_NE(nullptr, config->GetXslFromCache("k.xsl"));  // sorted before t.xsl
    // a.xsd is in the cache by now, yet the validator still has no document, since binding was
    // never reached.
    EXPECT_EQ(nullptr, config->get_rules()[0]->get_validators()[0]->get_document());

    // A schema text that is empty cannot even start compiling.
    loader->documents()["z.xsd"] = "";
    // Supplied now so that z.xsd is the one remaining cause of failure in the second reload.
    loader->documents()["t.xsl"] = kStylesheet;
    try {
        config->ReloadDocumentCache(loader, loader);
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ("Config::ReloadDocumentCache load xsd document z.xsd failed: ", e.Message());
    }
    // A schema that does not compile is no failure; its rule is not Good.
    loader->documents()["z.xsd"] = "<no-schema/>";
    config->ReloadDocumentCache(loader, loader);
    EXPECT_FALSE(config->get_rules()[0]->Good());
}

TEST_F(ConfigTest, FixtureInvoicesRunThroughTheirRules) {
    // The rules pseudonymise and encrypt through the extension functions.
    XsltFunction::Register();
    auto config = std::make_shared<Config>();
    ConfigXmlParser().Parse(kvtest::TrustCenterText("kolvan.xml"), config);
    // Has to precede the reload: compiling a schema resolves its includes and imports, and those
    // are what the cache checks further down look for.
    RefDocumentLoader::Init(config);
    auto documents = std::make_shared<FileMapDocumentLoader>(kvtest::TrustCenterDocuments());
    config->ReloadDocumentCache(documents, documents);
    ASSERT_TRUE(config->Good()) << Log();
    kvtest::UseFixtureCredentials(config);
    // The included and imported schemas were entered into the cache on the way.
    EXPECT_NE(nullptr, config->GetXsdFromCache("invoice_v4_types.xsd"));
    EXPECT_NE(nullptr, config->GetXsdFromCache("kv_types.xsd"));

    // The id is the text expected in the duplicate-check keys. It is null for invalid invoices,
    // which leave the loop before it is used.
    struct Case {
        const char* invoice;
        const char* rule;
        bool valid;
        const char* id;
    };
    const Case cases[] = {
        {"valid-v4.xml", "kv-invoice-4.0", true, "KV-2024-0001"},
        {"valid-v4-latin1.xml", "kv-invoice-4.0", true, "KV-2024-0002"},
        {"valid-v5.xml", "kv-invoice-5.0", true, "KV-2024-0101"},
        {"invalid-v4-missing-balance.xml", "kv-invoice-4.0", false, nullptr},
        {"invalid-v5-bad-numbers.xml", "kv-invoice-5.0", false, nullptr},
    };
    for (const auto& c : cases) {
        const std::string text = kvtest::TrustCenterText(std::string("invoices/") + c.invoice);
        RulePtr rule = config->FindRule(text);
        ASSERT_NE(nullptr, rule) << c.invoice;
        EXPECT_EQ(c.rule, rule->get_version());
        auto doc = std::make_shared<XmlDoc>(text);
        std::vector<std::string> errors;
        bool valid = true;
        // Apply stands on the left of && so that it runs for each validator even after one has
        // failed, and the errors of later ones are collected as well.
        for (const auto& validator : rule->get_validators())
            valid = validator->Apply(doc, kvtest::CollectErrors, kvtest::ErrorContext(errors)) && valid;
        EXPECT_EQ(c.valid, valid) << c.invoice;
        EXPECT_EQ(c.valid, errors.empty()) << c.invoice;
        if (!c.valid) continue;

        XmlDocPtr current = doc;
        for (const auto& transformer : rule->get_transformers()) {
            // Parameters are set anew for each invoice because the transformers belong to the rule
            // and are used again for the next one. The file name reappears below as an attribute
            // of the output.
            transformer->set_params({{"filename", c.invoice}, {"ruleName", rule->get_version()}});
            current = transformer->Apply(current);
            ASSERT_NE(nullptr, current) << c.invoice;
        }
        const std::string out = current->ToString();
        EXPECT_NE(std::string::npos, out.find(std::string("filename=\"") + c.invoice + "\"")) << out;
        EXPECT_NE(std::string::npos, out.find("<kv:client"));
        EXPECT_NE(std::string::npos, out.find("<kv:person"));
        EXPECT_NE(std::string::npos, out.find("<kv:encrypted"));
        // The keys are taken from the invoice as read, not from the transformed document, in which
        // parts have been pseudonymised and encrypted.
        const std::string keys = rule->get_duplicate_check_transformer()->Apply(doc)->ToString();
        EXPECT_NE(std::string::npos, keys.find(std::string("<ID>") + c.id + "</ID>")) << keys;
    }
    EXPECT_EQ(nullptr, config->FindRule(kvtest::TrustCenterText("invoices/unknown-version.xml")));
    // The extension functions hold their configuration statically, so it is dropped here to keep
    // it from reaching the tests that follow.
    XsltFunction::set_config(std::weak_ptr<Config>());
}
