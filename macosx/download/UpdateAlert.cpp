// The update offer as a message box.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <string>

#include "macosx/download/QtHost.h"
#include "macosx/download/UpdateAlert.h"
#include "macosx/download/kvDownload.h"
#include "macosx/kvWindowSupport.h"

namespace dorvel {
namespace kolvan {

bool ShowUpdateAlert(const std::string& title, const std::string& text,
                     const std::string& upgrade, const std::string& later) {
    if (!WidgetApplication()) return false;
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QString::fromStdString(title));
    // The Trust Center's text is shown as it stands, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    QPushButton* upgradeButton =
        box.addButton(QString::fromStdString(upgrade), QMessageBox::AcceptRole);
    QPushButton* laterButton = box.addButton(QString::fromStdString(later), QMessageBox::RejectRole);
    box.setDefaultButton(upgradeButton);
    box.setEscapeButton(laterButton);
    box.exec();
    const bool chosen = box.clickedButton() == upgradeButton;
    EndAtExitAfterThis();
    return chosen;
}

namespace {

// The engine's question as the window library's message box.
int32_t PresentUpdateAlert(const char* title, const char* text, const char* upgrade,
                           const char* later) {
    try {
        return ShowUpdateAlert(title ? title : "", text ? text : "", upgrade ? upgrade : "",
                               later ? later : "")
                   ? 1
                   : 0;
    } catch (...) {
        return 0;  // later
    }
}

}  // namespace

}  // namespace kolvan
}  // namespace dorvel

extern "C" void kvInstallUpdateAlert(void) {
    kvSetUpdateAlertPresenter(dorvel::kolvan::PresentUpdateAlert);
}
