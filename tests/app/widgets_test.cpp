// The application's windows and panels on Qt's offscreen platform, with the
// framework's C interface behind a recording layer and no engine started in
// this program (every getter without a canned answer answers nothing): what
// each user action calls, that refilling a panel calls no setter, the folder
// browser over real folders, the log viewer, the main window's actions and the
// one instance per user.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <string>
#include <vector>

#include "app/MultiColorProgress.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "app/Strings.h"
#include "app/kvConfCtrl.h"
#include "app/kvDetailsCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvLogViewer.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/RecordingInterface.h"
#include "tests/support/TestSupport.h"

namespace {

using kvtest::RecordingInterface;
using kvtest::ScopedCan;

// The record and the canned answers live in one object shared by the whole program, so what one
// test records or cans is seen by the next unless the fixture clears it.
RecordingInterface& Calls() { return RecordingInterface::Get(); }

// Holds one entry for each recorded call, repeats included, so a comparison checks how often a
// setter ran as well as which one.
std::vector<std::string> Setters() { return Calls().Names("kvSet"); }

// The HIN client's values arriving as the application's fetch delivers them.
void HinArrives(const QStringList& logins, const QString& version = QString()) {
    // The signal is emitted on the shared notifications object. Tests look at the panels right
    // after this call, so they rely on the connected slots having run before emit returns, as
    // direct connections within one thread do.
    emit kvNotifications::instance().hinInfo(logins, version);
}

// The folders of this program's user: the Trash and the runtime folder.
class Environment : public ::testing::Environment {
public:
    // The order matters: the variables are set and the folders made before the application object
    // exists, so that Qt finds this program's own folders and not those of the real user. German
    // comes last because most tests compare German texts word for word.
    void SetUp() override {
        // Both guards are members, not locals, so that they live past SetUp and cover the tests
        // that follow.
        dataHome_ = std::make_unique<kvtest::ScopedEnv>("XDG_DATA_HOME", home_.file("data"));
        runtime_ = std::make_unique<kvtest::ScopedEnv>("XDG_RUNTIME_DIR", home_.file("runtime"));
        // Mode 700 is what Qt expects of a runtime folder: it must belong to the user alone. With
        // -p, the mode applies to the two folders named here, not to parents made on the way.
        kvtest::RunCommand("mkdir -p -m 700 " + kvtest::ShellQuote(home_.file("runtime")) + " " +
                           kvtest::ShellQuote(home_.file("data")));
        kvtest::App();
        kvapp::SetLanguage(kvapp::Language::German);
    }
    void TearDown() override {
        // Deleting a null pointer does nothing, so this holds whether or not a test left a handler
        // behind. Clearing the global afterwards keeps later code from reaching the freed object.
        delete kvEH;
        kvEH = nullptr;
    }
    // Static, so that a test can find the Trash without holding the environment object:
    // RemoveMovesTheSelectedFileToTheTrash looks in data/Trash/files under this path.
    static std::string Home() { return home_.path(); }

private:
    // Static storage builds the folder before main and keeps it until the program ends, so it
    // outlives every test and both variables that point into it.
    static kvtest::TempDir home_;
    std::unique_ptr<kvtest::ScopedEnv> dataHome_, runtime_;
};
kvtest::TempDir Environment::home_;
// Registration happens while globals are initialised, before main starts the tests. googletest
// takes ownership of the environment and deletes it, so nothing here does.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Base of the panel and window tests. It gives each test an empty call record and no canned
// answers; a test then cans what it needs, acts on a widget and reads back which framework calls
// were recorded.
class WidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        Calls().Clear();
        Calls().UncanAll();
    }
    // Answers canned with Can instead of ScopedCan have no scope that ends them, so they are taken
    // back here, also when a test stopped early.
    void TearDown() override { Calls().UncanAll(); }

    // When the next modal message box is up (seen from a timer, while the
    // box's own event loop runs), hands it to inspect and closes it with the
    // button whose text is answer.
    static void AnswerNextDialog(const QString& answer, std::function<void(QMessageBox*)> inspect = {}) {
        // Call this just before the action that opens the box: the timer has no owner and polls
        // until a message box with a matching button is up. The lambda keeps copies of its
        // arguments because this function returns long before that.
        auto* timer = new QTimer;
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [timer, answer, inspect] {
            // The cast also gives null when no modal widget is up or when it is not a message box;
            // the next tick, 20 ms later, then looks again.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == answer) {
                    // The timer stops before the click so that it cannot fire for a second box. It
                    // is deleted later, not at once, because this code still runs inside its own
                    // timeout signal.
                    timer->stop();
                    timer->deleteLater();
                    // The box is inspected before the click, while it is certain to be open with
                    // its texts in place.
                    if (inspect) inspect(box);
                    b->click();
                    return;
                }
        });
        timer->start();
    }
};

// --- settings panel ---------------------------------------------------------

// A typed folder reaches its setter once, whole, when its edit ends (Return,
// or the field losing focus), and not when nothing changed; the ZSR filter
// reaches its setter at each keystroke. Once the application ends, an edit
// that ends with the window's going stores nothing.
TEST_F(WidgetTest, TypedFoldersAreStoredWhenTheEditEndsTheFilterAtEachKey) {
    kvConfCtrl conf;
    conf.show();
    QApplication::setActiveWindow(&conf);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&conf));
    const struct {
        QLineEdit* field;
        const char* setter;
        const char* getter;
    } folders[] = {{conf.basePath(), "kvSetWorkDirectory", "kvGetWorkDirectory"},
                   {conf.invoicePath(), "kvSetInputDirectory", "kvGetInputDirectory"},
                   {conf.answerPath(), "kvSetOutputDirectory", "kvGetOutputDirectory"}};
    for (const auto& f : folders) {
        SCOPED_TRACE(f.setter);
        ScopedCan stored(f.getter, "/before/");
        ScopedCan taken(f.setter, "0");
        Calls().Clear();
        f.field->setFocus();
        f.field->selectAll();
        QTest::keyClicks(f.field, "/a b");
        QTest::keyClick(f.field, Qt::Key_Backspace);
        EXPECT_TRUE(Setters().empty());
        QTest::keyClick(f.field, Qt::Key_Return);
        EXPECT_EQ(Calls().Args(f.setter), std::vector<std::string>{"/a "});
        // Focus that moves on ends the edit as well.
        QTest::keyClicks(f.field, "x");
        EXPECT_EQ(Setters().size(), 1u);
        conf.zsrSelection()->setFocus();
        EXPECT_EQ(Calls().Args(f.setter), (std::vector<std::string>{"/a ", "/a x"}));
        EXPECT_EQ(f.field->text(), QStringLiteral("/a x"));
        // An edit back to the folder in force stores nothing.
        Calls().Clear();
        f.field->setFocus();
        f.field->selectAll();
        QTest::keyClicks(f.field, "/before/");
        QTest::keyClick(f.field, Qt::Key_Return);
        EXPECT_TRUE(Setters().empty());
    }

    Calls().Clear();
    conf.zsrSelection()->setFocus();
    conf.zsrSelection()->selectAll();
    QTest::keyClicks(conf.zsrSelection(), "A1 2");
    QTest::keyClick(conf.zsrSelection(), Qt::Key_Backspace);
    EXPECT_EQ(Calls().Args("kvSetZsrDownFilter"), (std::vector<std::string>{"A", "A1", "A1 ", "A1 2", "A1 "}));
    EXPECT_EQ(Setters().size(), 5u);

    // The end: the field loses its focus as the window goes.
    Calls().Clear();
    conf.invoicePath()->setFocus();
    QTest::keyClicks(conf.invoicePath(), "/half");
    conf.dropEdits();
    conf.hide();
    EXPECT_TRUE(Setters().empty());
}

