// The download window against the Trust Center stand-in, on Qt's off-screen
// platform, and the update offer's message box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QSocketNotifier>
#include <unistd.h>
#include <cstdio>

#include "engine/Kolvan.h"
#include "engine/StepSemaphore.h"
#include "macosx/download/DownloadCtrl.h"
#include "macosx/download/UpdateAlert.h"
#include "macosx/download/kvDownload.h"
#include "macosx/kvInterface.h"
#include "tests/support/CFSupport.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/StandinEngine.h"
#include "tests/support/WaitFor.h"
#include "tests/support/TestSupport.h"

using dorvel::kolvan::DownloadCtrl;

namespace {

const QStringList kDone{"Connecting...", "Downloading...", "Done!"};

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        DownloadCtrl::set_timeout(std::chrono::seconds(60));
    }
    void TearDown() override { DownloadCtrl::set_timeout(std::chrono::seconds(60)); }

    static std::string Cert(const std::string& name) {
        return kvtest::ReadFile(kvtest::FixturePath("trustcenter/certs/" + name));
    }

    kvtest::TempDir dir;
};

}  // namespace

TEST_F(Download, TwoDownloadsInARowEachWaitForTheirOwnEnd) {
    kvtest::TrustCenterStandin tc;
    const struct {
        const char* name;
        std::string dest;
    } rows[] = {{"tc1-main", dir.file("first.crt")}, {"tc2-main", dir.file("second.crt")}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string url = tc.Url("cert") + "/" + row.name + ".crt";
        ASSERT_EQ(doDownload(url.c_str(), row.dest.c_str()), 0);
        DownloadCtrl* ctrl = DownloadCtrl::shared();
        ASSERT_NE(ctrl, nullptr);
        EXPECT_TRUE(ctrl->isDone());
        EXPECT_EQ(ctrl->shown(), kDone);
        EXPECT_DOUBLE_EQ(ctrl->progress(), 100.0);
        EXPECT_FALSE(ctrl->window()->isVisible());
        EXPECT_EQ(kvtest::ReadFile(row.dest), Cert(std::string(row.name) + ".crt"));
    }
    EXPECT_EQ(tc.Requests("cert").size(), 2u);
    EXPECT_EQ(DownloadCtrl::shared(), DownloadCtrl::shared());
}

