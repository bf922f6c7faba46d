// The application when the engine cannot start (here: its application-data
// folder cannot be made, because a file stands where its parent should be):
// an alert names the diagnostic log, the run buttons are disabled and the
// panels stay empty.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/kvConfCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "app/Strings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(StartFailure, AlertNamesTheDiagnosticLogAndRunButtonsAreDisabled) {
    kvtest::TempDir home;
    kvtest::WriteFile(home.file("data"), "not a folder");
    kvtest::ScopedEnv dataHome("XDG_DATA_HOME", home.file("data"));
    kvtest::ScopedEnv documents("XDG_DOCUMENTS_DIR", home.file("Documents"));
    kvtest::ScopedEnv config("XDG_CONFIG_HOME", home.file("config"));
    kvtest::App();
    kvapp::SetLanguage(kvapp::Language::German);

    kvMainWndCtrl window;
    window.show();
    window.applicationDidFinishLaunching();
    ASSERT_TRUE(kvEH);
    EXPECT_FALSE(kvEH->started());
    EXPECT_EQ(kvHandle(), nullptr);

    QTRY_VERIFY_WITH_TIMEOUT(window.startAlert() && window.startAlert()->isVisible(), kvtest::kWaitMs);
    QMessageBox* alert = window.startAlert();
    EXPECT_EQ(alert->text(), QStringLiteral("Kolvan konnte nicht gestartet werden."));
    const QString log = QString::fromStdString(home.file("data") + "/Dorvel/kolvan-tamber/kolvan.log");
    EXPECT_EQ(kvapp::DiagnosticLogPath(), log);
    EXPECT_TRUE(alert->informativeText().endsWith(QStringLiteral("\n") + log)) << alert->informativeText().toStdString();
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);

    for (int b = 0; b < kvMainCtrl::kButtonCount; ++b)
        EXPECT_FALSE(window.mainPanel()->button(kvMainCtrl::Button(b))->isEnabled()) << b;
    EXPECT_TRUE(window.tcStr()->text().isEmpty());
    EXPECT_TRUE(window.loginStr()->text().isEmpty());
    EXPECT_EQ(window.settings()->trustCenters()->count(), 0);
    EXPECT_TRUE(window.settings()->basePath()->text().isEmpty());

    alert->accept();
    QTRY_VERIFY_WITH_TIMEOUT(!window.startAlert(), kvtest::kWaitMs);
    window.terminate();
    EXPECT_EQ(kvEH, nullptr);
}

}  // namespace