TEST_F(WidgetTest, RefillingThePanelCallsNoSetter) {
    // A list of items travels as one string with a newline between them, so this answer gives the
    // menu two entries.
    ScopedCan centres("kvGetTrustCenters", "TC Eins\nTC Zürich");
    ScopedCan centre("kvGetTrustCenter", "TC Zürich");
    ScopedCan login("kvGetAsasLogin", "kvtest2");
    ScopedCan work("kvGetWorkDirectory", "/w/");
    kvConfCtrl conf;
    // Cleared after the panel is built, so that the check below covers the refills alone.
    Calls().Clear();
    HinArrives({QStringLiteral("kvtest1"), QStringLiteral("kvtest2")});
    // The second refill meets controls that are already filled. The menu must still hold two
    // entries afterwards, not four, and setting the same values again must not count as a user's
    // change.
    emit kvNotifications::instance().confUpdated();
    emit kvNotifications::instance().confUpdated();
    // googletest evaluates the streamed part only when the check fails, so front() is not reached
    // on an empty list.
    EXPECT_TRUE(Setters().empty()) << Setters().front();
    EXPECT_EQ(conf.trustCenters()->count(), 2);
    EXPECT_EQ(conf.trustCenters()->currentText(), QString::fromUtf8("TC Zürich"));
    EXPECT_EQ(conf.asasLogins()->currentText(), QStringLiteral("kvtest2"));
    EXPECT_EQ(conf.basePath()->text(), QStringLiteral("/w/"));
}

// A menu shows the framework's current item as chosen, and no other item in
// its place: a configured login that the HIN client does not list shows no
// login chosen (the header names the login that is used).
TEST_F(WidgetTest, MenusShowTheCurrentItemOrNone) {
    // Index 1 and 0 are the positions in the lists below. "kvtest9" is in neither list, and
    // "kvtest" is only the beginning of both entries, so a match on a prefix would wrongly give 0
    // where -1 is expected.
    const struct {
        const char* current;  // null: the framework answers none
        int index;
    } cases[] = {{"kvtest2", 1}, {"kvtest1", 0}, {"kvtest9", -1}, {"kvtest", -1}};
    // The centres carry the same names as the logins, so that one expected index serves both
    // menus.
    ScopedCan centres("kvGetTrustCenters", "kvtest1\nkvtest2");
    kvConfCtrl conf;
    HinArrives({QStringLiteral("kvtest1"), QStringLiteral("kvtest2")});
    for (const auto& c : cases) {
        ScopedCan login("kvGetAsasLogin", c.current);
        ScopedCan centre("kvGetTrustCenter", c.current);
        // The panel lives through all the cases, so each refill has to replace the choice of the
        // case before: the third must go from index 0 back to -1.
        conf.updateView();
        EXPECT_EQ(conf.asasLogins()->currentIndex(), c.index) << c.current;
        EXPECT_EQ(conf.trustCenters()->currentIndex(), c.index) << c.current;
    }
    // The index of both menus changed several times in the loop, and none of these changes may be
    // stored as if the user had made it.
    EXPECT_TRUE(Setters().empty());
}

TEST_F(WidgetTest, NoTrustCentresLeaveTheMenuEmpty) {
    kvConfCtrl conf;
    // An entry put in by hand, so that the first refill has something to remove and an untouched
    // menu does not pass.
    conf.trustCenters()->addItem(QStringLiteral("left over"));
    // An empty answer must not become one blank entry, which is what splitting an empty string at
    // newlines gives by default. The cast on nullptr is needed for both list elements to have the
    // same type.
    for (const char* answer : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        ScopedCan none("kvGetTrustCenters", answer);
        conf.updateView();
        EXPECT_EQ(conf.trustCenters()->count(), 0);
    }
}

TEST_F(WidgetTest, ChoosingATrustCentreStoresItThenRefreshesHeaderBeforePanels) {
    ScopedCan centres("kvGetTrustCenters", "TC Eins\nTC Zürich");
    ScopedCan centre("kvGetTrustCenter", "TC Eins");
    kvConfCtrl conf;
    conf.updateView();
    std::vector<std::string> order;
    // The connections below are tied to this object because the notifications object outlives the
    // test. It is declared after order and so destroyed first, which ends the connections before
    // the vector they write to is gone.
    QObject guard;
    QObject::connect(&kvNotifications::instance(), &kvNotifications::updateHeader, &guard,
                     [&] { order.push_back("updateHeader"); });
    QObject::connect(&kvNotifications::instance(), &kvNotifications::confUpdated, &guard,
                     [&] { order.push_back("confUpdated"); });
    Calls().Clear();
    conf.trustCenters()->setCurrentIndex(1);  // as code: nothing is stored
    EXPECT_TRUE(Setters().empty());
    // Qt emits activated only when a user picks an entry, while setCurrentIndex does not, so the
    // test emits it by hand. The index is set first, as it would be after a real choice.
    conf.trustCenters()->activated(1);  // as the user
    EXPECT_EQ(Calls().Args("kvSetTrustCenter"), std::vector<std::string>{"TC Zürich"});
    // Both signals are expected exactly once and in this order; a repeated or swapped one changes
    // the recorded list.
    EXPECT_EQ(order, (std::vector<std::string>{"updateHeader", "confUpdated"}));
}