// A download that fails shows "Error..." and leaves its window open; the file
// at the destination stays as it was (here: a file that was there before).
TEST_F(Download, FailuresShowErrorAndLeaveTheDestinationAlone) {
    kvtest::TrustCenterStandin tc(R"({"paths": {"/certs/silent.crt": {"stall": 120}}})");
    DownloadCtrl::set_timeout(std::chrono::milliseconds(500));
    const struct {
        const char* what;
        std::string url;
    } rows[] = {
        {"never answers", tc.Url("cert") + "/silent.crt"},
        {"not found", tc.Url("cert") + "/missing.crt"},
        {"refused", "http://127.0.0.1:1/x.crt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dest = dir.file("kept.crt");
        kvtest::WriteFile(dest, "old content");
        ASSERT_EQ(doDownload(row.url.c_str(), dest.c_str()), 0);
        DownloadCtrl* ctrl = DownloadCtrl::shared();
        EXPECT_TRUE(ctrl->isDone());
        ASSERT_FALSE(ctrl->shown().isEmpty());
        EXPECT_EQ(ctrl->shown().first(), "Connecting...");
        EXPECT_EQ(ctrl->shown().last(), "Error...");
        EXPECT_EQ(ctrl->msg(), "Error...");
        EXPECT_TRUE(ctrl->window()->isVisible());
        EXPECT_EQ(kvtest::ReadFile(dest), "old content");
        ctrl->window()->close();
    }
    // Nothing but the destination was written into the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

namespace {

// The names of this process's threads other than the calling one.
std::vector<std::string> OtherThreads() {
    std::vector<std::string> names;
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::string name;
        try {
            name = kvtest::ReadFile(task.path().string() + "/comm");
        } catch (...) {
            continue;  // ended meanwhile
        }
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

// Downloads that end every way: done, the server never answering, refused.
void DownloadEveryWay(const kvtest::TempDir& dir) {
    kvtest::TrustCenterStandin tc(R"({"paths": {"/certs/silent.crt": {"stall": 120}}})");
    DownloadCtrl::set_timeout(std::chrono::milliseconds(500));
    for (const std::string& url : {tc.Url("cert") + "/tc1-main.crt", tc.Url("cert") + "/silent.crt",
                                   std::string("http://127.0.0.1:1/x.crt")}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(doDownload(url.c_str(), dir.file("x.crt").c_str()), 0);
        // The thread has been waited for; the system may list it a moment longer.
        std::vector<std::string> network;
        EXPECT_TRUE(kvtest::WaitFor([&] {
            network.clear();
            for (const std::string& name : OtherThreads())
                if (name.rfind("QNetworkAccess", 0) == 0) network.push_back(name);
            return network.empty();
        }, std::chrono::seconds(10))) << "still running: " << network.front();
        DownloadCtrl::shared()->window()->close();
    }
}

// The threads of Qt among the others: Qt names every thread it starts (after
// its object name or class), while a thread that nobody named (a sanitizer's
// own) carries the program's name, as the main thread does.
std::vector<std::string> QtThreads() {
    const std::string program = kvtest::ReadFile("/proc/self/comm");
    std::vector<std::string> qt;
    for (const std::string& name : OtherThreads())
        if (name + "\n" != program) qt.push_back(name);
    return qt;
}

// At exit, after the library's own exit handler: no thread of Qt is left (a
// thread that has been waited for may be listed a moment longer).
void ExitWithNoQtThreadLeft() {
    std::vector<std::string> left;
    if (kvtest::WaitFor([&] {
            left = QtThreads();
            return left.empty();
        }, std::chrono::seconds(10)))
        return;
    std::string names;
    for (const std::string& name : left) names += " [" + name + "]";
    std::fprintf(stderr, "threads left at exit:%s\n", names.c_str());
    std::fflush(stderr);
    _exit(3);
}

}  // namespace

// When doDownload returns, the network manager has gone and no thread of Qt's
// network access is left, whatever became of the download.
TEST_F(Download, NoNetworkThreadOutlivesADownload) { DownloadEveryWay(dir); }

// Run by DownloadExit.NoQtThreadOutlivesMain, in a process of its own that
// made its QApplication through the library: when the process exits, the
// library ends its window and its QApplication before the static objects go,
// and no thread of Qt is left (one still connecting crashed the process under
// Qt's globals being torn down).
TEST(DownloadExitChild, DISABLED_ExitsWithNoQtThreadLeft) {
    std::atexit(ExitWithNoQtThreadLeft);  // runs after the library's handler
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    kvtest::TempDir dir;
    DownloadEveryWay(dir);
}

TEST(DownloadExit, NoQtThreadOutlivesMain) {
    std::string out;
    EXPECT_EQ(kvtest::RunTestInChild("DownloadExitChild.DISABLED_ExitsWithNoQtThreadLeft", &out), 0)
        << out;
}

// A password in the URL never reaches the diagnostic log, whether the download
// works, the server refuses the file, nobody answers or the URL is unusable;
// the records still name the server.
TEST_F(Download, APasswordInTheURLIsNeverLogged) {
    kvtest::TrustCenterStandin tc;
    const std::string base = tc.Url("cert");
    ASSERT_EQ(base.rfind("http://", 0), 0u);
    const std::string host = base.substr(7);
    const struct {
        const char* what;
        std::string url;
    } rows[] = {
        {"done", "http://alice:S3cret%25Pw@" + host + "/tc1-main.crt"},
        {"not found", "http://alice:S3cret%25Pw@" + host + "/missing.crt"},
        {"refused", "http://alice:S3cret%25Pw@127.0.0.1:1/x.crt"},
        {"unusable", "http://alice:S3cret%25Pw@[bad/x.crt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kvtest::LogCapture log;
        ASSERT_EQ(doDownload(row.url.c_str(), dir.file("pw.crt").c_str()), 0);
        DownloadCtrl::shared()->window()->close();
        const std::string text = log.Text();
        EXPECT_NE(text.find("DownloadCtrl"), std::string::npos) << text;
        EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
    }
}

// A URL that makes no download ends at once, without a window.
TEST_F(Download, NoDownloadForAnUnusableURL) {
    const std::string dest = dir.file("x");
    for (const char* url : {"", "no scheme", "http://[bad"}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(doDownload(url, dest.c_str()), 0);
        EXPECT_TRUE(DownloadCtrl::shared()->isDone());
        EXPECT_FALSE(DownloadCtrl::shared()->window()->isVisible());
        EXPECT_FALSE(kvtest::FileExists(dest));
    }
}

// Runs in a child process of its own (a fresh process without a
// QApplication): the parent test below starts it.
TEST(DownloadChild, AnswersOneWithoutADisplay) {
    const char* mode = std::getenv("KV_DOWNLOAD_CHILD");
    if (!mode) GTEST_SKIP() << "started by Download.AnswersOneWithoutADisplay";
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    if (std::string(mode) == "unset")
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", mode, 1);
    EXPECT_EQ(doDownload("http://127.0.0.1:1/x", "/nonexistent/x"), 1);
    EXPECT_EQ(DownloadCtrl::shared(), nullptr);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(DownloadNoDisplay, AnswersOneWithoutADisplay) {
    // No DISPLAY at all; one that names an X server that is not there.
    for (const char* mode : {"unset", ":97531"}) {
        SCOPED_TRACE(mode);
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        kvtest::ChildProcess child({self, "--gtest_filter=DownloadChild.AnswersOneWithoutADisplay"},
                                   {std::string("KV_DOWNLOAD_CHILD=") + mode});
        std::string line, out;
        while (child.ReadLine(line, 60000)) out += line + "\n";
        EXPECT_EQ(child.Wait(), 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
}

namespace {

// Presses the named button of the message box once it is shown, and keeps what
// it showed.
struct AlertDriver {
    explicit AlertDriver(QString press) : press_(std::move(press)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            timer_.stop();
            title = box->windowTitle();
            text = box->text();
            plain = box->textFormat() == Qt::PlainText;
            for (QAbstractButton* b : box->buttons()) buttons << b->text();
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            for (QAbstractButton* b : box->buttons())
                if (!press_.isEmpty() && b->text() == press_) {
                    b->click();
                    return;
                }
            box->reject();  // escape, also when no button has the name
        });
        timer_.start();
    }
    QString press_;
    QTimer timer_;
    QString title, text, defaultButton;
    QStringList buttons;
    bool plain = false;
};

}  // namespace

TEST(UpdateAlert, AsksAndAnswersWhatTheUserChose) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_NE(DownloadCtrl::shared(), nullptr);  // makes the QApplication
    const std::string text = "Eine neue Version.\r\n\r\n<b>100%</b> %s %@ neu";
    const struct {
        const char* press;
        bool accepted;
    } rows[] = {{"Jetzt upgraden", true}, {"Spaeter", false}, {"", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.press);
        AlertDriver driver(row.press);
        EXPECT_EQ(dorvel::kolvan::ShowUpdateAlert("Titel", text, "Jetzt upgraden", "Spaeter"),
                  row.accepted);
        EXPECT_EQ(driver.title, "Titel");
        EXPECT_EQ(driver.text.toStdString(), text);
        EXPECT_TRUE(driver.plain);
        EXPECT_EQ(driver.buttons.size(), 2);
        EXPECT_TRUE(driver.buttons.contains("Jetzt upgraden"));
        EXPECT_TRUE(driver.buttons.contains("Spaeter"));
        EXPECT_EQ(driver.defaultButton, "Jetzt upgraden");
    }
}

namespace {

// The engine's update offer through the C interface, with the main thread's
// queue served by a Qt event loop as an application serves it: a
// QSocketNotifier on the queue's descriptor runs the waiting calls.
class OfferInQtLoop : public kvtest::StandinEngineTest {
protected:
    static void Callback(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, int32_t code,
                         CFStringRef, CFStringRef, void* user_data) {
        auto* self = static_cast<OfferInQtLoop*>(user_data);
        if (cls == mcModule && level == mlInfo && origin == moPSender && code == 1) {
            self->ended_ = true;
            if (self->loop_) self->loop_->quit();
        }
    }
    bool ended_ = false;
    QEventLoop* loop_ = nullptr;
};

}  // namespace

TEST_F(OfferInQtLoop, AskedOnTheMainThreadWhileTheWorkerWaits) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    kvtest::ScopedEnv language("LANGUAGE", "de_CH");  // the alert's texts in German
    ASSERT_NE(DownloadCtrl::shared(), nullptr);       // the QApplication
    kvInstallUpdateAlert();
    const std::string info = "Version 5: 100% <b>schneller</b> %s";
    engine().tc().Control(R"({"new_version": {"currentVersion": "201410132", "url": ")" +
                          engine().tc().Url("down") + R"(/update.zip", "info": ")" + info + "\"}}");
    __kvInstance* handle = kvNewInstance(&OfferInQtLoop::Callback, this);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(kvSetAutoUpdate(handle, 1), 0);

    QSocketNotifier notifier(kvGetMainThreadCallFd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] { kvProcessMainThreadCalls(); });
    AlertDriver driver("Sp\u00e4ter");
    QEventLoop loop;
    loop_ = &loop;
    QTimer::singleShot(kvtest::kPatience.count(), &loop, &QEventLoop::quit);
    ASSERT_EQ(kvSend(handle), 0);
    if (!ended_) loop.exec();
    loop_ = nullptr;
    ASSERT_TRUE(ended_);

    EXPECT_EQ(driver.title, "Eine neue Version der Software ist erh\u00e4ltlich.");
    EXPECT_TRUE(driver.text.endsWith(QString::fromStdString("\r\n\r\n" + info)));
    EXPECT_TRUE(driver.plain);
    EXPECT_EQ(driver.buttons, (QStringList{"Jetzt upgraden", "Sp\u00e4ter"}));
    EXPECT_EQ(driver.defaultButton, "Jetzt upgraden");
    EXPECT_EQ(kvGetUpdateAvailable(handle), 1);
    kvtest::CF message(kvGetUpdateMsg(handle));
    EXPECT_EQ(kvtest::Text(message.ref), info);
    // "Later": nothing was downloaded.
    for (const kvtest::Json& r : engine().tc().Requests("down"))
        EXPECT_EQ(r["target"].str().find("update.zip"), std::string::npos);

    EXPECT_EQ(kvRelease(handle), 0);
    auto sem = core()->get_step_semaphore();
    ASSERT_TRUE(kvtest::WaitFor([&] {
        if (!sem->IsGreen()) return false;
        sem->SetGreen();
        return true;
    }));
}
