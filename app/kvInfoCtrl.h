// The information panel: versions of the HIN client, the framework, the
// application and the operating system, and the current trust centre's EAN,
// ESR, name and telephone. Refreshed on "confUpdated"; the HIN client's
// version comes with "hinInfo" (fetched off the main thread). Without a HIN
// client (the framework's last look found none, or none that answers) its
// field says "nicht gefunden".
//
// Main thread only.
#pragma once

#include <QWidget>

class QLabel;

class kvInfoCtrl : public QWidget {
    Q_OBJECT
public:
    explicit kvInfoCtrl(QWidget* parent = nullptr);

    QLabel* asasVersion() const { return asasVersion_; }
    QLabel* eanStr() const { return eanStr_; }
    QLabel* esrStr() const { return esrStr_; }
    QLabel* fmwkVersion() const { return fmwkVersion_; }
    QLabel* guiVersion() const { return guiVersion_; }
    QLabel* osVersion() const { return osVersion_; }
    QLabel* tcStr() const { return tcStr_; }

public slots:
    void updateView();

private:
    void showHinVersion(const QString& version);

    QLabel* asasVersion_;
    QLabel* eanStr_;
    QLabel* esrStr_;
    QLabel* fmwkVersion_;
    QLabel* guiVersion_;
    QLabel* osVersion_;
    QLabel* tcStr_;
};