TEST_F(WidgetTest, ChoosingALoginStoresItAndRefreshesTheHeader) {
    kvConfCtrl conf;
    HinArrives({QStringLiteral("kvtest1"), QStringLiteral("kvtest2")});
    conf.updateView();
    // The spies are created after the first refill and so count only what the choice below causes.
    QSignalSpy header(&kvNotifications::instance(), &kvNotifications::updateHeader);
    QSignalSpy panels(&kvNotifications::instance(), &kvNotifications::confUpdated);
    Calls().Clear();
    conf.asasLogins()->setCurrentIndex(1);
    conf.asasLogins()->activated(1);
    // The whole list is compared: the login is stored once and nothing else is stored with it.
    EXPECT_EQ(Setters(), std::vector<std::string>{"kvSetAsasLogin"});
    EXPECT_EQ(Calls().Args("kvSetAsasLogin"), std::vector<std::string>{"kvtest2"});
    EXPECT_EQ(header.count(), 1);
    // Unlike the choice of a trust centre, a new login refreshes the header alone; the panels are
    // not told to refill.
    EXPECT_EQ(panels.count(), 0);
}

TEST_F(WidgetTest, ArchiveSwitchStoresEachClick) {
    kvConfCtrl conf;
    conf.show();
    // Fixes the starting state in code, which must store nothing. From unchecked, the first click
    // then stores "1" and the second "0".
    conf.archive()->setChecked(false);
    EXPECT_TRUE(Setters().empty());
    QTest::mouseClick(conf.archive(), Qt::LeftButton);
    QTest::mouseClick(conf.archive(), Qt::LeftButton);
    EXPECT_EQ(Calls().Args("kvSetWithArchive"), (std::vector<std::string>{"1", "0"}));
}

TEST_F(WidgetTest, FolderChooserStoresOnlyAConfirmedChoice) {
    kvtest::TempDir dir;
    const QString chosen = QString::fromStdString(dir.path());
    kvConfCtrl conf;
    conf.show();
    const struct {
        kvConfCtrl::Context context;
        QLineEdit* field;
        const char* setter;
    } cases[] = {{kvConfCtrl::kWorkFolder, conf.basePath(), "kvSetWorkDirectory"},
                 {kvConfCtrl::kInvoiceFolder, conf.invoicePath(), "kvSetInputDirectory"},
                 {kvConfCtrl::kAnswerFolder, conf.answerPath(), "kvSetOutputDirectory"}};
    // Each folder goes through two rounds: the first opens the panel and rejects it, the second
    // confirms a folder. The record is cleared only at the top, so the count at the end covers
    // both rounds.
    for (const auto& c : cases) {
        Calls().Clear();
        c.field->setText(QStringLiteral("before"));
        // The click returns while the panel is still open; the test goes on to drive it through
        // openFolderPanel.
        conf.chooser(c.context)->click();
        ASSERT_TRUE(conf.openFolderPanel());
        conf.openFolderPanel()->reject();
        // The pointer to the panel need not be null the moment it closes. The wait lets events run
        // until it is, so that the next click opens a new panel instead of meeting the old one.
        QTRY_VERIFY_WITH_TIMEOUT(!conf.openFolderPanel(), kvtest::kWaitMs);
        EXPECT_TRUE(Setters().empty());
        EXPECT_EQ(c.field->text(), QStringLiteral("before"));

        conf.chooser(c.context)->click();
        ASSERT_TRUE(conf.openFolderPanel());
        EXPECT_EQ(conf.openFolderPanel()->fileMode(), QFileDialog::Directory);
        conf.openFolderPanel()->setDirectory(chosen);
        conf.openFolderPanel()->selectFile(chosen);
        // accept is protected in QFileDialog but public in QDialog. The cast makes it callable,
        // and because it is virtual the file dialog's own version still runs.
        static_cast<QDialog*>(conf.openFolderPanel())->accept();
        QTRY_VERIFY_WITH_TIMEOUT(!conf.openFolderPanel(), kvtest::kWaitMs);
        EXPECT_EQ(Calls().Args(c.setter), std::vector<std::string>{dir.path()}) << c.setter;
        // One setter call over both rounds: the rejected panel added none, and the confirmed one
        // did not touch another folder.
        EXPECT_EQ(Setters().size(), 1u);
        EXPECT_EQ(c.field->text(), chosen);
    }
}

