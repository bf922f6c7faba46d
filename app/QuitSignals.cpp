#include "app/QuitSignals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The socket pair: [0] written by the handler, [1] read on the main thread.
int pair_fds[2] = {-1, -1};

void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // Non-blocking: a full socket already holds a request to quit.
    [[maybe_unused]] const ssize_t written = ::write(pair_fds[0], &number, 1);
    errno = saved;
}

// Makes the socket pair and installs the handlers, once per process; false
// when the pair cannot be made.
bool InstallHandlers() {
    static const bool installed = [] {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_fds) != 0) return false;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
        return true;
    }();
    return installed;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (!InstallHandlers()) return;
    notifier_ = new QSocketNotifier(pair_fds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char numbers[16];
        ssize_t n;
        int last = 0;
        while ((n = ::read(pair_fds[1], numbers, sizeof numbers)) > 0) last = numbers[n - 1];
        if (last != 0) emit quitRequested(last);
    });
}

// The handlers stay: a signal while the process ends is taken and dropped,
// never left to end the process with the signal's status.
QuitSignals::~QuitSignals() = default;
