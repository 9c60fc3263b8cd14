// Uses a preferences file in a process of its own, as a later run of the program would:
//   prefs_tool read FILE KEY
//       prints "float XXXXXXXX" (the bits) or "none 00000000"
//   prefs_tool drag FILE COUNT INTERVAL_MS
//       a slider drag: COUNT levels (0: for ever), INTERVAL_MS apart (0: as fast as it can), each
//       stored under "lastBrightness" with a write-out as sliderChanged does it. The levels rise
//       (i / 8192, exact in a float, wrapping after 2.0); after each one it prints
//       "LEVEL NANOSECONDS", the level and the CLOCK_MONOTONIC time at which it was stored.
//       At the end it commits and prints "done".
//   prefs_tool unreadable FILE
//       stores 0.5 under "lastBrightness" and prints "synchronize S failed F" (the results of
//       synchronize and lastCommitFailed), then reads a line from its input, and prints
//       "commit C", the result of commitPending.
//   prefs_tool hammer FILE ID COUNT
//       COUNT commits one after another, each of a record that checks itself: "writer" ID,
//       "round" i, "check" "ID:i", and a long "padding"; exits 1 if a commit failed.
#include "PreferencesStore.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

long long monotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int drag(const QString& path, unsigned count, int intervalMs)
{
    PreferencesStore store(path);
    store.setObject(QStringLiteral("restoreBrightness"), true);
    auto next = std::chrono::steady_clock::now();
    for (unsigned i = 1; count == 0 || i <= count; ++i) {
        const float level = static_cast<float>(i % 16385u) / 8192.0f;
        store.setFloat(QStringLiteral("lastBrightness"), level);
        (void)store.synchronize();
        std::printf("%.9g %lld\n", static_cast<double>(level), monotonicNanoseconds());
        std::fflush(stdout);
        if (intervalMs > 0) {
            next += std::chrono::milliseconds(intervalMs);
            std::this_thread::sleep_until(next);
        }
    }
    const bool committed = store.commitPending();
    std::printf("done\n");
    return committed ? 0 : 1;
}

int hammer(const QString& path, const QString& id, int count)
{
    PreferencesStore store(path);
    const QString padding = QString(QLatin1Char('x')).repeated(4000);
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        store.setObject(QStringLiteral("writer"), id);
        store.setObject(QStringLiteral("round"), i);
        store.setObject(QStringLiteral("check"), QStringLiteral("%1:%2").arg(id).arg(i));
        store.setObject(QStringLiteral("padding"), padding);
        (void)store.synchronize();
        failed |= !store.commitPending();
    }
    return failed ? 1 : 0;
}

} // namespace

int unreadable(const QString& path)
{
    PreferencesStore store(path);
    store.setFloat(QStringLiteral("lastBrightness"), 0.5f);
    const bool synchronized = store.synchronize();
    std::printf("synchronize %d failed %d\n", synchronized ? 1 : 0, store.lastCommitFailed() ? 1 : 0);
    std::fflush(stdout);
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
    std::printf("commit %d\n", store.commitPending() ? 1 : 0);
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "read") == 0) {
        PreferencesStore store(QString::fromLocal8Bit(argv[2]));
        bool ok = false;
        const float value = store.floatForKey(QString::fromLocal8Bit(argv[3]), &ok);
        unsigned bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        std::printf("%s %08x\n", ok ? "float" : "none", bits);
        return 0;
    }
    if (argc >= 5 && std::strcmp(argv[1], "drag") == 0)
        return drag(QString::fromLocal8Bit(argv[2]), static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                    std::atoi(argv[4]));
    if (argc >= 3 && std::strcmp(argv[1], "unreadable") == 0)
        return unreadable(QString::fromLocal8Bit(argv[2]));
    if (argc >= 5 && std::strcmp(argv[1], "hammer") == 0)
        return hammer(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));
    return 2;
}
