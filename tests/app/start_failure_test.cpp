// The application when the engine cannot start (here: the work folder cannot
// be made, because a file stands where it should be): an alert names the
// diagnostic log, the run buttons are disabled and the panels stay empty.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/Strings.h"
#include "app/kvConfCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"

namespace {

TEST(StartFailure, AlertNamesTheDiagnosticLogAndRunButtonsAreDisabled) {
    kvtest::AppUser user(false);
    kvtest::WriteFile(user.Dir("blocked"), "a file, not a folder");
    user.env().SetPreference("workDir", user.Dir("blocked") + "/Kolvan-Tamber/");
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
    const QString log = QString::fromStdString(user.env().DiagnosticLog());
    EXPECT_EQ(kvapp::DiagnosticLogPath(), log);
    EXPECT_TRUE(alert->informativeText().endsWith(QStringLiteral("\n") + log)) << alert->informativeText();
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(kvtest::FormatShowing(*alert, alert->informativeText()), Qt::PlainText);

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
