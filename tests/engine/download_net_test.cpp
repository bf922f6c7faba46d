// The online configuration download through the HIN proxy against the
// stand-ins: what a success leaves behind, and the fall-back to the local
// configuration for every failure, each seen by its events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Clock.h"
#include "engine/Kolvan.h"
#include "foundation/Localize.h"
#include "model/CredentialCache.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelSupport.h"
#include "tests/support/StandinEngine.h"
#include "tests/support/WaitFor.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using dorvel::common::Localize;
using kvtest::Event;
using kvtest::JsonQuote;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

std::string Msg(int id) { return Localize::getString(id); }

Event Reader(int level, long code, const std::string& text, int cls = mcModule) {
    return {level, cls, moPReader, code, "", text};
}

const std::string kLoadFailed = "Kolvan Tamber config load exception: Unable to load a complete config";

class Download : public kvtest::StandinEngineTest {
protected:
    // What the stand-in serves of the fixture Trust Center, with its address.
    std::string Served(const std::string& relative) {
        std::string text = ReadFile(engine().TcRoot() + "/" + relative);
        const std::string marker = "@TC_URL@";
        for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos;)
            text.replace(at, marker.size(), engine().tc().Url("base"));
        return text;
    }
    // Serves the text at the path instead of the fixture's file.
    void Serve(const std::string& path, const std::string& text) {
        const std::string file = Dir() + "/served-" + std::to_string(++served_);
        WriteFile(file, text);
        engine().tc().Control("{\"paths\": {" + JsonQuote(path) + ": {\"file\": " + JsonQuote(file) + "}}}");
    }
    std::string Stored(const char* name) {
        const std::string path = engine().AppData() + "/" + name;
        return kvtest::FileExists(path) ? ReadFile(path) : std::string("<none>");
    }
    int served_ = 0;
};

}  // namespace

TEST_F(Download, ASuccessLeavesTheNewConfigurationAndItsClients) {
    const auto client = core()->get_vc_client();
    const auto cache = core()->get_credential_cache();
    std::filesystem::remove(engine().AppData() + "/kolvan.xml");
    std::filesystem::remove(engine().AppData() + "/kolvan.xsd");
    MakeDownloadDue();
    EXPECT_TRUE(core()->DownloadConfigRequired());
    core()->RunReadStep();
    EXPECT_EQ((std::vector<Event>{Reader(mlInfo, 0, Msg(59)), Reader(mlInfo, 0, Msg(60)),
                                  Reader(mlInfo, 0, "Einlesen gestartet"), Reader(mlInfo, 0, "0 Dateien werden bearbeitet", mcCount),
                                  Reader(mlWarning, 4, Msg(31)),
                                  Reader(mlInfo, 1, "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien")}),
              sink_->Events());
    EXPECT_TRUE(config()->Good());
    EXPECT_FALSE(core()->DownloadConfigRequired());
    EXPECT_EQ(1, config()->get_current_center()->get_id());
    ASSERT_NE(nullptr, core()->get_vc_client());
    EXPECT_NE(client, core()->get_vc_client());
    EXPECT_EQ(engine().tc().Url("center"), core()->get_vc_client()->get_connection_uri());
    EXPECT_NE(cache, core()->get_credential_cache());
    EXPECT_EQ(core()->get_credential_cache(), config()->get_credential_cache());
    // Kept for the next start as received.
    EXPECT_EQ(Served("kolvan.xml"), Stored("kolvan.xml"));
    EXPECT_EQ(Served("kolvan.xsd"), Stored("kolvan.xsd"));
    kvtest::ExpectAllThroughProxy(engine().hin().hin, engine().tc());
}

