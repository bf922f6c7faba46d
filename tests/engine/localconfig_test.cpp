// The local configuration: its timestamp, the choice between the resource copy
// and the downloaded copy, the trust centre chosen at the start, and the
// selection of a centre on the user's request with the Velcrest client.
#include <gtest/gtest.h>

#include <regex.h>

#include <functional>
#include <string>

#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/Options.h"
#include "engine/StepSemaphore.h"
#include "foundation/Exception.h"
#include "model/ConfigLoader.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/TestSupport.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using dorvel::common::Path;

namespace {

// The fixture is read once, before the tests run. It is const, and the tests make edited copies of
// it, so no row can see the changes of another.
const std::string kFixtureXml = kvtest::ReadFile(kvtest::FixturePath("trustcenter/kolvan.xml"));

// The fixture document with another timestamp attribute (nullptr: none).
std::string WithTimestamp(const char* timestamp) {
    std::string text = kFixtureXml;
    // The fixture has to hold exactly this text, digits included. If it did not, find would give
    // npos and replace would throw std::out_of_range. With nullptr the whole attribute goes, not
    // only its value.
    const std::string attribute = "timestamp=\"1709287200\"";
    text.replace(text.find(attribute), attribute.size(),
                 timestamp ? std::string("timestamp=\"") + timestamp + "\"" : std::string());
    return text;
}

// Changes a copy, and only the first occurrence. A text that is not found throws, since a test
// that went on with an unedited document could pass without checking its case.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the text: " + from);
    return text.replace(at, from.size(), to);
}


}  // namespace

// Each row is checked twice, against the engine's search and against a regular expression that
// serves as the reference. A value counts when 9 to 13 digits stand between the quotes. Nine zeros
// stand for no timestamp.
TEST(LocalConfig, TimestampOfTheConfigurationDocument) {
    kvtest::EngineEnv env;
    auto core = env.Start();
    struct Row {
        const char* text;
        const char* timestamp;
    } rows[] = {
        {"<config timestamp=\"1234567890\"/>", "1234567890"},
        {"<config a=\"b\"\n   TimeStamp=\"123456789\">", "123456789"},  // any case, across lines
        {"<CONFIG timestamp=\"1234567890123\">", "1234567890123"},
        {"<config timestamp=\"12345678901234\">", "000000000"},  // fourteen digits
        {"<config timestamp=\"12345678\">", "000000000"},        // eight
        {"<config timestamp=\"12345678901234\"><x timestamp=\"987654321\"/>", "987654321"},
        {"<config timestamp=\"111111111\"><x timestamp=\"222222222\"/>", "222222222"},  // the last
        {"<config timestamp='1234567890'>", "000000000"},
        {"<other timestamp=\"1234567890\">", "000000000"},
        {"<x timestamp=\"123456789\"/><config/>", "000000000"},  // only after "<config"
        {"<configuration timestamp=\"123456789\">", "123456789"},
        {"<configtimestamp=\"123456789\"", "123456789"},
        {"<config timestamp=\"123456789\" timestamp=\"1234\">", "123456789"},
        {"", "000000000"},
    };
    for (const auto& row : rows) {
        kvtest::WriteFile(env.Home() + "/doc.xml", row.text);
        EXPECT_EQ(core->GetConfigTimestamp(Path(env.Home() + "/doc.xml")), row.timestamp) << row.text;
        // As the longest match of the expression that found it before.
        regex_t expression;
        // Without REG_NEWLINE the dot also matches a line feed, so the second row is found across
        // its two lines. The greedy ".*" carries the match to the last fitting attribute: of
        // 111111111 and 222222222 the second wins, while a last one of four digits is passed over
        // for the 123456789 before it.
        ASSERT_EQ(0, regcomp(&expression, "<config.*timestamp=\"([0-9]{9,13})\"", REG_EXTENDED | REG_ICASE));
        // Entry 0 is the whole match, entry 1 the digits in the parentheses.
        regmatch_t match[2];
        const std::string text = row.text;
        const std::string found = regexec(&expression, text.c_str(), 2, match, 0) == 0
                                      ? text.substr(size_t(match[1].rm_so), size_t(match[1].rm_eo - match[1].rm_so))
                                      : "000000000";
        regfree(&expression);
        EXPECT_EQ(found, row.timestamp) << row.text;
    }
    // One pass over a large document whose every line holds a candidate.
    std::string large = "<config>\n";
    // Each of these lines has eight digits, one too few, so the search must reject 200000
    // candidates before the ten digits at the end. A search that went back to the start for each
    // candidate would take quadratic time over these 5.2 million bytes.
    for (int i = 0; i < 200000; ++i) large += "<x timestamp=\"12345678\"/>\n";
    kvtest::WriteFile(env.Home() + "/doc.xml", large + "<y timestamp=\"9876543210\"/>");
    EXPECT_EQ(core->GetConfigTimestamp(Path(env.Home() + "/doc.xml")), "9876543210");
    // A document that cannot be found gives the same nine zeros as one without a timestamp, and no
    // exception.
    EXPECT_EQ(core->GetConfigTimestamp(Path(env.Home() + "/missing.xml")), "000000000");
}

