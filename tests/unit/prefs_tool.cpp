// Uses a preferences file in a process of its own, as a later run of the program would:
//   prefs_tool read FILE KEY   prints "float XXXXXXXX" (the bits) or "none 00000000"
//   prefs_tool drag FILE       stores levels under "lastBrightness" as fast as it can, for ever,
//                              printing each one to stdout after it is written out
#include "PreferencesStore.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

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
    if (argc >= 3 && std::strcmp(argv[1], "drag") == 0) {
        PreferencesStore store(QString::fromLocal8Bit(argv[2]));
        store.setObject(QStringLiteral("restoreBrightness"), true);
        for (unsigned i = 0;; ++i) {
            const float level = static_cast<float>(i % 2000u) / 1000.0f;
            store.setFloat(QStringLiteral("lastBrightness"), level);
            if (store.synchronize()) {
                std::printf("%.9g\n", static_cast<double>(level));
                std::fflush(stdout);
            }
        }
    }
    return 2;
}
