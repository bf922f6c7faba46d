// The application with its engine started through the C interface, against
// the HIN client and Trust Center stand-ins: the panels filled from the
// engine, settings edited in the panel reaching the engine, a whole automatic
// run started from the main panel, and a cancelled one.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

#include <algorithm>
#include <string>
#include <vector>

#include "app/MultiColorProgress.h"
#include "app/Strings.h"
#include "app/kvConfCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/RecordingInterface.h"

namespace {

using kvtest::RecordingInterface;
using kvtest::ScopedCan;

// The user and the engine of this program, started once.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        user = new kvtest::AppUser(true);
        kvtest::App();
        kvapp::SetLanguage(kvapp::Language::German);
    }
    // Runs once after the last test; the fixture's own TearDown leaves kvEH alone.
    void TearDown() override {
        delete kvEH;
        kvEH = nullptr;
    }
    static kvtest::AppUser* user;
};
kvtest::AppUser* Environment::user = nullptr;
// The registration happens during static initialisation, before the tests run, and GoogleTest
// takes ownership of the object.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// With the error code a missing folder gives no entries instead of an exception, so an empty list
// can also mean that the folder does not exist. The names are sorted because directory order is
// unspecified.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<kvMainWndCtrl>();
        window->show();
        window->applicationDidFinishLaunching();
        // The engine starts behind the window.
        ASSERT_TRUE(QTest::qWaitFor([] { return kvEH && !kvEH->starting(); }, 3 * kvtest::kWaitMs));
        // Drops the calls recorded during the launch, so that a test counts only those made after
        // it.
        RecordingInterface::Get().Clear();
    }
    // The order matters: fixed answers go first, then the wait serves events until the engine is
    // free, and only then does the window go, so that late events still find it and the next test
    // finds an idle engine.
    void TearDown() override {
        RecordingInterface::Get().UncanAll();
        // A step's summary arrives while its run still holds the engine.
        EXPECT_TRUE(QTest::qWaitFor([] { return !kvIsRunning(kvHandle()); }, 3 * kvtest::kWaitMs));
        window.reset();
    }
    kvtest::AppUser& user() { return *Environment::user; }
    static QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
    // Needed before each run over the fixture, since a run empties the invoice folder.
    void PutFixtureInvoices() {
        for (const std::string& name : Names(kvtest::FixturePath("trustcenter/invoices")))
            kvtest::WriteFile(user().Invoices() + name, kvtest::ReadFile(kvtest::FixturePath("trustcenter/invoices/" + name)));
    }
    // Waits until the summary of the step of origin has arrived count times.
    static bool WaitForStepEnd(QSignalSpy& ended, int origin, int count = 1) {
        // Counts anew over everything the spy has recorded, including signals from before the
        // call, so the spy must exist before the run starts. With origins 0, 1 and 4 recorded,
        // asking for 4 once is already met.
        auto seen = [&] {
            int n = 0;
            for (const QList<QVariant>& args : ended) n += args.at(0).toInt() == origin;
            return n >= count;
        };
        return QTest::qWaitFor(seen, 3 * kvtest::kWaitMs);
    }

    std::unique_ptr<kvMainWndCtrl> window;
};

TEST_F(EngineTest, LaunchFillsTheHeaderAndThePanelsFromTheEngine) {
    ASSERT_TRUE(kvEH && kvEH->started());
    EXPECT_FALSE(window->startAlert());
    for (int b = 0; b < kvMainCtrl::kButtonCount; ++b)
        EXPECT_TRUE(window->mainPanel()->button(kvMainCtrl::Button(b))->isEnabled()) << b;
    EXPECT_EQ(window->tcStr()->text(), Q("TC Eins"));
    EXPECT_EQ(window->loginStr()->text(), Q("kvtest1"));

    const kvConfCtrl& conf = *window->settings();
    ASSERT_EQ(conf.trustCenters()->count(), 2);
    EXPECT_EQ(conf.trustCenters()->itemText(1), Q("TC Zürich"));
    EXPECT_EQ(conf.trustCenters()->currentText(), Q("TC Eins"));
    // The logins may arrive later than the other settings, so their number is awaited before the
    // chosen one is read.
    EXPECT_TRUE(QTest::qWaitFor([&] { return conf.asasLogins()->count() == 2; }, kvtest::kWaitMs));
    EXPECT_EQ(conf.asasLogins()->currentText(), Q("kvtest1"));
    EXPECT_EQ(conf.basePath()->text().toStdString(), user().Work());
    EXPECT_EQ(conf.invoicePath()->text().toStdString(), user().Invoices());
    EXPECT_EQ(conf.answerPath()->text().toStdString(), user().Answers());
    EXPECT_TRUE(conf.archive()->isChecked());

    // The HIN client's values arrive from their own thread.
    const kvInfoCtrl& info = *window->information();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !info.asasVersion()->text().isEmpty(); }, kvtest::kWaitMs));
    EXPECT_EQ(info.eanStr()->text(), Q("7601000000101"));
    EXPECT_EQ(info.esrStr()->text(), Q("01-10000-1"));
    EXPECT_EQ(info.tcStr()->text(), Q("TC Eins (Tel: +41 44 000 00 01)"));
    EXPECT_EQ(info.asasVersion()->text(), Q("HIN Client V1.4.2"));
    EXPECT_TRUE(info.fmwkVersion()->text().startsWith(Q("Kolvan Tamber V4.2 (v"))) << info.fmwkVersion()->text();
}