// The stored document and schema are the pair the next start validates one
// against the other: a store that fails for one of them (the disk full after
// the smaller schema) keeps the earlier pair, never a new schema beside the
// earlier document.
TEST_F(Download, TheStoredPairIsReplacedWholeOrNotAtAll) {
    WriteFile(engine().AppData() + "/kolvan.xml", "earlier xml");
    WriteFile(engine().AppData() + "/kolvan.xsd", "earlier xsd");
    std::string large = Served("kolvan.xml");
    large.insert(large.find("?>") + 2, "\n<!--" + std::string(20000, 'x') + "-->");
    ASSERT_LT(Served("kolvan.xsd").size(), 10000u);
    Serve("/down/config/kolvan.xml", large);
    MakeDownloadDue();
    kvtest::LogCapture log;
    {
        kvtest::FileSizeLimit limit(10000);
        core()->RunReadStep();
    }
    EXPECT_EQ(Reader(mlInfo, 0, Msg(60)), sink_->Events().at(1));
    EXPECT_TRUE(config()->Good());
    EXPECT_EQ("earlier xml", Stored("kolvan.xml"));
    EXPECT_EQ("earlier xsd", Stored("kolvan.xsd"));
    EXPECT_TRUE(log.Contains("not stored: File too large")) << log.Text();
    for (const std::string& name : Names(engine().AppData()))
        EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;  // no temporary file left

    // Both go when both can be written.
    core()->get_config()->Reset();
    core()->RunReadStep();
    EXPECT_EQ(large, Stored("kolvan.xml"));
    EXPECT_EQ(Served("kolvan.xsd"), Stored("kolvan.xsd"));
}