// A value the framework does not take (a refused folder, 1002; a setting the
// preferences could not store, 1003) is told in the panel as plain text that
// names the setting, the value and why, and the control shows the stored
// value again: a chosen folder, a menu and the check box at once.
TEST_F(WidgetTest, UntakenSettingsAreToldAndTheStoredValueComesBack) {
    kvConfCtrl conf;
    conf.show();
    // isVisibleTo asks whether the notice would show together with the panel, so the answer does
    // not depend on the panel itself being on the screen.
    ASSERT_FALSE(conf.notice()->isVisibleTo(&conf));
    // Markup and a percent sign in the path: read as rich text, the tags would vanish, and a
    // formatting step that took the value for a pattern could change the rest. The notices below
    // must hold it letter for letter.
    const QString folder = QStringLiteral("/tmp/<b>Ordner</b> 100%");
    const struct {
        kvConfCtrl::Context context;
        QLineEdit* field;
        const char* setter;
        const char* getter;
        const char* result;
        const char* told;
    } cases[] = {
        {kvConfCtrl::kWorkFolder, conf.basePath(), "kvSetWorkDirectory", "kvGetWorkDirectory", "1002",
         "Der Arbeitsordner „/tmp/<b>Ordner</b> 100%“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben "
         "sein und darf nicht der Datenordner von Kolvan sein. Es gilt weiterhin „/stored/“."},
        {kvConfCtrl::kInvoiceFolder, conf.invoicePath(), "kvSetInputDirectory", "kvGetInputDirectory", "1002",
         "Der Rechnungsordner „/tmp/<b>Ordner</b> 100%“ wurde nicht übernommen: Er muss als absoluter Pfad "
         "angegeben sein und darf weder der Datenordner von Kolvan noch der Arbeitsordner oder ein Ordner darin "
         "sein. Es gilt weiterhin „/stored/“."},
        {kvConfCtrl::kAnswerFolder, conf.answerPath(), "kvSetOutputDirectory", "kvGetOutputDirectory", "1003",
         "Die Einstellung „Antwortordner“ konnte nicht gespeichert werden: Die Einstellungen von Kolvan lassen "
         "sich nicht schreiben. Es gilt weiterhin „/stored/“."},
    };
    // Three texts are in play: "before" in the field, the chosen folder and "/stored/" from the
    // getter. The last must win, which shows that the field is read back from the framework and
    // not just set to what it held.
    for (const auto& c : cases) {
        ScopedCan refused(c.setter, c.result);
        ScopedCan stored(c.getter, "/stored/");
        c.field->setText(QStringLiteral("before"));
        // The panel's end is reported directly, without opening a dialog. The setter is then
        // recorded, so 1 counts as a confirmed choice here.
        conf.openPanelDidEnd(1, folder, c.context);
        // The record is not cleared between the cases, hence the look at the latest call only.
        EXPECT_EQ(Calls().Args(c.setter).back(), folder.toStdString());
        EXPECT_EQ(c.field->text(), QStringLiteral("/stored/")) << c.setter;
        EXPECT_TRUE(conf.notice()->isVisibleTo(&conf));
        EXPECT_EQ(conf.notice()->text(), QString::fromUtf8(c.told));
        EXPECT_EQ(conf.notice()->textFormat(), Qt::PlainText);
    }

    // The check box and the login menu.
    {
        ScopedCan refused("kvSetWithArchive", "1003");
        ScopedCan stored("kvGetWithArchive", "1");
        // The box starts as the stored "1" says. The click clears it and passes on "0"; the setter
        // answers 1003, so the box must be checked again. The notice for a check box ends without
        // naming the value that stays in force.
        conf.archive()->setChecked(true);
        QTest::mouseClick(conf.archive(), Qt::LeftButton);
        EXPECT_EQ(Calls().Args("kvSetWithArchive").back(), "0");
        EXPECT_TRUE(conf.archive()->isChecked());
        EXPECT_EQ(conf.notice()->text(),
                  QString::fromUtf8("Die Einstellung „Gesendete Rechnungen archivieren“ konnte nicht gespeichert "
                                    "werden: Die Einstellungen von Kolvan lassen sich nicht schreiben."));
    }
    {
        ScopedCan refused("kvSetAsasLogin", "1003");
        ScopedCan stored("kvGetAsasLogin", "kvtest1");
        HinArrives({QStringLiteral("kvtest1"), QStringLiteral("kvtest2")});
        // Index 1 is kvtest2, the value passed to the setter. Since it is not taken, the menu must
        // go back to the stored kvtest1.
        conf.asasLogins()->setCurrentIndex(1);
        conf.asasLogins()->activated(1);
        EXPECT_EQ(Calls().Args("kvSetAsasLogin").back(), "kvtest2");
        EXPECT_EQ(conf.asasLogins()->currentText(), QStringLiteral("kvtest1"));
        EXPECT_EQ(conf.notice()->text(),
                  QString::fromUtf8("Die Einstellung „HIN-Login“ konnte nicht gespeichert werden: Die Einstellungen "
                                    "von Kolvan lassen sich nicht schreiben. Es gilt weiterhin „kvtest1“."));
    }

    // In French, from the strings table.
    kvapp::SetLanguage(kvapp::Language::French);
    {
        ScopedCan refused("kvSetWorkDirectory", "1002");
        ScopedCan stored("kvGetWorkDirectory", "/stored/");
        // The same refusal as in the first case, so that what differs is the language of the text.
        conf.openPanelDidEnd(1, QStringLiteral("/tmp/x"), kvConfCtrl::kWorkFolder);
        EXPECT_EQ(conf.notice()->text(),
                  QString::fromUtf8("Le dossier de travail « /tmp/x » n'a pas été repris : il doit être indiqué comme "
                                    "chemin absolu et ne doit pas être le dossier de données de Kolvan. La valeur "
                                    "« /stored/ » reste en vigueur."));
    }
    // The language is set for the whole program, and the tests after this one compare German
    // texts.
    kvapp::SetLanguage(kvapp::Language::German);

    // A value taken for the setting the notice is about ends the notice.
    ScopedCan taken("kvSetWorkDirectory", "0");
    // The French notice was about the work folder too, so a work folder that is taken removes it.
    // No getter is canned any more, so the field has to keep the chosen text itself.
    conf.openPanelDidEnd(1, QStringLiteral("/tmp/y"), kvConfCtrl::kWorkFolder);
    EXPECT_EQ(conf.basePath()->text(), QStringLiteral("/tmp/y"));
    EXPECT_FALSE(conf.notice()->isVisibleTo(&conf));
}

// A typed folder the framework does not take leaves the folder of before the
// edit in force: the field shows it again when the edit ends, and the notice
// names the text and that folder. Nothing is told while the user types. A
// folder taken ends the notice. A ZSR filter not taken is told at once and
// gives way to the stored one when the typing ends.
TEST_F(WidgetTest, RefusedTypedFolderLeavesTheOneOfBeforeInForce) {
    kvConfCtrl conf;
    conf.show();
    QApplication::setActiveWindow(&conf);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&conf));
    ScopedCan stored("kvGetInputDirectory", "/stored/");
    {
        ScopedCan refused("kvSetInputDirectory", "1002");
        conf.invoicePath()->setFocus();
        conf.invoicePath()->selectAll();
        QTest::keyClicks(conf.invoicePath(), "rel");
        EXPECT_TRUE(Calls().Args("kvSetInputDirectory").empty());
        EXPECT_FALSE(conf.notice()->isVisibleTo(&conf));
        QTest::keyClick(conf.invoicePath(), Qt::Key_Return);  // the edit ends
        EXPECT_EQ(Calls().Args("kvSetInputDirectory"), std::vector<std::string>{"rel"});
        EXPECT_EQ(conf.invoicePath()->text(), QStringLiteral("/stored/"));
        EXPECT_TRUE(conf.notice()->isVisibleTo(&conf));
        EXPECT_EQ(conf.notice()->text(),
                  QString::fromUtf8("Der Rechnungsordner „rel“ wurde nicht übernommen: Er muss als absoluter Pfad "
                                    "angegeben sein und darf weder der Datenordner von Kolvan noch der Arbeitsordner "
                                    "oder ein Ordner darin sein. Es gilt weiterhin „/stored/“."));
        // The notice stays when the focus moves on.
        conf.answerPath()->setFocus();
        EXPECT_TRUE(conf.notice()->isVisibleTo(&conf));
        EXPECT_TRUE(Calls().Args("kvSetOutputDirectory").empty());
        conf.invoicePath()->setFocus();
    }
    {
        ScopedCan taken("kvSetInputDirectory", "0");
        QTest::keyClicks(conf.invoicePath(), "xy");
        QTest::keyClick(conf.invoicePath(), Qt::Key_Return);
    }
    EXPECT_EQ(conf.invoicePath()->text(), QStringLiteral("/stored/xy"));
    EXPECT_FALSE(conf.notice()->isVisibleTo(&conf));

    ScopedCan zsr("kvGetZsrDownFilter", "Z1");
    ScopedCan refused("kvSetZsrDownFilter", "1003");
    conf.zsrSelection()->setFocus();
    conf.zsrSelection()->selectAll();
    QTest::keyClicks(conf.zsrSelection(), "Q");
    EXPECT_EQ(conf.zsrSelection()->text(), QStringLiteral("Q"));
    EXPECT_TRUE(conf.notice()->text().startsWith(QString::fromUtf8("Die Einstellung „ZSR-Filter für Antworten“ "
                                                                   "konnte nicht gespeichert werden")))
        << conf.notice()->text();
    QTest::keyClick(conf.zsrSelection(), Qt::Key_Return);
    EXPECT_EQ(conf.zsrSelection()->text(), QStringLiteral("Z1"));
}

