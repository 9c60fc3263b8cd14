#include "TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace {
// Handler to thread, and thread to event loop.
std::array<int, 2> signalPipe { -1, -1 };
std::array<int, 2> eventLoopPipe { -1, -1 };
std::atomic<bool> signalled { false };

void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void watch(std::chrono::milliseconds bound)
{
    char byte = 0;
    while (::read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    signalled.store(true);
    (void)!::write(eventLoopPipe[1], &byte, 1);
    std::this_thread::sleep_for(bound);
    // The main thread would have ended the process by now: it is held in a call that does not
    // return (a peer that never answers). What was handed to the disk before has got there, as
    // the preferences commit within their commit interval.
    std::fputs("Solvane: ended by a signal while busy elsewhere\n", stderr);
    std::fflush(stderr);
    ::_exit(0);
}
} // namespace

namespace TerminationSignals {

void install(std::chrono::milliseconds bound)
{
    if (::pipe2(signalPipe.data(), O_CLOEXEC) != 0 || ::pipe2(eventLoopPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // The handler never blocks: a pipe that is full already holds a request.
    (void)::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(watch, bound).detach();
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : { SIGTERM, SIGINT, SIGHUP })
        ::sigaction(signal, &action, nullptr);
}

bool requested()
{
    return signalled.load();
}

void endEventLoopOnSignal()
{
    if (eventLoopPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(eventLoopPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buffer[16];
        while (::read(eventLoopPipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::exit(0);
    });
}

} // namespace TerminationSignals
