#include "PreferencesStore.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

QString readInOtherProcess(const QString& path, const QString& key)
{
    QProcess reader;
    reader.start(QStringLiteral(PREFS_READER), { path, key });
    if (!reader.waitForFinished(20000) || reader.exitCode() != 0)
        return QStringLiteral("reader failed");
    return QString::fromLatin1(reader.readAllStandardOutput()).trimmed();
}

QString bitsOf(float value)
{
    unsigned bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return QStringLiteral("float %1").arg(bits, 8, 16, QLatin1Char('0'));
}

TEST(Preferences, floatsReadBackBitForBitInANewProcess)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane/Solvane.conf"));
    const float values[] = { 0.1f, 0.4f, 0.01f, std::nextafter(0.01f, 1.0f), 1.0f, std::nextafter(1.0f, 2.0f),
                             1.0625f, 2.0f, 0.0f, 1e-30f, std::nextafter(0.3f, 0.0f) };
    for (const float value : values) {
        PreferencesStore store(path);
        store.setFloat(QStringLiteral("lastBrightness"), value);
        ASSERT_TRUE(store.synchronize());
        EXPECT_EQ(readInOtherProcess(path, QStringLiteral("lastBrightness")), bitsOf(value)) << value;
    }
}

TEST(Preferences, registeredValuesAnswerUntilAValueIsStoredAndAreNeverWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    PreferencesStore store(path);
    store.registerDefaults({ { QStringLiteral("lastBrightness"), 2 }, { QStringLiteral("restoreBrightness"), true } });
    EXPECT_EQ(store.floatForKey(QStringLiteral("lastBrightness")), 2.0f);
    EXPECT_TRUE(store.boolForKey(QStringLiteral("restoreBrightness")));
    EXPECT_FALSE(store.objectForKey(QStringLiteral("upShortcut")).isValid());
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(readInOtherProcess(path, QStringLiteral("lastBrightness")), QStringLiteral("none 00000000"));

    store.setObject(QStringLiteral("restoreBrightness"), false);
    store.synchronize();
    PreferencesStore again(path);
    EXPECT_FALSE(again.boolForKey(QStringLiteral("restoreBrightness")));
}

TEST(Preferences, dictionariesAreSubKeysAndRemovable)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    {
        PreferencesStore store(path);
        store.setObject(QStringLiteral("upShortcut"), QVariantMap { { QStringLiteral("keyCode"), 126 },
                                                                    { QStringLiteral("modifierFlags"), 1048576 } });
        store.setObject(QStringLiteral("downShortcut"), QVariantMap { { QStringLiteral("keyCode"), 125 } });
        store.removeObject(QStringLiteral("downShortcut"));
        ASSERT_TRUE(store.synchronize());
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("[upShortcut]")) << text.constData();
    EXPECT_TRUE(text.contains("keyCode=126")) << text.constData();
    EXPECT_FALSE(text.contains("downShortcut")) << text.constData();

    PreferencesStore reader(path);
    const QVariantMap up = reader.objectForKey(QStringLiteral("upShortcut")).toMap();
    EXPECT_EQ(up.value(QStringLiteral("keyCode")).toInt(), 126);
    EXPECT_EQ(up.value(QStringLiteral("modifierFlags")).toInt(), 1048576);
    EXPECT_FALSE(reader.objectForKey(QStringLiteral("downShortcut")).isValid());
}

TEST(Preferences, unreadableLevelsAreNotNumbers)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("Solvane.conf")));
    for (const char* text : { "nan", "inf", "-inf", "", "0.5x", "bright" }) {
        store.setObject(QStringLiteral("lastBrightness"), QString::fromLatin1(text));
        bool ok = true;
        EXPECT_EQ(store.floatForKey(QStringLiteral("lastBrightness"), &ok), 0.0f) << text;
        EXPECT_FALSE(ok) << text;
    }
}

} // namespace