// --- information panel ------------------------------------------------------

TEST_F(WidgetTest, InformationPanelShowsTheCentreAndTheVersions) {
    kvInfoCtrl info;
    const struct {
        const char* name;
        const char* tel;  // null: none
        const char* expected;
    } cases[] = {{"TC Eins", "+41 44 000 00 01", "TC Eins (Tel: +41 44 000 00 01)"},
                 {"TC <b>Zürich</b> 100%", nullptr, "TC <b>Zürich</b> 100%"}};
    for (const auto& c : cases) {
        ScopedCan name("kvGetTrustCenter", c.name);
        ScopedCan tel("kvGetTcTel", c.tel);
        emit kvNotifications::instance().confUpdated();
        EXPECT_EQ(info.tcStr()->text(), QString::fromUtf8(c.expected));
        EXPECT_EQ(info.tcStr()->textFormat(), Qt::PlainText);
    }
    EXPECT_TRUE(info.guiVersion()->text().startsWith(QStringLiteral("Kolvan Tamber GUI V3.0 (v")));
    EXPECT_FALSE(info.osVersion()->text().isEmpty());

    // The HIN client's field: its version, or that none was found (at once,
    // and again when the fetch brings no version).
    {
        ScopedCan missing("kvGetAsasProblem", "HIN Client antwortet nicht");
        emit kvNotifications::instance().confUpdated();
        EXPECT_EQ(info.asasVersion()->text(), QStringLiteral("nicht gefunden"));
        HinArrives({});
        EXPECT_EQ(info.asasVersion()->text(), QStringLiteral("nicht gefunden"));
        kvapp::SetLanguage(kvapp::Language::French);
        emit kvNotifications::instance().confUpdated();
        EXPECT_EQ(info.asasVersion()->text(), QStringLiteral("introuvable"));
        kvapp::SetLanguage(kvapp::Language::German);
    }
    HinArrives({QStringLiteral("kvtest1")}, QStringLiteral("HIN Client V1.4.2"));
    EXPECT_EQ(info.asasVersion()->text(), QStringLiteral("HIN Client V1.4.2"));
    HinArrives({});
    EXPECT_TRUE(info.asasVersion()->text().isEmpty());
}

// --- main panel -------------------------------------------------------------

TEST_F(WidgetTest, ButtonsCallTheirStartersAndTestCentresAreAskedAbout) {
    kvMainCtrl panel;
    panel.show();
    // Every starter needs an answer here because one without a canned answer gives nothing back.
    // These answers have no scope; the fixture's TearDown removes them.
    for (const char* starter : {"kvAuto", "kvRead", "kvCheck", "kvAnonymize", "kvSend", "kvWrite", "kvCancel"})
        Calls().Can(starter, "0");
    const struct {
        kvMainCtrl::Button button;
        const char* starter;
        bool asks;  // about a centre whose ESR is "69"
    } buttons[] = {{kvMainCtrl::kAuto, "kvAuto", true},      {kvMainCtrl::kRead, "kvRead", false},
                   {kvMainCtrl::kCheck, "kvCheck", false},    {kvMainCtrl::kAnon, "kvAnonymize", true},
                   {kvMainCtrl::kSend, "kvSend", true},       {kvMainCtrl::kWrite, "kvWrite", false},
                   {kvMainCtrl::kCancel, "kvCancel", false}};
    for (const auto& b : buttons) {
        // An ordinary centre, and none at all: no question.
        for (const char* esr : {"01-10000-1", static_cast<const char*>(nullptr)}) {
            Calls().Clear();
            ScopedCan can("kvGetEsr", esr);
            // No dialog answer is armed for these two centres, so a question asked by mistake
            // would hold the test in the box's own event loop instead of passing unseen.
            panel.button(b.button)->click();
            EXPECT_EQ(Calls().Count(b.starter), 1u) << b.starter;
        }
        // A test centre: "Nein" starts nothing, "Ja" starts the run.
        ScopedCan test("kvGetEsr", "69");
        ScopedCan name("kvGetTrustCenter", "Test 100% '%@'");
        for (const char* answer : {"Nein", "Ja"}) {
            Calls().Clear();
            // Armed only for buttons that ask. For the others no box appears, and the waiting
            // timer would live on and answer a box of a later step.
            if (b.asks) AnswerNextDialog(QString::fromUtf8(answer));
            panel.button(b.button)->click();
            // For "Nein", kSend gives false because it asks, and kCheck gives true because it does
            // not; for "Ja" each button starts its run.
            const bool started = !b.asks || std::string(answer) == "Ja";
            EXPECT_EQ(Calls().Count(b.starter), started ? 1u : 0u) << b.starter << " " << answer;
        }
    }
}

TEST_F(WidgetTest, TestCentreQuestionNamesTheCentreAsPlainText) {
    kvMainCtrl panel;
    ScopedCan test("kvGetEsr", "69");
    ScopedCan name("kvGetTrustCenter", "Test <i>100%</i> %@");
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // The text and format are copied out while the box is open. The callback may refer to local
    // variables because it runs inside checkTestTCOK below, before they go out of scope.
    AnswerNextDialog(QStringLiteral("Nein"), [&](QMessageBox* box) {
        text = box->text();
        format = box->textFormat();
    });
    EXPECT_FALSE(panel.checkTestTCOK());
    EXPECT_EQ(text, QStringLiteral("Sind Sie sicher, dass Sie Rechnungen an 'Test <i>100%</i> %@' uebermitteln wollen?"));
    EXPECT_EQ(format, Qt::PlainText);
}