TEST_F(EngineTest, ChoosingATrustCentreRefreshesHeaderAndPanels) {
    kvConfCtrl& conf = *window->settings();
    // Setting the index alone does not emit activated, which Qt keeps for a choice by the user, so
    // the test emits it itself.
    conf.trustCenters()->setCurrentIndex(1);
    conf.trustCenters()->activated(1);
    // Exactly one setter: refilling the panels after the choice must not be taken for another
    // edit.
    EXPECT_EQ(RecordingInterface::Get().Names("kvSet"), std::vector<std::string>{"kvSetTrustCenter"});
    EXPECT_EQ(window->tcStr()->text(), Q("TC Zürich"));
    EXPECT_EQ(window->information()->eanStr()->text(), Q("7601000000202"));
    EXPECT_EQ(conf.trustCenters()->currentText(), Q("TC Zürich"));
    // Goes back to the first centre, because the engine and its preferences outlive this test.
    conf.trustCenters()->setCurrentIndex(0);
    conf.trustCenters()->activated(0);
    EXPECT_EQ(window->tcStr()->text(), Q("TC Eins"));
}

TEST_F(EngineTest, EditsInTheSettingsPanelReachTheEngineAndAreKept) {
    kvConfCtrl& conf = *window->settings();
    window->showConf();
    const std::string other = user().Dir("other-work");
    conf.basePath()->setFocus();
    conf.basePath()->selectAll();
    QTest::keyClicks(conf.basePath(), QString::fromStdString(other));
    QTest::keyClick(conf.basePath(), Qt::Key_Return);
    EXPECT_EQ(RecordingInterface::Get().Count("kvSetWorkDirectory"), 1u);
    EXPECT_EQ(kvapp::kvText(kvGetWorkDirectory).toStdString(), other + "/");

    conf.zsrSelection()->setFocus();
    QTest::keyClicks(conf.zsrSelection(), Q(" A123456 "));
    EXPECT_EQ(kvapp::kvText(kvGetZsrDownFilter), Q("A123456"));
    conf.archive()->click();
    EXPECT_FALSE(kvGetWithArchive(kvHandle()));

    // Refilled from the engine: what it keeps, and no setter called.
    RecordingInterface::Get().Clear();
    emit kvNotifications::instance().confUpdated();
    EXPECT_TRUE(RecordingInterface::Get().Names("kvSet").empty());
    EXPECT_EQ(conf.basePath()->text().toStdString(), other + "/");
    EXPECT_EQ(conf.zsrSelection()->text(), Q("A123456"));
    EXPECT_FALSE(conf.archive()->isChecked());
    const std::string stored = kvtest::ReadFile(user().env().PreferencesFile());
    EXPECT_NE(stored.find(other + "/"), std::string::npos) << stored;

    kvapp::kvSetText(kvSetWorkDirectory, QString::fromStdString(user().Work()));
    kvSetWithArchive(kvHandle(), true);
    kvapp::kvSetText(kvSetZsrDownFilter, QString());
}

