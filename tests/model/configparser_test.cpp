/*
 * Feeds XML text to ConfigXmlParser and checks what reaches the Config. The parser decides by
 * local name and by the ancestors that are open, hence the documents with misplaced elements,
 * foreign prefixes and missing end tags. It stores names, expressions and centre data but loads no
 * documents. The Parse helper creates a new Config unless a test passes its own, which is how
 * appending and the recorded setter calls are checked.
 */
#include <gtest/gtest.h>

#include "model/ConfigParser.h"
#include "tests/support/ModelSupport.h"

using namespace dorvel::kolvan;

namespace {

class ConfigParserTest : public kvtest::ModelTest {};

// The default argument is evaluated on each call, so calls without a Config do not share one.
ConfigPtr Parse(const std::string& text, ConfigPtr config = std::make_shared<Config>()) {
    ConfigXmlParser().Parse(text, config);
    return config;
}

// A null entry is shown as "<null>", so that a comparison fails with a readable difference instead
// of a crash.
std::vector<std::string> Names(const std::vector<TransformerPtr>& transformers) {
    std::vector<std::string> names;
    for (const auto& t : transformers) names.push_back(t ? t->get_name() : "<null>");
    return names;
}

// Records the virtual setters that the parser calls.
class RecordingConfig : public Config {
public:
    // Each override notes the call and then forwards to Config, so the values are still stored and
    // can be checked in the usual way.
    void set_package_name(const std::string& v) override { calls += "package=" + v + ";"; Config::set_package_name(v); }
    void set_url_cert(const std::string& v) override { calls += "cert=" + v + ";"; Config::set_url_cert(v); }
    void set_url_down(const std::string& v) override { calls += "down=" + v + ";"; Config::set_url_down(v); }
    std::string calls;
};

}  // namespace

TEST_F(ConfigParserTest, ReadsTheFixtureConfiguration) {
    auto recording = std::make_shared<RecordingConfig>();
    Parse(kvtest::TrustCenterText("kolvan.xml"), recording);
    const Config& config = *recording;
    // One string fixes both the order of the calls and that each setter is called exactly once.
    EXPECT_EQ("cert=http://localhost:8098/kolvan/certs;down=http://localhost:8098/kolvan/down;"
              "package=kv-schemas.zip;",
              recording->calls);
    EXPECT_EQ("1709287200", config.get_timestamp());

    ASSERT_EQ(2u, config.get_rules().size());
    // The version 4 rule is the second in the file, and the list keeps the order of the file.
    const auto& rule = config.get_rules()[1];
    EXPECT_EQ("kv-invoice-4.0", rule->get_version());
    ASSERT_NE(nullptr, rule->get_rule_regex());
    EXPECT_EQ("urn:kolvan:invoice:4\\.0", rule->get_rule_regex()->get_regex_expression());
    ASSERT_EQ(1u, rule->get_validators().size());
    EXPECT_EQ("invoice_v4.xsd", rule->get_validators()[0]->get_name());
    EXPECT_EQ((std::vector<std::string>{"tc-request-v4.xsl", "tc-stamp.xsl", "tc-pseudonym.xsl",
                                        "tc-encrypt.xsl"}),
              Names(rule->get_transformers()));
    EXPECT_EQ("tc-keys-v4.xsl", rule->get_duplicate_check_transformer()->get_name());
    // Only the name is known after parsing; loading the schema is a later and separate step.
    EXPECT_EQ(nullptr, rule->get_validators()[0]->get_document());

    ASSERT_EQ(2u, config.get_center_list().size());
    const CenterInfoPtr first = config.get_center_list()[0];
    EXPECT_EQ(1, first->get_id());
    EXPECT_EQ("Kolvan Trust Center Eins", first->get_label());
    EXPECT_EQ("TC Eins", first->get_label_new());
    EXPECT_EQ("01-10000-1", first->get_esr());
    EXPECT_EQ("7601000000101", first->get_ean());
    EXPECT_EQ("tc1-main, tc1-backup", first->get_rcpt());
    EXPECT_EQ((std::vector<std::string>{"tc1-main", "tc1-backup"}), first->get_rcpt_list());
    EXPECT_EQ("http://localhost:8098/kolvan/tc1/velcrest", first->get_url());
    EXPECT_EQ("+41 44 000 00 01", first->get_tel());
    EXPECT_EQ("http://localhost:8098/kolvan/tc1/vclog", first->get_vc_log());
    const CenterInfoPtr second = config.get_center_list()[1];
    EXPECT_EQ(2, second->get_id());
    // The two escaped bytes are the UTF-8 form of ü. The letter r after them is no hexadecimal
    // digit, so the escape ends in time.
    EXPECT_EQ("TC Z\xC3\xBCrich", second->get_label_new());
    EXPECT_EQ((std::vector<std::string>{"tc2-main"}), second->get_rcpt_list());
}

