/*
 * Starts the processing runs from buttons and shows their course in bars and a log. A click calls
 * a framework starter and nothing more; what the run does comes back through three signals of
 * kvNotifications. Log signals let the list model take in new lines of the shared kvLogLines(),
 * while counter and state signals change bars_, from which showBars redraws the progress bars.
 * Runs that may send to a trust centre pass checkTestTCOK first.
 */
#include "app/kvMainCtrl.h"

#include <QAbstractListModel>
#include <QGridLayout>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>

#include "app/MultiColorProgress.h"
#include "app/Strings.h"
#include "app/kvEventHandler.h"

namespace kvapp {

// The event log's lines as rows (plain text).
class LogLinesModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    // Reports the rows announced to the view, not the live size of kvLogLines(): lines may have
    // been appended that Grow has not yet taken in, and a view must not meet rows it was not told
    // about.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(known_); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= known_) return QVariant();
        return kvLogLines().at(index.row());
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }
    // Takes in the lines appended since the last call.
    void Grow() {
        const qsizetype size = kvLogLines().size();
        if (size <= known_) return;
        // The range is inclusive: with 3 known lines and 5 in the log, rows 3 to 4 are inserted
        // and known_ becomes 5. known_ changes between begin and end, as Qt's models require.
        beginInsertRows(QModelIndex(), int(known_), int(size - 1));
        known_ = size;
        endInsertRows();
    }

private:
    qsizetype known_ = 0;
};

}  // namespace kvapp

kvMainCtrl::kvMainCtrl(QWidget* parent) : QWidget(parent) {
    // Indexed by the Button enum, so both must keep the same order.
    static const char* const kLabels[] = {"Automatisch", "Einlesen", "Prüfen",   "Anonymisieren",
                                          "Senden",      "Schreiben", "Abbrechen"};
    for (int i = 0; i < kButtonCount; ++i) {
        buttons_[size_t(i)] = new QPushButton(kvapp::Localized(kLabels[i]), this);
        buttons_[size_t(i)]->setObjectName(QString::fromLatin1(kLabels[i]));
    }
    connect(buttons_[kAuto], &QPushButton::clicked, this, &kvMainCtrl::autoRun);
    connect(buttons_[kRead], &QPushButton::clicked, this, &kvMainCtrl::read);
    connect(buttons_[kCheck], &QPushButton::clicked, this, &kvMainCtrl::check);
    connect(buttons_[kAnon], &QPushButton::clicked, this, &kvMainCtrl::anon);
    connect(buttons_[kSend], &QPushButton::clicked, this, &kvMainCtrl::send);
    connect(buttons_[kWrite], &QPushButton::clicked, this, &kvMainCtrl::write);
    connect(buttons_[kCancel], &QPushButton::clicked, this, &kvMainCtrl::cancel);

    auto* grid = new QGridLayout(this);
    grid->addWidget(buttons_[kAuto], 0, 0);
    grid->addWidget(buttons_[kCancel], 0, 1, Qt::AlignRight);
    for (int i = 0; i < kvapp::StepBars::kBarCount; ++i) {
        pbars_[size_t(i)] = new MultiColorProgress(this);
        // Pairs step i with its bar in row i + 1, below the row of kAuto and kCancel: i = 0 puts
        // kRead and bar 0 in row 1. This relies on the step buttons following kRead in the enum in
        // the order of the bars.
        grid->addWidget(buttons_[size_t(kRead + i)], i + 1, 0);
        grid->addWidget(pbars_[size_t(i)], i + 1, 1, Qt::AlignVCenter);
    }

    model_ = new kvapp::LogLinesModel(this);
    log_ = new QListView(this);
    log_->setModel(model_);
    // Lets the view measure one row for all, which keeps a long log quick to lay out.
    log_->setUniformItemSizes(true);
    log_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QFont font(QStringLiteral("Courier New"), 11);
    font.setStyleHint(QFont::Monospace);
    log_->setFont(font);
    grid->addWidget(log_, kvapp::StepBars::kBarCount + 1, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(kvapp::StepBars::kBarCount + 1, 1);

    kvNotifications& n = kvNotifications::instance();
    connect(&n, &kvNotifications::log, this, &kvMainCtrl::updateView);
    connect(&n, &kvNotifications::counter, this, &kvMainCtrl::updateCounter);
    connect(&n, &kvNotifications::state, this, &kvMainCtrl::updateState);
    // Takes in lines logged before this panel was connected, for which no signal will come.
    updateView();
}

kvMainCtrl::~kvMainCtrl() = default;

void kvMainCtrl::setEngineAvailable(bool available) {
    // Covers the cancel button too, as it is part of buttons_.
    for (QPushButton* b : buttons_) b->setEnabled(available);
}

bool kvMainCtrl::checkTestTCOK() {
    // Other centres pass without a question.
    if (kvapp::kvText(kvGetEsr) != QLatin1String("69")) return true;
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral(""));
    box.setTextFormat(Qt::PlainText);
    box.setText(kvapp::FillPlaceholders(
        kvapp::Localized("Sind Sie sicher, dass Sie Rechnungen an '%@' uebermitteln wollen?"),
        {kvapp::kvText(kvGetTrustCenter)}));
    QPushButton* yes = box.addButton(kvapp::Localized("Ja"), QMessageBox::YesRole);
    box.addButton(kvapp::Localized("Nein"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.exec();
    // Closing the box in another way than by the yes button counts as a refusal, so the run is not
    // started.
    return box.clickedButton() == yes;
}

void kvMainCtrl::autoRun() {
    // This run, anon and send ask first; read, check and write start at once.
    if (checkTestTCOK()) kvAuto(kvHandle());
}
void kvMainCtrl::read() { kvRead(kvHandle()); }
void kvMainCtrl::check() { kvCheck(kvHandle()); }
void kvMainCtrl::anon() {
    if (checkTestTCOK()) kvAnonymize(kvHandle());
}
void kvMainCtrl::send() {
    if (checkTestTCOK()) kvSend(kvHandle());
}
void kvMainCtrl::write() { kvWrite(kvHandle()); }
void kvMainCtrl::cancel() { kvCancel(kvHandle()); }

void kvMainCtrl::updateView() {
    model_->Grow();
    // Follows the newest line on each log signal, even when the user had scrolled up.
    log_->scrollToBottom();
}

void kvMainCtrl::showBars() {
    for (int i = 0; i < kvapp::StepBars::kBarCount; ++i) pbars_[size_t(i)]->display(bars_.bar(i));
}

void kvMainCtrl::updateCounter(int origin, int cur, int max, int level) {
    bars_.Counter(origin, cur, max, level);
    showBars();
}

void kvMainCtrl::updateState(int origin, int, int, int level) {
    // A state signal carries the same four numbers as a counter, but only origin and level matter
    // here.
    bars_.State(origin, level);
    showBars();
}