TEST_F(Download, EveryFailureFallsBackToTheLocalConfiguration) {
    const std::string served = Served("kolvan.xml");
    const std::string noCentres = served.substr(0, served.find("<centers>")) + "<centers/>\n</config>\n";
    std::string openSchema = Served("kolvan.xsd");
    openSchema.replace(openSchema.find("maxOccurs=\"unbounded\"/>", openSchema.find("name=\"center\"")),
                       std::string("maxOccurs=\"unbounded\"/>").size(),
                       "minOccurs=\"0\" maxOccurs=\"unbounded\"/>");
    std::string otherCerts = served;
    otherCerts.replace(otherCerts.find(engine().tc().Url("cert")), engine().tc().Url("cert").size(),
                       "http://127.0.0.2:9/certs");
    kvtest::TempDir packageDir;
    const std::string withoutSchema = kvtest::MakePackage(packageDir, "--omit invoice_v4.xsd");

    const std::string base = engine().tc().Url("base");
    const struct {
        const char* name;
        std::function<void()> fault;
        std::vector<Event> own;  // the download's own events
        std::string failure;     // the text of the debug event
    } rows[] = {
        {"configuration document missing",
         [&] { engine().tc().Control("{\"paths\": {\"/down/config/kolvan.xml\": {\"status\": 404}}}"); },
         {}, kLoadFailed},
        {"schema missing",
         [&] { engine().tc().Control("{\"paths\": {\"/down/schemas/kolvan.xsd\": {\"status\": 404}}}"); },
         {}, kLoadFailed},
        {"package missing",
         [&] { engine().tc().Control("{\"paths\": {\"/down/kv-schemas.zip\": {\"status\": 404}}}"); },
         {}, kLoadFailed},
        {"a schema missing from the package", [&] { Serve("/down/kv-schemas.zip", withoutSchema); }, {},
         kLoadFailed},
        {"a configuration without centres",
         [&] {
             Serve("/down/config/kolvan.xml", noCentres);
             Serve("/down/schemas/kolvan.xsd", openSchema);
         },
         {}, "Kolvan Tamber config load exception: Kolvan::LoadOnlineConfig: config is not complete"},
        {"certificates from a location off the whitelist",
         [&] { Serve("/down/config/kolvan.xml", otherCerts); }, {},
         "Kolvan Tamber config load exception: Url is not secure: http://127.0.0.2:9/certs"},
        {"every location off the whitelist", [&] { engine().Whitelist({"127.0.0.2"}); }, {},
         "Kolvan Tamber config load exception: Url is not secure: " + base + "/down/config"},
        {"HIN client without connection", [&] { engine().hin().hin.Control("{\"connected\": false}"); },
         {Reader(mlError, 16, Msg(16))},
         "Kolvan Tamber config load exception: [Kolvan::LoadOnlineConfig][Failed to start secure client]"},
        {"login unknown to the HIN client", [&] { config()->set_sec_client_login("nobody"); },
         {Reader(mlError, 24, Msg(55))},
         "Kolvan Tamber config load exception: [Kolvan::LoadOnlineConfig][Failed to start secure client]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // What an earlier download stored.
        WriteFile(engine().AppData() + "/kolvan.xml", "earlier xml");
        WriteFile(engine().AppData() + "/kolvan.xsd", "earlier xsd");
        const auto client = core()->get_vc_client();
        PutInvoice("valid-v4.xml", Invoices(), "a.xml");
        row.fault();
        MakeDownloadDue();
        core()->RunReadStep();

        std::vector<Event> expected{Reader(mlInfo, 0, Msg(59))};
        expected.insert(expected.end(), row.own.begin(), row.own.end());
        expected.push_back(Reader(mlDebug, 27, row.failure));
        expected.push_back(Reader(mlError, 27, Msg(58)));
        expected.push_back(Reader(mlInfo, 1, "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
        EXPECT_EQ(expected, sink_->Events());

        // The local configuration, its centre chosen again, nothing replaced.
        EXPECT_EQ(2u, config()->get_center_list().size());
        EXPECT_EQ(1, config()->get_current_center()->get_id());
        EXPECT_FALSE(config()->Good());
        EXPECT_EQ(client, core()->get_vc_client());
        EXPECT_TRUE(core()->DownloadConfigRequired());
        EXPECT_EQ("earlier xml", Stored("kolvan.xml"));
        EXPECT_EQ("earlier xsd", Stored("kolvan.xsd"));
        EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Invoices()));
        TearDown();
        // The next download works again.
        SetUp();
        EXPECT_FALSE(core()->DownloadConfigRequired());
        TearDown();
    }
}

namespace {

// A package of the fixture's schemas and stylesheets, changed: a document
// replaced (or left out with the text "-"), or an entry of so many zero bytes.
std::string Package(const kvtest::TempDir& dir, const std::map<std::string, std::string>& changes,
                    const std::map<std::string, long long>& zeros = {}) {
    std::map<std::string, std::string> documents;
    for (const char* folder : {"schemas", "transformers"})
        for (const auto& entry : std::filesystem::directory_iterator(kvtest::FixturePath(std::string("trustcenter/") + folder)))
            documents[entry.path().filename().string()] = ReadFile(entry.path().string());
    for (const auto& [name, text] : changes) {
        if (text == "-")
            documents.erase(name);
        else
            documents[name] = text;
    }
    std::string entries = "[";
    for (const auto& [name, text] : documents)
        entries += (entries.size() > 1 ? "," : "") + std::string("{\"name\": ") + JsonQuote(name) +
                   ", \"data\": " + JsonQuote(text) + "}";
    for (const auto& [name, n] : zeros)
        entries += ",{\"name\": " + JsonQuote(name) + ", \"zeros\": " + std::to_string(n) + "}";
    entries += "]";
    WriteFile(dir.file("entries.json"), entries);
    const std::string out = dir.file("package.zip");
    EXPECT_EQ(0, kvtest::RunCommand(kvtest::ShellQuote(kvtest::Python()) + " " +
                                    kvtest::ShellQuote(std::string(KOLVAN_SOURCE_DIR) + "/tests/support/make_zip.py") +
                                    " " + kvtest::ShellQuote(out) + " " + kvtest::ShellQuote(dir.file("entries.json"))));
    return ReadFile(out);
}

}  // namespace

TEST_F(Download, OutsideInputThatBrokeTheLayersFailsCleanly) {
    // A stylesheet that the included one imports back.
    std::string common = ReadFile(kvtest::FixturePath("trustcenter/transformers/tc-common.xsl"));
    common.insert(common.find("<xsl:template"), "<xsl:import href=\"tc-request-v4.xsl\"/>\n  ");
    std::string costly = Served("kolvan.xml");
    costly.replace(costly.find("urn:kolvan:invoice:4\\.0"), std::string("urn:kolvan:invoice:4\\.0").size(),
                   "((a{1,100}){1,100}){1,100}");
    kvtest::TempDir stray;
    // Files that a reference relative to nothing would once have found.
    WriteFile(stray.file("invoice_v4_types.xsd"), ReadFile(kvtest::FixturePath("trustcenter/schemas/invoice_v4_types.xsd")));
    WriteFile(stray.file("tc-common.xsl"), ReadFile(kvtest::FixturePath("trustcenter/transformers/tc-common.xsl")));
    const struct {
        const char* name;
        std::function<void(const kvtest::TempDir&)> fault;
        std::string failure;              // the debug event's text
        std::vector<std::string> records;  // in the diagnostic log
    } rows[] = {
        {"a stylesheet cycle",
         [&](const kvtest::TempDir& d) { Serve("/down/kv-schemas.zip", Package(d, {{"tc-common.xsl", common}})); },
         kLoadFailed,
         {"include or import cycle", "Config::ReloadDocumentCache load xsl document tc-request-v4.xsl failed"}},
        {"a selection expression too costly", [&](const kvtest::TempDir&) { Serve("/down/config/kolvan.xml", costly); },
         "Kolvan Tamber config load exception: Kolvan::LoadOnlineConfig: config is not complete",
         {"[RuleRegex::Compile][selection expression refused"}},
        {"an entry of a gibibyte",
         [&](const kvtest::TempDir& d) { Serve("/down/kv-schemas.zip", Package(d, {{"tc-stamp.xsl", "-"}}, {{"tc-stamp.xsl", 1LL << 30}})); },
         kLoadFailed,
         {"[Unzip::ExtractAllFiles][entry tc-stamp.xsl makes the archive too large"}},
        {"references missing, files of their names in the working folder",
         [&](const kvtest::TempDir& d) {
             Serve("/down/kv-schemas.zip", Package(d, {{"invoice_v4_types.xsd", "-"}, {"tc-common.xsl", "-"}}));
             ASSERT_EQ(0, ::chdir(stray.path().c_str()));
         },
         kLoadFailed,
         {"[RefDocumentLoader::fileOpen][invoice_v4_types.xsd][not resolved",
          "[libxml2][invoice_v4.xsd]"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        kvtest::TempDir scratch;
        row.fault(scratch);
        MakeDownloadDue();
        kvtest::LogCapture log;
        core()->RunReadStep();
        ASSERT_EQ(0, ::chdir("/"));
        ASSERT_GE(sink_->Events().size(), 2u);
        EXPECT_EQ(Reader(mlDebug, 27, row.failure), sink_->Events()[1]);
        EXPECT_EQ(2u, config()->get_center_list().size());
        EXPECT_FALSE(config()->Good());
        for (const std::string& record : row.records) EXPECT_TRUE(log.Contains(record)) << record << "\n" << log.Text();
        TearDown();
    }
}

TEST_F(Download, PreconditionsChangeNothing) {
    const CenterInfoPtr centre = config()->get_current_center();
    const std::string url = centre->get_url();
    const struct {
        const char* name;
        std::function<void()> change;
        Event message;
    } rows[] = {
        {"centre URL of seven characters", [&] { centre->set_url("http://"); },
         {mlError, mcModule, moPChecker, 9, "", Msg(45)}},
        {"login of two characters", [&] { config()->set_sec_client_login("kv"); },
         {mlError, mcModule, moPChecker, 8, "", Msg(35)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        MakeDownloadDue();
        row.change();
        kvtest::LogCapture log;
        core()->RunReadStep();
        EXPECT_EQ((std::vector<Event>{Reader(mlInfo, 0, Msg(59)), row.message,
                                      Reader(mlInfo, 1, "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien")}),
                  sink_->Events());
        // Nothing fell back: the emptied configuration stays as it was.
        EXPECT_EQ(0u, config()->get_center_list().size());
        centre->set_url(url);
        TearDown();
    }
    // A URL of eight characters passes; the new document's centre replaces it.
    SetUp();
    MakeDownloadDue();
    centre->set_url("http://a");
    core()->RunReadStep();
    EXPECT_EQ(Reader(mlInfo, 0, Msg(60)), sink_->Events().at(1));
    EXPECT_EQ(url, config()->get_current_center()->get_url());
    centre->set_url(url);
}

TEST_F(Download, CancelDuringTheLoginWaitAndAfterIt) {
    // During the wait: the HIN client never authenticates until cancel.
    engine().hin().hin.Control("{\"never_auth\": true, \"authenticated\": false}");
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    MakeDownloadDue();
    const auto posts = [&] {
        size_t n = 0;
        for (const auto& r : engine().hin().hin.Requests("api")) n += r["method"].str() == "POST";
        return n;
    };
    const size_t before = posts();
    std::thread cancel([&] {
        // The login was asked for: the wait has begun.
        kvtest::WaitFor([&] { return posts() > before; });
        core()->StopRunningStep();
    });
    core()->RunReadStep();
    cancel.join();
    EXPECT_EQ((std::vector<Event>{Reader(mlInfo, 0, Msg(59)), Reader(mlError, 24, Msg(55)),
                                  Reader(mlDebug, 27, "Kolvan Tamber config load exception: [Kolvan::LoadOnlineConfig][Failed to start secure client]"),
                                  Reader(mlError, 27, Msg(58)),
                                  Reader(mlInfo, 1, "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien")}),
              sink_->Events());
    EXPECT_EQ(2u, config()->get_center_list().size());

    // After it: the download ends quietly, the local configuration back; the
    // step stops at its own check.
    TearDown();
    SetUp();
    const auto client = core()->get_vc_client();
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    MakeDownloadDue();
    sink_->hook = [](const Event& e) {
        if (e.code == 0 && e.text == Msg(59)) AbstractStep::stop_ = true;
    };
    core()->RunReadStep();
    sink_->hook = nullptr;
    EXPECT_EQ((std::vector<Event>{Reader(mlInfo, 0, Msg(59)), Reader(mlInfo, 0, Msg(60)),
                                  Reader(mlInfo, 0, "Einlesen gestartet"), Reader(mlInfo, 1, "1 Dateien werden bearbeitet", mcCount),
                                  Reader(mlWarning, 5, Msg(32)),
                                  Reader(mlInfo, 1, "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien")}),
              sink_->Events());
    EXPECT_EQ(client, core()->get_vc_client());
    EXPECT_EQ(2u, config()->get_center_list().size());
    EXPECT_TRUE(core()->DownloadConfigRequired());
    EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Invoices()));
}

// The core started with centre 1 stored; the user then chose centre 2. A
// download that fails goes back to the local configuration, but not to the
// centre of the start: the invoices of the run's next steps are encrypted for,
// and sent to, the centre the user chose.
TEST_F(Download, AFailedDownloadKeepsTheCentreTheUserChose) {
    ASSERT_EQ(1, config()->GetOptionInt("trustCenterID", 0));
    core()->set_current_trust_center(2);
    ASSERT_EQ(2, config()->get_current_center()->get_id());
    for (const char* fault : {"{\"paths\": {\"/down/config/kolvan.xml\": {\"status\": 404}}}",
                              "{\"paths\": {\"/down/kv-schemas.zip\": {\"status\": 404}}}"}) {
        SCOPED_TRACE(fault);
        engine().tc().Control(fault);
        MakeDownloadDue();
        core()->RunReadStep();
        ASSERT_EQ(Reader(mlError, 27, Msg(58)), sink_->Events().at(sink_->Events().size() - 2));
        EXPECT_EQ(2u, config()->get_center_list().size());
        // The local configuration's record of that centre, stored again.
        EXPECT_EQ(2, config()->get_current_center()->get_id());
        EXPECT_TRUE(config()->get_center_list().at(1) == config()->get_current_center());
        EXPECT_EQ(2, config()->GetOptionInt("trustCenterID", 0));
        engine().tc().Control("{\"reset\": true}");
        sink_->Clear();
    }
    // The next download keeps it too.
    core()->RunReadStep();
    EXPECT_TRUE(config()->Good());
    EXPECT_EQ(2, config()->get_current_center()->get_id());

    // A centre that only a downloaded configuration has: after a failed
    // download none of its records stays current, neither the one of the
    // download before nor the one of the rejected download itself (the local
    // configuration has no centre of its number): the default centre takes over.
    const auto withThird = [&](const std::string& url, const std::string& certs) {
        std::string served = Served("kolvan.xml");
        served.insert(served.find("</centers>"),
                      "<center TCid=\"3\" label=\"Kolvan Trust Center Drei\" labelNEW=\"TC Drei\" esr=\"01-30000-3\" "
                      "ean=\"7601000000303\" rcpt=\"tc2-main\" url=\"" + url + "\"/>\n  ");
        served.replace(served.find(engine().tc().Url("cert")), engine().tc().Url("cert").size(), certs);
        return served;
    };
    const std::string centre = engine().tc().Url("center"), certs = engine().tc().Url("cert");
    const struct {
        const char* name;
        std::function<void()> fault;
    } rows[] = {
        {"the document missing",
         [&] { engine().tc().Control("{\"paths\": {\"/down/config/kolvan.xml\": {\"status\": 404}}}"); }},
        {"the new document's certificates off the whitelist",
         [&] { Serve("/down/config/kolvan.xml", withThird(centre + "/moved", "http://127.0.0.2:9/certs")); }},
        {"the new document's centre off the whitelist",
         [&] { Serve("/down/config/kolvan.xml", withThird("http://127.0.0.2:9/tc3", certs)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Serve("/down/config/kolvan.xml", withThird(centre, certs));
        MakeDownloadDue();
        core()->RunReadStep();
        ASSERT_EQ(3u, config()->get_center_list().size());
        core()->set_current_trust_center(3);
        ASSERT_EQ(3, config()->get_current_center()->get_id());
        row.fault();
        MakeDownloadDue();
        sink_->Clear();
        core()->RunReadStep();
        ASSERT_EQ(Reader(mlError, 27, Msg(58)), sink_->Events().at(sink_->Events().size() - 2));
        EXPECT_EQ(2u, config()->get_center_list().size());
        EXPECT_EQ(1, config()->get_current_center()->get_id());
        EXPECT_TRUE(config()->get_center_list().at(0) == config()->get_current_center());
        EXPECT_EQ(1, config()->GetOptionInt("trustCenterID", 0));
        engine().tc().Control("{\"reset\": true}");
    }
}

TEST_F(Download, ANewConfigurationWithoutThePreviousCentreKeepsItsRecord) {
    core()->set_current_trust_center(2);
    const CenterInfoPtr previous = config()->get_current_center();
    ASSERT_EQ(2, previous->get_id());
    std::string served = Served("kolvan.xml");
    const size_t second = served.find("<center TCid=\"2\"");
    served.erase(second, served.find("/>", second) + 2 - second);
    Serve("/down/config/kolvan.xml", served);
    MakeDownloadDue();
    core()->RunReadStep();
    EXPECT_TRUE(config()->Good());
    EXPECT_EQ(1u, config()->get_center_list().size());
    EXPECT_EQ(previous, config()->get_current_center());
    EXPECT_EQ(previous->get_url(), core()->get_vc_client()->get_connection_uri());
}

TEST_F(Download, DueByAge) {
    const std::time_t start = std::time(nullptr);
    dorvel::kolvan::testing::SetClock([start] { return start; });
    MakeDownloadDue();
    core()->RunReadStep();
    const struct {
        long age;
        bool due;
        const char* record;
    } rows[] = {
        {35000, false, "[config is 35000 s old -> download not required]"},
        {36000, false, "[config is 36000 s old -> download not required]"},
        {36001, true, "[config is 36001 s old -> download required]"},
        {-5, false, "[config is -5 s old -> download not required]"},
        {1000000, true, "[config is 1e+06 s old -> download required]"},
    };
    for (const auto& row : rows) {
        dorvel::kolvan::testing::SetClock([&] { return start + row.age; });
        kvtest::LogCapture log;
        EXPECT_EQ(row.due, core()->DownloadConfigRequired()) << row.age;
        EXPECT_TRUE(log.Contains(row.record)) << log.Text();
    }
    dorvel::kolvan::testing::SetClock({});
}

// ---------------------------------------------------------------- the new document checked whole

namespace {

// The text with the value of the attribute `name` of the first element that
// begins with `element` replaced.
std::string WithAttribute(std::string text, const std::string& element, const std::string& name,
                          const std::string& value) {
    const size_t at = text.find(element);
    const size_t begin = text.find(name + "=\"", at) + name.size() + 2;
    text.replace(begin, text.find('"', begin) - begin, value);
    return text;
}

// Small comments (and line ends) after the XML declaration until the text has
// exactly `bytes` bytes.
std::string Grown(std::string text, size_t bytes) {
    std::string comments = "\n";
    const std::string comment = "<!--" + std::string(53, 'x') + "-->\n";
    while (text.size() + comments.size() + comment.size() <= bytes) comments += comment;
    comments.append(bytes - text.size() - comments.size(), '\n');
    return text.insert(text.find("?>") + 2, comments);
}

}  // namespace

// Only HTTP and HTTPS addresses of a whitelisted host are secure: another
// scheme of the same host is not.
TEST_F(Download, OnlyWebAddressesOfAWhitelistedHostAreSecure) {
    const std::string host = "127.0.0.1:" + std::to_string(engine().tc().port());
    const struct {
        std::string url;
        bool secure;
    } rows[] = {
        {"http://" + host + "/down", true},     {"https://" + host + "/down", true},
        {"HTTP://" + host + "/down", true},     {"ftp://" + host + "/down", false},
        {"file://" + host + "/etc/passwd", false}, {"gopher://" + host + "/", false},
        {"ws://" + host + "/", false},          {"//" + host + "/down", false},
        {host + "/down", false},                {"http://127.0.0.2:9/down", false},
        {"", false},
    };
    const auto sec = core()->get_sec_client();
    ASSERT_TRUE(sec);
    for (const auto& row : rows) EXPECT_EQ(sec->IsUrlSecure(row.url), row.secure) << row.url;
}

// Every address the new document names (its download and certificate
// locations, each centre's address) must pass the whitelist before anything of
// it is kept: one off the whitelist, or of a scheme the engine does not speak,
// refuses the whole download, which falls back with nothing stored.
TEST_F(Download, EveryAddressOfTheNewDocumentIsCheckedBeforeAnythingIsKept) {
    const std::string base = engine().tc().Url("base");
    const std::string host = "127.0.0.1:" + std::to_string(engine().tc().port());
    const std::string ftp = "ftp://" + host;
    const std::string served = Served("kolvan.xml");
    const struct {
        const char* name;
        std::string document;
        std::string refused;  // "" when the download is accepted
    } rows[] = {
        {"download location off the whitelist", WithAttribute(served, "<config", "url_down", "http://127.0.0.2:9/down"),
         "http://127.0.0.2:9/down"},
        {"download location of another scheme", WithAttribute(served, "<config", "url_down", ftp + "/down"),
         ftp + "/down"},
        {"certificate location of another scheme", WithAttribute(served, "<config", "url_cert", ftp + "/certs"),
         ftp + "/certs"},
        // Its password is shown to no one: the message names the host alone.
        {"certificate location with a password off the whitelist",
         WithAttribute(served, "<config", "url_cert", "http://kv:secret@127.0.0.2:9/certs"),
         "http://127.0.0.2:9/certs"},
        {"the current centre off the whitelist",
         WithAttribute(served, "<center TCid=\"1\"", "url", "http://127.0.0.2:9/rpc/center"),
         "http://127.0.0.2:9/rpc/center"},
        {"another centre off the whitelist",
         WithAttribute(served, "<center TCid=\"2\"", "url", "http://127.0.0.2:9/rpc/center"),
         "http://127.0.0.2:9/rpc/center"},
        {"another centre of another scheme",
         WithAttribute(served, "<center TCid=\"2\"", "url", "file:///etc/passwd"), "file:///etc/passwd"},
        {"a centre over HTTPS of a whitelisted host",
         WithAttribute(served, "<center TCid=\"2\"", "url", "https://" + host + "/rpc/center"), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        WriteFile(engine().AppData() + "/kolvan.xml", "earlier xml");
        WriteFile(engine().AppData() + "/kolvan.xsd", "earlier xsd");
        const auto client = core()->get_vc_client();
        Serve("/down/config/kolvan.xml", row.document);
        MakeDownloadDue();
        core()->RunReadStep();
        if (row.refused.empty()) {
            EXPECT_EQ(Reader(mlInfo, 0, Msg(60)), sink_->Events().at(1));
            EXPECT_TRUE(config()->Good());
            EXPECT_EQ(row.document, Stored("kolvan.xml"));
        } else {
            EXPECT_EQ(Reader(mlDebug, 27, "Kolvan Tamber config load exception: Url is not secure: " + row.refused),
                      sink_->Events().at(1));
            EXPECT_FALSE(config()->Good());
            EXPECT_EQ(2u, config()->get_center_list().size());
            EXPECT_EQ(base + "/down", static_cast<const Config&>(*config()).get_url_down());
            EXPECT_EQ(base + "/rpc/center", config()->get_current_center()->get_url());
            EXPECT_EQ(client, core()->get_vc_client());
            EXPECT_EQ("earlier xml", Stored("kolvan.xml"));
            EXPECT_EQ("earlier xsd", Stored("kolvan.xsd"));
            EXPECT_TRUE(core()->DownloadConfigRequired());
        }
        TearDown();
    }
}

// A configuration document or schema of more than 4 MiB is refused at the
// download (the existing fall-back; nothing stored), one of 4 MiB is taken.
TEST_F(Download, AConfigurationOfMoreThanFourMebibytesIsRefused) {
    const size_t limit = size_t(4) << 20;
    const struct {
        const char* name;
        const char* path;
        std::string text;
        bool refused;
    } rows[] = {
        {"a document of 5 MiB of small comments", "/down/config/kolvan.xml", Grown(Served("kolvan.xml"), 5 << 20), true},
        {"a schema of 5 MiB of small comments", "/down/schemas/kolvan.xsd", Grown(Served("kolvan.xsd"), 5 << 20), true},
        {"a document of 4 MiB and one byte", "/down/config/kolvan.xml", Grown(Served("kolvan.xml"), limit + 1), true},
        {"a document of 4 MiB", "/down/config/kolvan.xml", Grown(Served("kolvan.xml"), limit), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        const std::string& text = row.text;
        WriteFile(engine().AppData() + "/kolvan.xml", "earlier xml");
        WriteFile(engine().AppData() + "/kolvan.xsd", "earlier xsd");
        Serve(row.path, text);
        MakeDownloadDue();
        kvtest::LogCapture log;
        core()->RunReadStep();
        if (row.refused) {
            EXPECT_EQ(Reader(mlDebug, 27, kLoadFailed), sink_->Events().at(1));
            EXPECT_TRUE(log.Contains(std::string("[Kolvan::LoadOnlineConfig][") +
                                     (std::string(row.path).find("xsd") != std::string::npos ? "kolvan.xsd" : "kolvan.xml") +
                                     " of " + std::to_string(text.size()) + " bytes refused: larger than 4194304 bytes]"))
                << log.Text().substr(0, 2000);
            EXPECT_EQ("earlier xml", Stored("kolvan.xml"));
            EXPECT_EQ("earlier xsd", Stored("kolvan.xsd"));
            EXPECT_FALSE(config()->Good());
        } else {
            EXPECT_EQ(Reader(mlInfo, 0, Msg(60)), sink_->Events().at(1));
            EXPECT_EQ(text, Stored("kolvan.xml"));
        }
        TearDown();
    }
}

// ---------------------------------------------------------------- the current centre's recipients

// A new configuration that encrypts for other recipients of the current centre
// says so in a WARN event with the old and the new recipients; the same ones
// in another order, or a change of another centre, say nothing.
TEST_F(Download, ChangedRecipientsOfTheCurrentCentreAreSaid) {
    const std::string served = Served("kolvan.xml");
    const std::string changed = "Die Empf\xC3\xA4nger des Trust Centers TC Eins wurden ge\xC3\xA4ndert "
                                "(bisher: tc1-main, tc1-backup; neu: tc1-main, tc1-next)";
    const struct {
        const char* name;
        std::string document;
        std::vector<Event> warnings;
    } rows[] = {
        {"the same recipients", served, {}},
        {"the same recipients in another order", WithAttribute(served, "<center TCid=\"1\"", "rcpt", "tc1-backup,tc1-main"),
         {}},
        {"another centre's recipients", WithAttribute(served, "<center TCid=\"2\"", "rcpt", "tc2-next"), {}},
        {"one recipient replaced", WithAttribute(served, "<center TCid=\"1\"", "rcpt", "tc1-main, tc1-next"),
         {Reader(mlWarning, 9, changed)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        MakeDownloadDue();  // the Trust Center's configuration as it was
        core()->RunReadStep();
        sink_->Clear();
        ASSERT_EQ("tc1-main, tc1-backup", config()->get_current_center()->get_rcpt());
        Serve("/down/config/kolvan.xml", row.document);
        MakeDownloadDue();
        core()->RunReadStep();
        // Said before the download's end (message 60): the new configuration is in effect.
        const std::vector<Event> events = sink_->Events();
        ASSERT_GE(events.size(), 2 + row.warnings.size());
        EXPECT_EQ(row.warnings, std::vector<Event>(events.begin() + 1, events.begin() + 1 + row.warnings.size()));
        EXPECT_EQ(Reader(mlInfo, 0, Msg(60)), events.at(1 + row.warnings.size()));
        EXPECT_EQ(row.warnings, sink_->Of(mcModule, 9));
        TearDown();
    }
}