TEST_F(ConfigParserTest, ElementsCountOnlyInsideTheirAncestors) {
    // An element counts when the right ancestor is open at some depth, whatever lies between: the
    // regex within wrapper and the validator within extra are read. Directly under the rule,
    // outside select, validators or transformers, the same elements are ignored. The prefixes p
    // and q bear on nothing, since the names after them decide.
    auto config = Parse(R"(<p:config xmlns:p="urn:any" xmlns:q="urn:other">
      <rule version="outside"/>
      <p:rules>
        <validator name="no-rule.xsd"/>
        <q:rule version="r1">
          <wrapper><select><regex expression="one"/></select></wrapper>
          <validator name="outside-validators.xsd"/>
          <validators><extra><validator name="a.xsd"/></extra><p:validator name="b.xsd"/></validators>
          <regex expression="outside-select"/>
          <transformers><transformer name="t1.xsl"/><transformer name="t2.xsl"/><transformer name="t3.xsl"/></transformers>
          <transformer name="loose.xsl"/>
          <duplicate_check><transformer name="k1.xsl"/><transformer name="k2.xsl"/></duplicate_check>
        </q:rule>
        <rule version="r2">
          <transformers><transformer name="u1.xsl"/><transformer name="u2.xsl"/><transformer name="u3.xsl"/></transformers>
        </rule>
      </p:rules>
      <center TCid="9"/>
      <centers><center TCid=" 42"/><center TCid="7a"/><center TCid="x"/></centers>
    </p:config>)");
    ASSERT_EQ(2u, config->get_rules().size());
    const auto& r1 = config->get_rules()[0];
    EXPECT_EQ("r1", r1->get_version());
    ASSERT_NE(nullptr, r1->get_rule_regex());
    // "outside-select" comes later in the rule and would have replaced "one" had it been read.
    EXPECT_EQ("one", r1->get_rule_regex()->get_regex_expression());
    ASSERT_EQ(2u, r1->get_validators().size());
    EXPECT_EQ("a.xsd", r1->get_validators()[0]->get_name());
    EXPECT_EQ("b.xsd", r1->get_validators()[1]->get_name());
    EXPECT_EQ((std::vector<std::string>{"t1.xsl", "t2.xsl", "t3.xsl"}), Names(r1->get_transformers()));
    // There is a single place for the duplicate-check transformer, so of two elements the last one
    // stays.
    EXPECT_EQ("k2.xsl", r1->get_duplicate_check_transformer()->get_name());
    const auto& r2 = config->get_rules()[1];
    // The second rule has just its own three names, so the first rule's list was not carried over,
    // and its missing parts stay null.
    EXPECT_EQ((std::vector<std::string>{"u1.xsl", "u2.xsl", "u3.xsl"}), Names(r2->get_transformers()));
    EXPECT_EQ(nullptr, r2->get_rule_regex());
    EXPECT_EQ(nullptr, r2->get_duplicate_check_transformer());

    ASSERT_EQ(3u, config->get_center_list().size());
    // Ids are read as leading digits after optional blanks: " 42" gives 42, "7a" gives 7, and "x",
    // which has none, gives 0. The centre with id 9 lies outside centers and is not counted.
    EXPECT_EQ(42, config->get_center_list()[0]->get_id());
    EXPECT_EQ(7, config->get_center_list()[1]->get_id());
    EXPECT_EQ(0, config->get_center_list()[2]->get_id());
}

TEST_F(ConfigParserTest, EndTagsOfIgnoredElementsChangeNothing) {
    // After the first rule, the rules list is closed: the second rule element is
    // ignored, and neither its regex nor its end tag may reach the configuration.
    auto config = Parse(R"(<config><rules>
        <rule version="a"><select><regex expression="x"/></select></rule>
      </rules>
      <rule version="b"><select><regex expression="y"/></select></rule>
      <rules><rule version="c"></rule></rules>
    </config>)");
    // Rule "b" is dropped because the list was closed before it, while the second rules element
    // opens the list again for "c".
    ASSERT_EQ(2u, config->get_rules().size());
    EXPECT_EQ("a", config->get_rules()[0]->get_version());
    EXPECT_EQ("x", config->get_rules()[0]->get_rule_regex()->get_regex_expression());
    EXPECT_EQ("c", config->get_rules()[1]->get_version());
    // A regex kept from the ignored rule "b" would turn up here as "y".
    EXPECT_EQ(nullptr, config->get_rules()[1]->get_rule_regex());

    // A stray end tag before any rule adds no empty rule.
    auto stray = Parse("<config><rule version=\"z\"><select/></rule><rules/></config>");
    EXPECT_TRUE(stray->get_rules().empty());
}

TEST_F(ConfigParserTest, AppendsAndStopsAtTheFirstFatalError) {
    auto config = std::make_shared<Config>();
    Parse(R"(<config><rules><rule version="old"/></rules><centers><center TCid="1"/></centers></config>)", config);
    // The parser reports the fatal error on standard output. Capturing it keeps the test log
    // readable and lets the test see that something was reported.
    testing::internal::CaptureStdout();
    // The text breaks off inside the rule. Centre 2 is complete by then and is kept, but rule
    // "cut" never reaches its end tag, so it is not added and the earlier rule remains the only
    // one.
    Parse(R"(<config><centers><center TCid="2"/></centers><rules><rule version="cut"><select>)", config);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(out.empty());
    ASSERT_EQ(1u, config->get_rules().size());
    EXPECT_EQ("old", config->get_rules()[0]->get_version());
    ASSERT_EQ(2u, config->get_center_list().size());
    EXPECT_EQ(2, config->get_center_list()[1]->get_id());
    // A parser that has not parsed anything holds no document.
    EXPECT_EQ(nullptr, ConfigXmlParser().get_xml_doc());
}
