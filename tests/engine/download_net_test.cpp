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

    // A centre that only a downloaded configuration has: its record stays
    // current (nothing goes to another centre) until a download has it again.
    std::string served = Served("kolvan.xml");
    served.insert(served.find("</centers>"),
                  "<center TCid=\"3\" label=\"Kolvan Trust Center Drei\" labelNEW=\"TC Drei\" esr=\"01-30000-3\" "
                  "ean=\"7601000000303\" rcpt=\"tc2-main\" url=\"" + engine().tc().Url("center") + "\"/>\n  ");
    Serve("/down/config/kolvan.xml", served);
    MakeDownloadDue();
    core()->RunReadStep();
    ASSERT_EQ(3u, config()->get_center_list().size());
    core()->set_current_trust_center(3);
    const CenterInfoPtr third = config()->get_current_center();
    ASSERT_EQ(3, third->get_id());
    engine().tc().Control("{\"paths\": {\"/down/config/kolvan.xml\": {\"status\": 404}}}");
    MakeDownloadDue();
    sink_->Clear();
    core()->RunReadStep();
    ASSERT_EQ(Reader(mlError, 27, Msg(58)), sink_->Events().at(sink_->Events().size() - 2));
    EXPECT_EQ(2u, config()->get_center_list().size());
    EXPECT_TRUE(third == config()->get_current_center());
    EXPECT_EQ(3, config()->GetOptionInt("trustCenterID", 0));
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