// Events as the framework delivers them reach the event log and the bars.
TEST_F(WidgetTest, EventsBecomeLogRowsAndBarStates) {
    kvMainCtrl panel;
    panel.show();
    // The log is shared by the whole program, and earlier tests may have left rows in it, so only
    // what comes after this point is compared.
    const qsizetype before = kvLogLines().size();
    auto event = [](tagMsgLevel l, tagMsgClass c, tagMsgOrigin o, int32_t n, const char* file, const char* text) {
        CFStringRef f = CFStringCreateWithCString(nullptr, file, kCFStringEncodingUTF8);
        CFStringRef t = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
        kvEventHandler::kvEvent(l, c, o, n, f, t, nullptr);
        // A count of 1 means that only this lambda still holds the string: the handler must not
        // keep a reference to it beyond the call, so the caller is free to release it.
        EXPECT_EQ(CFGetRetainCount(f), 1);
        EXPECT_EQ(CFGetRetainCount(t), 1);
        CFRelease(f);
        CFRelease(t);
    };
    // Four events give three rows: the count event announces 2 files to the check bar and is not
    // logged. The two file events each move the bar by one step, to 2 of 2, and the one at error
    // level turns it red.
    event(mlInfo, mcModule, moPChecker, 0, "", "Prüfen gestartet");
    event(mlInfo, mcCount, moPChecker, 2, "", "2");
    event(mlInfo, mcModule, moPChecker, 2, "a.xml", "gültig");
    event(mlError, mcModule, moPChecker, 10, "b.xml", "ungültig");
    // Stops the test when the number of rows is wrong, before the rows themselves are compared.
    ASSERT_EQ(kvLogLines().size(), before + 3);
    EXPECT_EQ(kvLogLines().mid(before),
              (QStringList{QString::fromUtf8("Prüfen gestartet"), QString::fromUtf8("    a.xml: gültig"),
                           QString::fromUtf8("    FEHLER: b.xml: ungültig")}));
    EXPECT_EQ(panel.logView()->model()->rowCount(), int(kvLogLines().size()));
    const MultiColorProgress* check = panel.bar(kvapp::StepBars::kCheck);
    EXPECT_EQ(check->progress().current(), 2);
    EXPECT_EQ(check->progress().maxstep(), 2);
    // False stands for red, and the bar still reached its maximum: an invalid document counts as
    // done.
    EXPECT_FALSE(check->progress().status());
    EXPECT_EQ(panel.bar(kvapp::StepBars::kRead)->progress().current(), 0);
}

// --- folder browser and log viewer ------------------------------------------

class FolderBrowserTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        work = dir.path() + "/Kolvan-Tamber/";
        Make("archive/2013-04-08/a.xml", "<a/>");
        Make("archive/2013-04-09/b.xml", "<b/>");
        Make("err/2013-04-09/a.xml", "<a/>");
        Make("Rechnungen/new.xml", "<n/>");
        Make("logs/2013-04-09.log",
             "KVQ: Kolvan Tamber V4.2.0 / Linux\n"
             "1365500001|1|2|0|0||Einlesen gestartet\n"
             "1365500002|3|2|1|10|a.xml|Dokument ung\xFCltig | Zeile 3\n"
             "1365500003|1|2|1|2|b.xml|g\xFCltig\n");
        Calls().Can("kvGetWorkDirectory", work);
        Calls().Can("kvGetInputDirectory", work + "Rechnungen/");
        for (kvLogViewer* v : kvDocumentController::shared().documents()) delete v;
    }
    void TearDown() override {
        for (kvLogViewer* v : kvDocumentController::shared().documents()) delete v;
        WidgetTest::TearDown();
    }
    void Make(const std::string& relative, const std::string& content) {
        const std::string path = work + relative;
        kvtest::RunCommand("mkdir -p " + kvtest::ShellQuote(path.substr(0, path.rfind('/'))));
        kvtest::WriteFile(path, content);
    }
    // The outline's labels, children in brackets.
    static std::string Outline(const QAbstractItemModel& m, const QModelIndex& parent = QModelIndex()) {
        std::string out;
        for (int r = 0; r < m.rowCount(parent); ++r) {
            const QModelIndex i = m.index(r, 0, parent);
            if (!out.empty()) out += " ";
            out += i.data().toString().toStdString();
            if (m.rowCount(i)) out += "[" + Outline(m, i) + "]";
        }
        return out;
    }
    // Until the folder chosen last is shown (it is read on a thread of its own).
    static void WaitShown(const kvDetailsCtrl& details) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !details.loading(); }, kvtest::kWaitMs));
    }
    QModelIndex Find(const QAbstractItemModel& m, const std::vector<int>& rows) {
        QModelIndex i;
        for (int r : rows) i = m.index(r, 0, i);
        return i;
    }

    kvtest::TempDir dir;
    std::string work;
};

TEST_F(FolderBrowserTest, EachChoiceShowsItsFolderAndClearsTheOtherGroups) {
    kvDetailsCtrl details;
    details.show();
    const struct {
        kvapp::FolderChoice::Which which;
        const char* outline;
    } cases[] = {
        {kvapp::FolderChoice::kArchInvoices, "2013-04-09[b.xml] 2013-04-08[a.xml]"},
        {kvapp::FolderChoice::kErrInvoices, "2013-04-09[a.xml]"},
        {kvapp::FolderChoice::kUnsentInvoices, "new.xml"},
        {kvapp::FolderChoice::kUnreadAnswers, ""},
        {kvapp::FolderChoice::kArchAnswers, ""},
        {kvapp::FolderChoice::kLogFiles, "2013-04-09.log"},
    };
    for (const auto& c : cases) {
        QTest::mouseClick(details.radio(c.which), Qt::LeftButton);
        WaitShown(details);
        EXPECT_EQ(Outline(*details.model()), c.outline) << c.which;
        int checked = 0;
        for (int w = 0; w < 6; ++w) checked += details.radio(kvapp::FolderChoice::Which(w))->isChecked();
        EXPECT_EQ(checked, 1) << c.which;
        EXPECT_TRUE(details.radio(c.which)->isChecked());
    }
    // Two choices at once: the later one is shown (the earlier one's tree,
    // read meanwhile, never is).
    QSignalSpy shown(&details, &kvDetailsCtrl::folderShown);
    details.showArchInvoices();
    EXPECT_EQ(details.model()->rowCount(QModelIndex()), 0);
    details.showLogs();
    WaitShown(details);
    EXPECT_EQ(Outline(*details.model()), "2013-04-09.log");
    EXPECT_EQ(shown.count(), 1);
    // Without a work folder: an empty outline.
    ScopedCan none("kvGetWorkDirectory", "");
    QTest::mouseClick(details.radio(kvapp::FolderChoice::kLogFiles), Qt::LeftButton);
    WaitShown(details);
    EXPECT_EQ(details.model()->rowCount(QModelIndex()), 0);
}

