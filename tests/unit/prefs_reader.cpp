// Reads one key of a preferences file in a process of its own and prints what it finds, so a
// test sees what a later run of the program would.
#include "PreferencesStore.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    PreferencesStore store(QString::fromLocal8Bit(argv[1]));
    bool ok = false;
    const float value = store.floatForKey(QString::fromLocal8Bit(argv[2]), &ok);
    unsigned bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::printf("%s %08x\n", ok ? "float" : "none", bits);
    return 0;
}
