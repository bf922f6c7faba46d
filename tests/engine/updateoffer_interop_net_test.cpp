// The version check and the update offer at the end of a send run, against the
// stand-ins: when the user is asked, on which thread, and what happens to the
// package (signed with the openssl command line, zipped by Python's zipfile).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/SendStep.h"
#include "engine/UpdateOffer.h"
#include "platform/Multiprocessing.h"
#include "tests/support/InstallerStub.h"
#include "tests/support/SendSupport.h"
#include "tests/support/WaitFor.h"

using namespace dorvel::kolvan;
using kvtest::Json;
using kvtest::ReadFile;
using kvtest::ShellQuote;
using kvtest::TempDir;
using kvtest::WriteFile;

namespace {

using namespace kvtest::send;

std::string Cert(const std::string& name) { return kvtest::FixturePath("trustcenter/certs/" + name + ".crt"); }
std::string Key(const std::string& name) { return kvtest::FixturePath("trustcenter/certs/" + name + ".key"); }

struct Asked {
    int calls = 0;
    bool on_main_thread = true;
    std::string title, text, upgrade, later;
};
Asked g_asked;
// Atomic because the test sets it on one thread while the presenter may read it on another.
std::atomic<bool> g_accept{false};

bool Presenter(const std::string& title, const std::string& text, const std::string& upgrade,
               const std::string& later) {
    g_asked.calls++;
    // Once false it stays false, so a single call on another thread is enough to be noticed.
    g_asked.on_main_thread = g_asked.on_main_thread && dorvel::platform::MPIsMainThread();
    g_asked.title = title;
    g_asked.text = text;
    g_asked.upgrade = upgrade;
    g_asked.later = later;
    return g_accept;
}

int g_context = -1;
// Replaces the call to the main thread: it notes the requested context and runs the procedure at
// once on the calling thread, so a test needs nobody to serve the queue.
void* RecordingCall(MPRemoteProcedure procedure, void* parameter, MPRemoteContext context) {
    g_context = context;
    return procedure(parameter);
}

class Update : public kvtest::SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        // The records and the presenter are globals shared by the tests, so each test starts them
        // afresh, with "later" as the answer.
        g_asked = Asked();
        g_accept = false;
        SetNewVersionAlertPresenter(&Presenter);
        kvtest::WriteInstallerStub(stub_.file("kv-test-installer"));
        // Only packages signed with this certificate's key may be opened: Kolvan.pkg is, Other.pkg
        // is not.
        config()->SetOption(kOptionUpdateSigner, Cert("tc1-main"));
        // A bare name, found through PATH, where the stub's folder stands first.
        config()->SetOption(kOptionUpdateInstaller, "kv-test-installer");
        core()->set_auto_update(true);
    }
    void TearDown() override {
        SetNewVersionAlertPresenter(nullptr);
        dorvel::kolvan::testing::SetMainThreadCall(nullptr);
        SendTest::TearDown();
    }

    std::string PackageUrl() const { return engine().tc().Url("base") + "/updates/kolvan.zip"; }
    void Announce(const std::string& version, const std::string& url, const std::string& info = "Version 5") {
        engine().tc().Control("{\"new_version\": {\"currentVersion\": " + kvtest::JsonQuote(version) +
                              ", \"url\": " + kvtest::JsonQuote(url) + ", \"info\": " + kvtest::JsonQuote(info) + "}}");
    }
    // Serves a package of a signed Kolvan.pkg and an Other.pkg signed by someone else.
    void ServePackage() {
        const std::string pkg = "the installer's bytes";
        WriteFile(work_.file("Kolvan.pkg"), pkg);
        WriteFile(work_.file("Other.pkg"), pkg + " too");
        // Each signature goes into a file of its own beside the package. Both are valid as such;
        // they differ in who signed. A failing ASSERT here leaves only this helper, not the test
        // that called it.
        for (const auto& [file, signer] : {std::pair<std::string, std::string>{"Kolvan.pkg", "tc1-main"}, {"Other.pkg", "other"}})
            ASSERT_EQ(kvtest::RunCommand("openssl cms -sign -binary -outform DER -in " + ShellQuote(work_.file(file)) +
                                         " -signer " + ShellQuote(Cert(signer)) + " -inkey " + ShellQuote(Key(signer)) +
                                         " -out " + ShellQuote(work_.file(file + ".sig"))),
                      0);
        const std::string zip = work_.file("kolvan.zip");
        // The entries lie under Kolvan-5/ in the archive, while the tests look for them directly
        // in Folder(), so the folder part of the names must be dropped when unpacking.
        ASSERT_EQ(kvtest::RunCommand("cd " + ShellQuote(work_.path()) + " && " + ShellQuote(kvtest::Python()) +
                                     " -c 'import sys, zipfile\nz = zipfile.ZipFile(\"kolvan.zip\", \"w\")\n"
                                     "for n in sys.argv[1:]: z.write(n, \"Kolvan-5/\" + n)\nz.close()' "
                                     "Kolvan.pkg Kolvan.pkg.sig Other.pkg Other.pkg.sig"),
                  0);
        engine().tc().Control(R"({"paths": {"/updates/kolvan.zip": {"file": )" + kvtest::JsonQuote(zip) + "}}}");
    }
    std::vector<std::string> Installed() const {
        std::vector<std::string> lines;
        const std::string log = stub_.file("argv.log");
        if (!kvtest::FileExists(log)) return lines;
        const std::string text = ReadFile(log);
        // Counts only lines already ended by a newline, so a line the stub is still writing is
        // left out. Without a log the result is empty, meaning that nothing was opened.
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }
    std::vector<Json> Downloads() const {
        std::vector<Json> out;
        for (const Json& r : Requests())
            if (r["path"].str() == "/updates/kolvan.zip") out.push_back(r);
        return out;
    }
    std::string Folder() const { return cache_.path() + "/ch.dorvel.kolvan/TemporaryItems"; }

    TempDir cache_;
    // Members are built in the order of declaration and destroyed in reverse, so each folder must
    // stand before the variable that uses its path; the variable is then restored before the
    // folder goes.
    kvtest::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.path()};
    TempDir stub_;
    kvtest::ScopedEnv path_{"PATH", stub_.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    kvtest::ScopedEnv log_{"KV_INSTALLER_LOG", stub_.file("argv.log")};
    TempDir work_;
};

}  // namespace