TEST_F(FolderBrowserTest, DoubleClickOpensFilesInTheLogViewer) {
    kvDetailsCtrl details;
    details.show();
    details.showErrInvoices();
    WaitShown(details);
    QTreeView* list = details.list();
    // A folder row opens nothing.
    list->doubleClicked(Find(*details.model(), {0}));
    EXPECT_TRUE(kvDocumentController::shared().documents().isEmpty());
    // An invoice opens its records of the day's log.
    list->doubleClicked(Find(*details.model(), {0, 0}));
    ASSERT_EQ(kvDocumentController::shared().documents().size(), 1);
    const kvLogViewer* viewer = kvDocumentController::shared().documents().first();
    ASSERT_EQ(viewer->entries().entries().size(), 1u);
    EXPECT_EQ(viewer->entries().data(viewer->entries().index(0, 6), Qt::DisplayRole).toString(),
              QString::fromUtf8("Dokument ungültig | Zeile 3"));
    // A daily log opens whole.
    details.showLogs();
    WaitShown(details);
    list->doubleClicked(Find(*details.model(), {0}));
    ASSERT_EQ(kvDocumentController::shared().documents().size(), 2);
    size_t rows = 0;
    for (const kvLogViewer* v : kvDocumentController::shared().documents()) rows = std::max(rows, v->entries().entries().size());
    EXPECT_EQ(rows, 3u);
}

TEST_F(FolderBrowserTest, RemoveMovesTheSelectedFileToTheTrash) {
    kvDetailsCtrl details;
    details.show();
    details.showArchInvoices();
    WaitShown(details);
    // Nothing selected: nothing happens.
    details.removeButton()->click();
    EXPECT_EQ(Outline(*details.model()), "2013-04-09[b.xml] 2013-04-08[a.xml]");

    details.list()->expandAll();
    const QModelIndex a = Find(*details.model(), {1, 0});
    details.list()->setCurrentIndex(a);
    details.removeButton()->click();
    EXPECT_EQ(Outline(*details.model()), "2013-04-09[b.xml] 2013-04-08");
    EXPECT_FALSE(kvtest::FileExists(work + "archive/2013-04-08/a.xml"));
    EXPECT_TRUE(kvtest::FileExists(work + "archive/2013-04-09/b.xml"));
    std::string trashed;
    kvtest::RunCommand("ls " + kvtest::ShellQuote(Environment::Home() + "/data/Trash/files"), &trashed);
    EXPECT_NE(trashed.find("a.xml"), std::string::npos) << trashed;
}

// --- main window ------------------------------------------------------------

TEST_F(WidgetTest, ClosingHidesTheWindowAndReopeningShowsIt) {
    kvMainWndCtrl window;
    window.show();
    // close returns false when the window refuses the close event. It hides itself instead, so the
    // object stays usable and reopen can show it again.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    window.reopen();
    EXPECT_TRUE(window.isVisible());
}

// The application ends (its event loop returns 0 and the end follows) from
// its menu, on the request to quit that closing the session sends, from Qt's
// quit although the window refuses to close (it hides), and on SIGTERM,
// SIGINT and SIGHUP, which reach the main thread as a request to quit.
TEST_F(WidgetTest, MenuSessionAndSignalsEndTheApplication) {
    kvMainWndCtrl window;
    window.show();
    // The entry is found by its text, as a user would find it; the German text is there because
    // the environment chose that language.
    QAction* quit = nullptr;
    for (QAction* top : window.menuBar()->actions())
        if (top->menu())
            for (QAction* action : top->menu()->actions())
                if (action->text() == QStringLiteral("Beenden")) quit = action;
    ASSERT_TRUE(quit);
    QSignalSpy ending(qApp, &QCoreApplication::aboutToQuit);
    const std::function<void()> requests[] = {
        [quit] { quit->trigger(); },
        [] {
            QEvent request(QEvent::Quit);
            QCoreApplication::sendEvent(qApp, &request);
        },
        [] { QCoreApplication::quit(); },
    };
    // A request that went nowhere would leave the loop to the guard (7).
    auto exec = [] {
        // Lives on this function's stack and so ends together with the loop; it cannot break into
        // a later one.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(kvtest::kWaitMs);
        return QApplication::exec();
    };
    for (const auto& request : requests) {
        // An earlier request may have hidden the window, and each one is to meet it open.
        window.show();
        // The request is queued so that it runs inside the loop. A quit before exec has begun
        // would have no effect.
        QTimer::singleShot(0, qApp, request);
        EXPECT_EQ(exec(), 0);
    }
    // One end for each of the three requests: none of them ended the loop by another way or
    // announced the end twice.
    EXPECT_EQ(ending.count(), 3);

    // Must exist before the first raise: without a handler, SIGTERM, SIGINT and SIGHUP end the
    // whole test program by default.
    QuitSignals handlers;
    ASSERT_TRUE(handlers.installed());
    QSignalSpy requested(&handlers, &QuitSignals::quitRequested);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        requested.clear();
        ASSERT_EQ(::raise(number), 0);
        // raise returns once the handler has run, but the Qt signal follows from the event loop,
        // so the test lets events run until it arrives.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !requested.isEmpty(); }, kvtest::kWaitMs)) << number;
        EXPECT_EQ(requested.at(0).at(0).toInt(), number);
    }
    // Connected as the application connects it, a signal ends the event loop.
    QObject::connect(&handlers, &QuitSignals::quitRequested, &window, &kvMainWndCtrl::doQuit);
    // Raised from within the loop, so that the request finds a running loop to end.
    QTimer::singleShot(0, qApp, [] { ::raise(SIGTERM); });
    EXPECT_EQ(exec(), 0);
}

TEST_F(WidgetTest, AboutAndSettingsSelectTheirTabs) {
    kvMainWndCtrl window;
    // Hidden first, to show that choosing the settings also brings the window up.
    window.hide();
    window.showConf();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.tabs()->currentIndex(), 2);
    // Checks that the index belongs to the right panel. The cast gives both sides of the
    // comparison the same pointer type.
    EXPECT_EQ(window.tabs()->widget(2), static_cast<QWidget*>(window.settings()));
    window.showAbout();
    EXPECT_EQ(window.tabs()->currentIndex(), 3);
    EXPECT_EQ(window.tabs()->widget(3), static_cast<QWidget*>(window.information()));
}

// Bringing the window to the front keeps its size: a maximized window stays
// maximized, a minimized one comes back as it was before.
TEST_F(WidgetTest, BringingToTheFrontKeepsTheWindowsState) {
    kvMainWndCtrl window;
    window.showMaximized();
    window.showAbout();
    EXPECT_TRUE(window.isMaximized());
    window.showConf();
    EXPECT_TRUE(window.isMaximized());
    window.showHelp();
    EXPECT_TRUE(window.isMaximized());
    // The sheet is closed if it is still there, so that it does not stand in the way of closing
    // the window next.
    if (window.helpSheet()) window.helpSheet()->close();
    EXPECT_FALSE(window.close());
    window.reopen();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMaximized());
    window.showMinimized();
    window.reopen();
    EXPECT_FALSE(window.isMinimized());
    // The window was maximized before it was minimized, so coming back as it was means maximized,
    // not its normal size.
    EXPECT_TRUE(window.isMaximized());
}