// A work folder the framework refuses (its own data folder; a path that is not
// absolute) is told in the panel, and the field shows the folder in use again.
TEST_F(EngineTest, RefusedWorkFolderIsToldAndTheFolderInUseShown) {
    kvConfCtrl& conf = *window->settings();
    window->showConf();
    const QString appData = QString::fromStdString(user().env().AppData());
    const QString work = QString::fromStdString(user().Work());
    conf.openPanelDidEnd(1, appData, kvConfCtrl::kWorkFolder);
    EXPECT_EQ(conf.basePath()->text(), work);
    EXPECT_EQ(kvapp::kvText(kvGetWorkDirectory), work);
    EXPECT_TRUE(conf.notice()->isVisibleTo(&conf));
    EXPECT_EQ(conf.notice()->text(),
              Q("Der Arbeitsordner „") + appData +
                  Q("“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf nicht der "
                    "Datenordner von Kolvan sein. Es gilt weiterhin „") +
                  work + Q("“."));

    conf.basePath()->setFocus();
    conf.basePath()->selectAll();
    QTest::keyClicks(conf.basePath(), Q("Kolvan"));
    EXPECT_EQ(conf.basePath()->text(), Q("Kolvan"));
    QTest::keyClick(conf.basePath(), Qt::Key_Return);
    EXPECT_TRUE(conf.notice()->text().startsWith(Q("Der Arbeitsordner „Kolvan“ wurde nicht übernommen: ")))
        << conf.notice()->text();
    EXPECT_EQ(conf.basePath()->text(), work);
    EXPECT_EQ(kvapp::kvText(kvGetWorkDirectory), work);
}

// The folder a preferences file holds under key (the text of the <string>
// behind its <key>); empty when it holds none.
std::string StoredFolder(const std::string& preferences, const std::string& key) {
    const std::string text = kvtest::ReadFile(preferences);
    const size_t at = text.find("<key>" + key + "</key>");
    if (at == std::string::npos) return std::string();
    const size_t open = text.find("<string>", at);
    const size_t close = text.find("</string>", open);
    if (open == std::string::npos || close == std::string::npos) return std::string();
    return text.substr(open + 8, close - open - 8);
}

// Folders typed key by key, as a user types them: the preferences change only
// when the edit ends, and a folder refused then leaves the one of before (its
// field shows it again, and the notice names it). On the way to a usable
// folder the texts pass through ones the engine would take ("/") or refuse
// (the half-typed ones below the work folder).
TEST_F(EngineTest, TypedFoldersChangeThePreferencesOnlyWhenTheEditEnds) {
    kvConfCtrl& conf = *window->settings();
    window->showConf();
    const std::string preferences = user().env().PreferencesFile();
    const std::string appData = user().env().AppData();
    const std::string fresh = user().Dir("Rechnungen-neu");
    std::filesystem::create_directories(fresh);
    const struct {
        QLineEdit* field;
        const char* key;
        CFStringRef (*getter)(__kvInstance*);
        std::string typed;
        std::string before;
        std::string after;  // empty: refused
    } cases[] = {
        {conf.invoicePath(), "inputDir", kvGetInputDirectory, user().Work() + "input", user().Invoices(), ""},
        {conf.answerPath(), "outputDir", kvGetOutputDirectory, appData, user().Answers(), ""},
        {conf.invoicePath(), "inputDir", kvGetInputDirectory, fresh, user().Invoices(), fresh + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_EQ(StoredFolder(preferences, c.key), c.before);
        c.field->setFocus();
        c.field->selectAll();
        for (const QChar key : QString::fromStdString(c.typed)) {
            QTest::keyClicks(c.field, QString(key));
            ASSERT_EQ(StoredFolder(preferences, c.key), c.before) << c.field->text();
            ASSERT_EQ(kvapp::kvText(c.getter).toStdString(), c.before);
        }
        QTest::keyClick(c.field, Qt::Key_Return);
        if (c.after.empty()) {
            EXPECT_EQ(StoredFolder(preferences, c.key), c.before);
            EXPECT_EQ(kvapp::kvText(c.getter).toStdString(), c.before);
            EXPECT_EQ(c.field->text().toStdString(), c.before);
            EXPECT_TRUE(conf.notice()->text().endsWith(Q("Es gilt weiterhin „") + QString::fromStdString(c.before) +
                                                       Q("“.")))
                << conf.notice()->text();
        } else {
            EXPECT_EQ(StoredFolder(preferences, c.key), c.after);
            EXPECT_EQ(kvapp::kvText(c.getter).toStdString(), c.after);
            // The notice still tells of the answer folder refused before.
            EXPECT_FALSE(conf.notice()->text().contains(QString::fromStdString(c.typed))) << conf.notice()->text();
        }
    }
    kvapp::kvSetText(kvSetInputDirectory, QString::fromStdString(user().Invoices()));
    emit kvNotifications::instance().confUpdated();
}

TEST_F(EngineTest, AutomaticRunFromTheMainPanel) {
    PutFixtureInvoices();
    QSignalSpy ended(&kvNotifications::instance(), &kvNotifications::stepEnded);
    // Earlier runs in the same program may have left lines, so only those from here on are
    // examined below.
    const qsizetype firstLine = kvLogLines().size();
    EXPECT_FALSE(kvIsRunning(kvHandle()));
    window->mainPanel()->button(kvMainCtrl::kAuto)->click();
    EXPECT_EQ(RecordingInterface::Get().Count("kvAuto"), 1u);
    // Going until its worker has given the engine back (its events wait for
    // this thread meanwhile); never for a handle that is none.
    EXPECT_TRUE(kvIsRunning(kvHandle()));
    EXPECT_FALSE(kvIsRunning(nullptr));
    // The summary can come before the engine is free, hence the second wait; the folders are
    // looked at only after both.
    ASSERT_TRUE(WaitForStepEnd(ended, 4));
    EXPECT_TRUE(QTest::qWaitFor([] { return !kvIsRunning(kvHandle()); }, 3 * kvtest::kWaitMs));

    const std::vector<std::string> days = Names(user().Work() + "archive");
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(Names(user().Work() + "archive/" + days[0]),
              (std::vector<std::string>{"valid-v4-latin1.xml", "valid-v4-storno.xml", "valid-v4.xml", "valid-v5.xml"}));
    EXPECT_TRUE(Names(user().Invoices()).empty());

    const kvMainCtrl& panel = *window->mainPanel();
    const kvapp::MultiColorProgressState& read = panel.bar(kvapp::StepBars::kRead)->progress();
    EXPECT_EQ(read.current(), 8);
    EXPECT_EQ(read.maxstep(), 8);
    EXPECT_TRUE(read.status());
    EXPECT_FALSE(panel.bar(kvapp::StepBars::kCheck)->progress().status());  // the refused invoices
    // Four sent matches the four archived files, against a count of eight for reading.
    const kvapp::MultiColorProgressState& send = panel.bar(kvapp::StepBars::kSend)->progress();
    EXPECT_EQ(send.current(), 4);
    EXPECT_EQ(send.maxstep(), 4);
    EXPECT_TRUE(send.status());

    // The steps' openings and summaries as they stand, the rest indented.
    const QStringList lines = kvLogLines().mid(firstLine);
    ASSERT_FALSE(lines.isEmpty());
    int unindented = 0;
    for (const QString& line : lines) unindented += !line.startsWith(u' ');
    EXPECT_GE(unindented, 8) << lines.join(u'\n');
    // Looks for an error line that names the refused invoice, indented by four blanks.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("    FEHLER: ")) && l.contains(QStringLiteral("invalid-v4-missing-balance.xml"));
    })) << lines.join(u'\n');
}