TEST_F(Update, NotNewerChangesNothing) {
    // The core's update state, once set, stays for the process: these come first.
    const std::pair<const char*, const char*> rows[] = {
        {"201410131", "equal"}, {"20141013", "a prefix"}, {"10000000000", "a larger number, smaller first byte"},
        {"201410130", "older"},
    };
    // The running version is 201410131. "10000000000" is the larger number, but its first byte 1
    // is below 2, so it must count as older: versions are compared as text, byte by byte.
    for (const auto& [version, what] : rows) {
        SCOPED_TRACE(what);
        Announce(version, PackageUrl());
        core()->RunSendStep();
        // The query itself is sent in every case; only the answer decides that nothing follows.
        EXPECT_EQ(Requests("kolvan.querynewversion2").size(), 1u);
        EXPECT_FALSE(core()->get_update_available());
        EXPECT_EQ(g_asked.calls, 0);
        TearDown();
        SetUp();
    }
    // Newer, but without a package address.
    Announce("201410132", "");
    core()->RunSendStep();
    EXPECT_FALSE(core()->get_update_available());
    EXPECT_EQ(core()->get_update_message(), "");
    EXPECT_EQ(g_asked.calls, 0);
    // The question goes to the Trust Center's own address with the language in upper case.
    const std::vector<Json> queries = Requests("kolvan.querynewversion2");
    // Must hold before the first element is used below.
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["path"].str(), "/rpc/center");
    EXPECT_EQ(queries[0]["rpc"]["params"][2].str(), "201410131");
    EXPECT_EQ(queries[0]["rpc"]["params"][3].str(), "DE");
}

TEST_F(Update, WithTheSwitchOffOnlyTheStateIsSet) {
    Announce("201410132", PackageUrl(), "Neu: 100% mehr");
    // SetUp() turned the switch on. With it off, the version and its message are still recorded,
    // but nobody is asked and nothing is fetched.
    core()->set_auto_update(false);
    core()->RunSendStep();
    EXPECT_TRUE(core()->get_update_available());
    EXPECT_EQ(core()->get_update_message(), "Neu: 100% mehr");
    EXPECT_EQ(g_asked.calls, 0);
    EXPECT_TRUE(Downloads().empty());
}