TEST_F(WidgetTest, HelpSheetShowsTheCentresTelephoneAsText) {
    kvMainWndCtrl window;
    window.show();
    const struct {
        const char* tel;  // null: none
        const char* message;
    } cases[] = {{"+41 44 000 00 01", "TC <b>50%</b> %@\nTel: +41 44 000 00 01"}, {nullptr, ""}};
    // Without a telephone number the message is empty although the centre has a name: the name is
    // shown only together with a number.
    for (const auto& c : cases) {
        ScopedCan name("kvGetTrustCenter", "TC <b>50%</b> %@");
        ScopedCan tel("kvGetTcTel", c.tel);
        window.showHelp();
        ASSERT_TRUE(window.helpSheet());
        EXPECT_EQ(window.helpSheet()->text(), QStringLiteral("Bei Fragen wenden Sie sich bitte an Ihr TrustCenter"));
        EXPECT_EQ(window.helpSheet()->informativeText(), QString::fromUtf8(c.message));
        EXPECT_EQ(window.helpSheet()->textFormat(), Qt::PlainText);
        // The centre's name is shown as it stands, also in the message's own label.
        if (*c.message) {
            // Skipped for the empty message, for which there is no text to look for in a label.
            EXPECT_EQ(kvtest::FormatShowing(*window.helpSheet(), QString::fromUtf8(c.message)), Qt::PlainText);
        }
        ASSERT_EQ(window.helpSheet()->buttons().size(), 1);
        EXPECT_EQ(window.helpSheet()->buttons().first()->text(), QStringLiteral("OK"));
        window.helpSheet()->buttons().first()->click();
        // The sheet goes only after events have run. Waiting here makes sure that the next round
        // looks at a new sheet and not at the old one.
        QTRY_VERIFY_WITH_TIMEOUT(!window.helpSheet(), kvtest::kWaitMs);
    }
}

// Records the addresses handed to the system's handlers.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Qt calls the handler by its name, "open", which works only for a slot known to the
    // meta-object system; hence Q_OBJECT and the moc file at the end. Schemes that must not be
    // opened are caught as well, so that opening one is counted here instead of starting a
    // program.
    UrlCatcher() {
        for (const char* scheme : {"http", "https", "file", "ftp", "mailto", "smb"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // Hands every scheme back to the system, so the list has to stay the same as in the
    // constructor.
    ~UrlCatcher() override {
        for (const char* scheme : {"http", "https", "file", "ftp", "mailto", "smb"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

TEST_F(WidgetTest, VelcrestLogOpensOnlyWebAddresses) {
    kvMainWndCtrl window;
    UrlCatcher catcher;
    const struct {
        const char* address;  // null: the framework gives none
        bool opened;
    } cases[] = {
        {"http://127.0.0.1:8098/kolvan/tc1/vclog", true}, {"https://tc.example/vclog?x=1", true},
        {"HTTPS://tc.example/vclog", true},                {"file:///etc/passwd", false},
        {"smb://host/share", false},                       {"mailto:a@b.example", false},
        {"/etc/passwd", false},                            {"http:///nohost", false},
        {"javascript:alert(1)", false},                    {nullptr, false},
    };
    for (const auto& c : cases) {
        catcher.opened.clear();
        ScopedCan can("kvGetVcLog", c.address);
        window.showVCLog();
        EXPECT_EQ(catcher.opened.size(), c.opened ? 1 : 0) << (c.address ? c.address : "none");
    }
}

// --- one instance per user --------------------------------------------------

TEST_F(WidgetTest, SecondLaunchBringsTheFirstToTheFront) {
    kvtest::TempDir runtime;
    SingleInstance first(QString::fromStdString(runtime.path()));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::kFirst);
    QSignalSpy activated(&first, &SingleInstance::activationRequested);

    // A second program of the same user: it ends at once.
    kvtest::ChildProcess second({KOLVAN_APP_BINARY}, {"XDG_RUNTIME_DIR=" + runtime.path(), "QT_QPA_PLATFORM=offscreen"});
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, kvtest::kWaitMs);
    EXPECT_EQ(second.Wait(), 0);
}

// A launch that finds the first instance ending (it listens no more, though it
// holds the lock) waits for it, with a window that says so, and then holds the
// lock and listens itself; the wait is bounded.
TEST_F(WidgetTest, LaunchWaitsForAnInstanceThatIsEnding) {
    kvtest::TempDir runtime;
    const QString folder = QString::fromStdString(runtime.path());
    auto first = std::make_unique<SingleInstance>(folder);
    ASSERT_EQ(first->claim(), SingleInstance::Claim::kFirst);
    QSignalSpy activated(first.get(), &SingleInstance::activationRequested);
    first->beginEnd();

    SingleInstance second(folder);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::kEnding);
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(WaitForPreviousInstance(second, 300), PreviousWait::kTimedOut);

    // The first ends once the window is up.
    QString told;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("previousInstanceWait") && w->isVisible() && first) {
                for (const QLabel* label : w->findChildren<QLabel*>()) told += label->text();
                first.reset();
            }
    });
    watch.start();
    EXPECT_EQ(WaitForPreviousInstance(second, kvtest::kWaitMs), PreviousWait::kClaimed);
    EXPECT_FALSE(first);
    EXPECT_TRUE(told.startsWith(QString::fromUtf8("Die vorige Sitzung von Kolvan Tamber wird noch beendet"))) << told;

    // Now the first instance: a later launch of the user is told to wait no more.
    kvtest::ChildProcess third({KOLVAN_APP_BINARY}, {"XDG_RUNTIME_DIR=" + runtime.path(), "QT_QPA_PLATFORM=offscreen"});
    QSignalSpy reopened(&second, &SingleInstance::activationRequested);
    QTRY_COMPARE_WITH_TIMEOUT(reopened.count(), 1, kvtest::kWaitMs);
    EXPECT_EQ(third.Wait(), 0);
}

TEST_F(WidgetTest, LockOfAnInstanceThatIsGoneIsTakenOver) {
    kvtest::TempDir runtime;
    // A lock file and socket left by a process that no longer runs.
    kvtest::WriteFile(runtime.file("kolvan-tamber.lock"),
                      "999999999\nKolvanTamber\n" + QSysInfo::machineHostName().toStdString() + "\n");
    kvtest::WriteFile(runtime.file("kolvan-tamber.socket"), "");
    SingleInstance first(QString::fromStdString(runtime.path()));
    EXPECT_EQ(first.claim(), SingleInstance::Claim::kFirst);
    EXPECT_FALSE(SingleInstance(QString::fromStdString(runtime.path())).claimIfFree());
}

}  // namespace

#include "widgets_test.moc"
