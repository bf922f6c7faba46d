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

#include "macosx/download/DownloadCtrl.h"
#include "macosx/download/UpdateAlert.h"
#include "macosx/download/kvDownload.h"
#include "tests/support/Peers.h"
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
            if (press_.isEmpty()) {
                box->reject();  // escape
                return;
            }
            for (QAbstractButton* b : box->buttons())
                if (b->text() == press_) b->click();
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