// The downloaded copy has to be strictly greater, so equal timestamps keep the resource copy. As
// text "1000000000000" is less than "900000000", because '1' sorts before '9', although the number
// is larger. A missing timestamp compares as nine zeros.
TEST(LocalConfig, TheDownloadedCopyIsChosenWhenItsTimestampIsGreaterAsText) {
    kvtest::EngineEnv env;
    auto core = env.Start();
    const std::string resource = env.Resources(), downloaded = env.AppData();
    struct Row {
        const char* what;
        const char* resource_timestamp;
        const char* downloaded_timestamp;  // "-": no downloaded document
        bool downloaded_schema;
        const char* chosen;  // "resource", "downloaded" or the failure
    } rows[] = {
        {"no downloaded copy", "1709287200", "-", true, "resource"},
        {"downloaded newer", "1709287200", "1709287201", true, "downloaded"},
        {"downloaded older", "1709287200", "1709287199", true, "resource"},
        {"equal", "1709287200", "1709287200", true, "resource"},
        {"downloaded without timestamp", "1709287200", nullptr, true, "resource"},
        {"neither has one", nullptr, nullptr, true, "resource"},
        {"thirteen digits against nine", "900000000", "1000000000000", true, "resource"},
        {"downloaded chosen, its schema missing", "1709287200", "1709287201", false,
         "Runtime exception: GetLocalConfigPath: fatal: local kolvan xsd not found: @downloaded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kvtest::WriteFile(resource + "kolvan.xml", WithTimestamp(row.resource_timestamp));
        // The rows share one environment, so the files of the row before have to go first. The
        // results are ignored, because there may be nothing to remove.
        std::remove((downloaded + "kolvan.xml").c_str());
        std::remove((downloaded + "kolvan.xsd").c_str());
        // A nullptr becomes an empty string here, since std::string must not be built from a null
        // pointer. It differs from "-", so the document is written, only without its attribute.
        if (std::string(row.downloaded_timestamp ? row.downloaded_timestamp : "") != "-")
            kvtest::WriteFile(downloaded + "kolvan.xml", WithTimestamp(row.downloaded_timestamp));
        // The first row writes the schema without a document, which shows that a schema alone does
        // not make the downloaded folder the chosen one.
        if (row.downloaded_schema)
            kvtest::WriteFile(downloaded + "kolvan.xsd", kvtest::ReadFile(resource + "kolvan.xsd"));

        Path config_folder, schema_folder;
        // An empty failure text means that the call returned normally. Only then are the two
        // folders checked.
        const std::string failure = kvtest::FailureText([&] { core->GetLocalConfigPath(config_folder, schema_folder); });
        const std::string chosen = row.chosen;
        if (chosen == "resource" || chosen == "downloaded") {
            EXPECT_EQ(failure, "");
            const std::string folder = chosen == "resource" ? resource : downloaded;
            EXPECT_EQ(config_folder.ToString(), folder);
            EXPECT_EQ(schema_folder.ToString(), folder);
        } else {
            // The path depends on the environment, so the table holds a placeholder for it. The
            // message names the path of the XML document, not that of the schema.
            EXPECT_EQ(failure, Replaced(chosen, "@downloaded", downloaded + "kolvan.xml"));
        }
    }

    // The resource document must be there, even beside a newer downloaded copy.
    kvtest::WriteFile(downloaded + "kolvan.xml", WithTimestamp("1999999999"));
    // The last row left the downloaded folder without its schema. The message expected here is
    // still the one about the resource document, so that check comes first.
    std::remove((resource + "kolvan.xml").c_str());
    Path config_folder, schema_folder;
    EXPECT_EQ(kvtest::FailureText([&] { core->GetLocalConfigPath(config_folder, schema_folder); }),
              "Runtime exception: GetLocalConfigPath: fatal: local kolvan xml not found");
}

TEST(LocalConfig, StartLoadsTheChosenCopy) {
    {
        kvtest::EngineEnv env;
        ASSERT_EQ(system(("mkdir -p " + kvtest::ShellQuote(env.AppData())).c_str()), 0);
        // The timestamp is one above the fixture's 1709287200, so this copy wins, and the changed
        // label tells which of the two was loaded. All of this must be in place before the start,
        // which makes the choice.
        kvtest::WriteFile(env.AppData() + "kolvan.xml",
                          Replaced(WithTimestamp("1709287201"), "labelNEW=\"TC Eins\"",
                                   "labelNEW=\"TC Heruntergeladen\""));
        kvtest::WriteFile(env.AppData() + "kolvan.xsd", kvtest::ReadFile(env.Resources() + "kolvan.xsd"));
        auto config = env.Start()->get_config();
        EXPECT_EQ(config->get_current_center()->get_label_new(), "TC Heruntergeladen");
        EXPECT_EQ(config->get_rules().size(), 2u);
        EXPECT_TRUE(config->get_xsd_cache().empty());  // the rules' documents are not loaded
    }
    {
        // A chosen copy that does not validate fails the start.
        kvtest::EngineEnv env;
        // The schema does not know this element. No downloaded copy is written in this
        // environment, so the resource copy is the chosen one.
        kvtest::WriteFile(env.Resources() + "kolvan.xml",
                          Replaced(kFixtureXml, "<rules>", "<unknown/><rules>"));
        // The text joins the outer exception and its cause with "<-", so both messages are pinned
        // here.
        EXPECT_EQ(kvtest::FailureText([&] { env.Start(); }),
                  "Application exception: Kolvan init failed <- Kolvan Tamber config load exception: Unable to load a "
                  "complete config");
    }
}

TEST(LocalConfig, TrustCentreChosenAtTheStart) {
    // Serves the row where 0 is saved and a centre 0 really exists. The first centre is still
    // chosen, so a saved 0 counts as nothing saved.
    const std::string second_numbered_zero = Replaced(kFixtureXml, "TCid=\"2\"", "TCid=\"0\"");
    struct Row {
        const char* what;
        int stored;  // -1: not stored
        std::string document;
        int chosen;
        const char* label;
        bool numbers_from_zero = false;  // a schema that allows a centre numbered 0
    } rows[] = {
        {"the saved one", 2, kFixtureXml, 2, "TC Z\xC3\xBCrich"},
        {"saved number not in the configuration", 5, kFixtureXml, 1, "TC Eins"},
        {"nothing saved", -1, kFixtureXml, 1, "TC Eins"},
        {"saved 0 and a centre numbered 0", 0, second_numbered_zero, 1, "TC Eins", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kvtest::EngineEnv env;
        if (row.stored >= 0) env.SetPreference("trustCenterID", row.stored);
        kvtest::WriteFile(env.Resources() + "kolvan.xml", row.document);
        // The schema's positiveInteger excludes 0. Unless it is widened, the document would fail
        // its validation and the choice of a centre would never be reached.
        if (row.numbers_from_zero)
            kvtest::WriteFile(env.Resources() + "kolvan.xsd",
                              Replaced(kvtest::ReadFile(env.Resources() + "kolvan.xsd"),
                                       "name=\"TCid\" type=\"xs:positiveInteger\"",
                                       "name=\"TCid\" type=\"xs:nonNegativeInteger\""));
        auto config = env.Start()->get_config();
        ASSERT_TRUE(config->get_current_center());
        EXPECT_EQ(config->get_current_center()->get_id(), row.chosen);
        EXPECT_EQ(config->get_current_center()->get_label_new(), row.label);
        // The fallback replaces the saved number as well: in the second row the stored 5 becomes
        // 1.
        EXPECT_EQ(MacAppOptions().GetInt("trustCenterID"), row.chosen);  // stored at once
    }

    // A configuration without any centre (its schema allowing that) fails the start.
    kvtest::EngineEnv env;
    const std::string xml = kFixtureXml;
    // Everything from the centres on is cut off, the closing tag of the root included, so that tag
    // is added again after the empty element.
    kvtest::WriteFile(env.Resources() + "kolvan.xml",
                      xml.substr(0, xml.find("  <centers>")) + "  <centers/>\n</config>\n");
    // In XML Schema minOccurs is 1 when it is not given. Without the explicit 0 the start would
    // fail at the validation, with another message than the one expected below.
    kvtest::WriteFile(env.Resources() + "kolvan.xsd",
                      Replaced(kvtest::ReadFile(env.Resources() + "kolvan.xsd"),
                               "type=\"centerType\" maxOccurs=\"unbounded\"",
                               "type=\"centerType\" minOccurs=\"0\" maxOccurs=\"unbounded\""));
    EXPECT_EQ(kvtest::FailureText([&] { env.Start(); }),
              "Application exception: Kolvan init failed <- Runtime exception: No trust center available");
}

TEST(LocalConfig, SelectingACentreTouchesTheVelcrestClientOnlyWhileNoRunGoes) {
    kvtest::EngineEnv env;
    auto core = env.Start();
    auto config = core->get_config();
    const std::string url1 = "http://localhost:8098/kolvan/tc1/velcrest";
    const std::string url2 = "http://localhost:8098/kolvan/tc2/velcrest";

    // Before any download there is no Velcrest client: only the centre changes.
    core->set_current_trust_center(2);
    EXPECT_EQ(config->get_current_center()->get_id(), 2);
    EXPECT_EQ(MacAppOptions().GetInt("trustCenterID"), 2);
    EXPECT_FALSE(core->get_vc_client());

    HinClient::Waits none;
    none.start_polls = 0;
    none.start_interval = std::chrono::milliseconds(0);
    auto hin = std::make_shared<HinClient>(none);
    // The client starts at the address of centre 2, the current one, so the later change to centre
    // 1 shows in its address.
    auto client = std::make_shared<VelcrestClient>(hin, url2);
    core->set_vc_client(client);
    auto semaphore = core->get_step_semaphore();

    core->set_current_trust_center(1);  // no run: the client follows
    EXPECT_EQ(client->get_connection_uri(), url1);
    // IsGreen also takes the semaphore when it answers true. This check therefore plays the start
    // of a run, and the semaphore stays taken until SetGreen below.
    ASSERT_TRUE(semaphore->IsGreen());  // and the semaphore is free again

    // A run holds the semaphore: only the centre is selected.
    core->set_current_trust_center(2);
    EXPECT_EQ(config->get_current_center()->get_id(), 2);
    // The centre and the client's address differ on purpose now: the selection during a run does
    // not catch up by itself when the run ends.
    EXPECT_EQ(client->get_connection_uri(), url1);
    // Had the selection released a semaphore that it did not hold, this would be true. A false
    // answer takes nothing, so one SetGreen is enough.
    EXPECT_FALSE(semaphore->IsGreen());  // still the run's
    semaphore->SetGreen();

    // An unknown number keeps the centre and points the client at it again.
    client->set_connection_uri("http://elsewhere");
    core->set_current_trust_center(77);
    EXPECT_EQ(config->get_current_center()->get_id(), 2);
    EXPECT_EQ(MacAppOptions().GetInt("trustCenterID"), 2);
    EXPECT_EQ(client->get_connection_uri(), url2);
}