// A run cancelled at once ends without sending anything (its steps end at
// once, without summaries); then the engine takes the next run.
TEST_F(EngineTest, CancelEndsTheRunAndTheNextRunStarts) {
    PutFixtureInvoices();
    QSignalSpy ended(&kvNotifications::instance(), &kvNotifications::stepEnded);
    window->mainPanel()->button(kvMainCtrl::kAuto)->click();
    window->mainPanel()->button(kvMainCtrl::kCancel)->click();
    // Compared before the polling below, which records kvRead calls of its own. The click on the
    // automatic run also asks for kvGetEsr before kvAuto.
    EXPECT_EQ(RecordingInterface::Get().Names("kv"), (std::vector<std::string>{"kvGetEsr", "kvAuto", "kvCancel"}));
    // The next run starts once the cancelled one has given the engine back.
    EXPECT_TRUE(QTest::qWaitFor([] { return kvRead(kvHandle()) == 0; }, 3 * kvtest::kWaitMs));
    // The cancelled run leaves no summaries, so this one belongs to the reading just started.
    ASSERT_TRUE(WaitForStepEnd(ended, 0));
    EXPECT_FALSE(std::filesystem::exists(user().Work() + "archive"));
    EXPECT_TRUE(Names(user().Work() + "output").empty());
}

TEST_F(EngineTest, HeaderShowsCentreAndLoginAsPlainText) {
    // Text that could be taken for markup replaces the engine's answers until the end of the test.
    ScopedCan centre("kvGetTrustCenter", "TC <u>Eins</u>");
    ScopedCan login("kvGetAsasLogin", "kv&test1");
    emit kvNotifications::instance().updateHeader();
    EXPECT_EQ(window->tcStr()->text(), Q("TC <u>Eins</u>"));
    EXPECT_EQ(window->loginStr()->text(), Q("kv&test1"));
    // text() returns the same characters in any format, so it is this check that tells that the
    // tags are displayed literally rather than underlining the name.
    EXPECT_EQ(window->tcStr()->textFormat(), Qt::PlainText);
}

}  // namespace
