#include "PreferencesStore.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

QString readInOtherProcess(const QString& path, const QString& key)
{
    QProcess reader;
    reader.start(QStringLiteral(PREFS_TOOL), { QStringLiteral("read"), path, key });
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

TEST(Preferences, textsSurviveTheFileAndQSettingsReadsItTheSame)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    const QStringList texts { QString(), QStringLiteral("plain"), QStringLiteral("a,b"), QStringLiteral("x=y;z"),
                              QStringLiteral("@Variant(0)"), QStringLiteral("  spaced "), QStringLiteral("na\u00efve"),
                              QStringLiteral("quote\"back\\slash"), QStringLiteral("two\nlines") };
    {
        PreferencesStore store(path);
        for (int i = 0; i < texts.size(); ++i)
            store.setObject(QStringLiteral("text%1").arg(i), texts[i]);
        store.setObject(QStringLiteral("flag"), false);
        store.setObject(QStringLiteral("count"), 42);
        ASSERT_TRUE(store.synchronize());
    }
    PreferencesStore reader(path);
    const QSettings settings(path, QSettings::IniFormat);
    for (int i = 0; i < texts.size(); ++i) {
        const QString key = QStringLiteral("text%1").arg(i);
        EXPECT_EQ(reader.objectForKey(key).toString(), texts[i]) << i;
        EXPECT_EQ(settings.value(key).toString(), texts[i]) << i;
    }
    EXPECT_FALSE(reader.boolForKey(QStringLiteral("flag")));
    EXPECT_EQ(reader.objectForKey(QStringLiteral("count")).toInt(), 42);
}

TEST(Preferences, killedMidDragLeavesALevelThatWasWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane/Solvane.conf"));
    for (int round = 0; round < 5; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(PREFS_TOOL), { QStringLiteral("drag"), path });
        ASSERT_TRUE(writer.waitForStarted());
        // Let it get well into the drag; several hundred writes have happened by then.
        while (writer.bytesAvailable() < 2000 * (round + 1))
            ASSERT_TRUE(writer.waitForReadyRead(20000));
        writer.kill();
        writer.waitForFinished();
        const QList<QByteArray> written = writer.readAllStandardOutput().split('\n');

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        ASSERT_TRUE(text.startsWith("[General]\n")) << text.constData();
        PreferencesStore reader(path);
        bool ok = false;
        const float level = reader.floatForKey(QStringLiteral("lastBrightness"), &ok);
        ASSERT_TRUE(ok) << text.constData();
        EXPECT_TRUE(reader.boolForKey(QStringLiteral("restoreBrightness")));
        // The last level reported as written, or the one after it, written out but not yet reported.
        QByteArray last;
        for (const QByteArray& line : written)
            if (!line.isEmpty())
                last = line;
        const float reported = last.toFloat();
        const float next = static_cast<float>((qRound(reported * 1000.0f) + 1) % 2000) / 1000.0f;
        EXPECT_TRUE(level == reported || level == next) << level << " after " << reported;
    }
}

} // namespace