TEST_F(Update, LaterDownloadsNothingAndAsksAgainNextTime) {
    // Ten digits that begin with the running version 201410131: the longer text counts as newer.
    // The percent signs check that the message is not used as a format.
    Announce("2014101310", PackageUrl(), "Neu: 100% mehr, %s");
    ServePackage();
    dorvel::kolvan::testing::SetMainThreadCall(&RecordingCall);
    core()->RunSendStep();
    EXPECT_EQ(g_context, kMPOwningProcessRemoteContext);
    ASSERT_EQ(g_asked.calls, 1);
    EXPECT_EQ(g_asked.text, Msg(2) + "\r\n\r\nNeu: 100% mehr, %s");
    EXPECT_EQ(g_asked.upgrade, "Jetzt upgraden");
    EXPECT_TRUE(Downloads().empty());
    EXPECT_TRUE(core()->get_update_available());

    // No user interface at all: "later" as well.
    SetNewVersionAlertPresenter(nullptr);
    core()->RunSendStep();
    // Still 1, since no presenter was there to be called.
    EXPECT_EQ(g_asked.calls, 1);
    EXPECT_TRUE(Downloads().empty());

    SetNewVersionAlertPresenter(&Presenter);
    core()->RunSendStep();
    // The earlier "later" was not remembered: a new run asks again.
    EXPECT_EQ(g_asked.calls, 2);
}

TEST_F(Update, TheAlertRunsOnTheMainThreadWhileTheWorkerWaits) {
    Announce("201410132", PackageUrl());
    std::atomic<bool> done{false};
    std::thread worker([&] {
        core()->RunSendStep();
        done = true;
    });
    // This test's thread is the process's main thread: it serves the queue.
    ASSERT_TRUE(dorvel::platform::MPIsMainThread());
    // Waiting and serving must happen together. The worker blocks until the alert has run on this
    // thread, so joining it without serving the queue would never end.
    EXPECT_TRUE(kvtest::WaitFor([&] {
        dorvel::platform::MPProcessRemoteCalls();
        return done.load();
    }));
    worker.join();
    EXPECT_EQ(g_asked.calls, 1);
    EXPECT_TRUE(g_asked.on_main_thread);
}

// Follows an accepted offer to its end: fetched through the proxy, stored, unpacked, signatures
// checked, and the installer started for the one package with the right signer.
TEST_F(Update, AcceptedThePackageComesThroughTheProxyAndOnlyTheSignedOneOpens) {
    Announce("201410132", PackageUrl());
    ServePackage();
    g_accept = true;
    core()->RunSendStep();
    ASSERT_EQ(Downloads().size(), 1u);
    bool proxied = false;
    // The proxy's own record must show the package address as a request it forwarded; the download
    // alone would not prove the route.
    for (const Json& r : engine().hin().hin.Requests("proxy"))
        if (r["target"].str() == PackageUrl() && r["forwarded"].boolean()) proxied = true;
    EXPECT_TRUE(proxied);
    EXPECT_EQ(ReadFile(Folder() + "/kolvan.zip"), ReadFile(work_.file("kolvan.zip")));
    // The stub runs as a separate process and may still be writing its log when the send step
    // returns, so the test polls for both lines.
    EXPECT_TRUE(kvtest::WaitFor([&] { return Installed().size() >= 2; }));
    EXPECT_EQ(Installed(), (std::vector<std::string>{"1", Folder() + "/Kolvan.pkg"}));
    // The foreign package was unpacked as well, so its absence from the installer's log is not due
    // to a missing file.
    EXPECT_TRUE(kvtest::FileExists(Folder() + "/Other.pkg"));
}

TEST_F(Update, APackageThatCannotBeHadIsLeftAlone) {
    Announce("201410132", PackageUrl());
    g_accept = true;
    // 404 from the server: nothing written.
    core()->RunSendStep();
    // The package was asked for once, and the error page must not be stored in its place.
    EXPECT_EQ(Downloads().size(), 1u);
    EXPECT_FALSE(kvtest::FileExists(Folder() + "/kolvan.zip"));

    // An address off the whitelist is not asked for at all.
    ServePackage();
    // Same port and path on another host. The package is being served by now, so only the address
    // can stop the download.
    Announce("201410132", "http://127.0.0.2:" + std::to_string(engine().tc().port()) + "/updates/kolvan.zip");
    core()->RunSendStep();
    // Still the one request from the first run.
    EXPECT_EQ(Downloads().size(), 1u);
    EXPECT_FALSE(kvtest::FileExists(Folder() + "/kolvan.zip"));
    EXPECT_TRUE(Installed().empty());
}
