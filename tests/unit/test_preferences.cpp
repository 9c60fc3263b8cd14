/*
 * Exercises a preferences store from outside: values go in through its setters, and what reaches
 * the disk is judged by a second store, by QSettings, by a separate process or by the raw bytes of
 * the file. Most tests work on a file in a temporary directory of their own. They rely on one
 * order of calls: a setter changes memory at once, synchronize asks for a write without waiting
 * for it, and commitPending, or the end of the store's life, puts the contents on disk before a
 * reader opens them. The parameterised suites run one body over tables of hand-edited files, file
 * modes, symbolic links and obstacles to writing. Other tests kill, race or time writers, some of
 * them run through the helper program PREFS_TOOL.
 */
#include "PreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

// Readable failures.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to stay in the
// global namespace with the Qt types; inside the anonymous namespace below they would not be
// found. The type name comes first because a text "1" and an integer 1 would otherwise print alike
// in a failure.
void PrintTo(const QVariant& value, std::ostream* os)
{
    *os << value.typeName() << ' ';
    // A QVariant holding a list converts to a string only when it has exactly one item, so lists
    // are joined by hand to keep their contents visible.
    if (value.typeId() == QMetaType::QStringList)
        *os << ('[' + value.toStringList().join(QStringLiteral("|")) + ']').toStdString();
    else
        PrintTo(value.toString(), os);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A key without a group; in the file it stands under [General], which is how the INI format writes
// the top level.
const QString levelKey = QStringLiteral("lastBrightness");

// Asks a fresh process for the value, so the answer can come only from the file and not from
// memory or a cache of this process. A start that fails, a timeout of 20 seconds or a non-zero
// exit gives "reader failed", which matches none of the expected texts and so fails the calling
// test.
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
    // Copies the bytes, since reading the float through a pointer to unsigned would break the
    // aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    return QStringLiteral("float %1").arg(bits, 8, 16, QLatin1Char('0'));
}

// A file that cannot be opened gives the same empty result as an empty file; callers that care
// check for existence first or look for particular contents.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the bytes as given, with no translation of line ends or encoding, which the cases with
// "\r\n" and non-UTF-8 bytes depend on. The folder must already exist. A failed ASSERT leaves only
// this helper; the calling test records the failure and goes on.
void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. The failure
// value has bits outside 07777, so it cannot be mistaken for a real mode. stat follows symbolic
// links, so for a link this is the mode of its target.
unsigned modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
}

// The shortest text that reads back as `value`, as the store writes floats.
QByteArray shortestText(float value)
{
    // to_chars without a precision gives the fewest digits that still read back as the same float:
    // 0.1f becomes "0.1" and 1.0f becomes "1". It writes no terminating zero, so the length is
    // taken from the returned pointer.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

// A value as a caller sees it once it has been through the file: text, or a list of texts.
QVariant asText(const QVariant& value)
{
    // Each item of a mixed list is turned into text too: 1, 2.5f, true and "@x" become "1", "2.5",
    // "true" and "@x".
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList)
        return value.toStringList();
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // A float needs its own branch: 0.4f has to become "0.4", as the store writes it, and not the
    // longer digits of the same value widened to double.
    if (value.typeId() == QMetaType::Float)
        return QString::fromLatin1(shortestText(value.toFloat()));
    return value.toString();
}

// Test names from the `name` of a case: its letters and digits.
struct NameOfCase {
    // GoogleTest accepts only letters, digits and underscores in a test name, and refuses two
    // equal names in one suite. "the path is a link loop" becomes "thepathisalinkloop", so case
    // names in a table must differ in more than spaces and punctuation.
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& p) const
    {
        std::string name;
        // isalnum is undefined for negative values, which a plain char can hold; hence the cast.
        for (const char* c = p.param.name; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    }
};

TEST(Preferences, floatsReadBackBitForBitInANewProcess)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane/Solvane.conf"));
    // Neighbours of round numbers are the hard cases: they need nearly all the digits a float can
    // take, and one digit too few would read back as the round number itself. The list also covers
    // zero and a very small value.
    const float values[] = { 0.1f, 0.4f, 0.01f, std::nextafter(0.01f, 1.0f), 1.0f, std::nextafter(1.0f, 2.0f),
                             1.0625f, 2.0f, 0.0f, 1e-30f, std::nextafter(0.3f, 0.0f) };
    for (const float value : values) {
        // The folder "Solvane" does not exist in the first round, so the first commit has to
        // create it. Later rounds replace the value left by the round before.
        PreferencesStore store(path);
        store.setFloat(levelKey, value);
        ASSERT_TRUE(store.synchronize());
        // synchronize does not wait for the disk, and this store is still alive when the other
        // process reads, so the commit has to be forced here.
        ASSERT_TRUE(store.commitPending());
        EXPECT_EQ(readInOtherProcess(path, levelKey), bitsOf(value)) << value;
    }
}

TEST(Preferences, registeredValuesAnswerUntilAValueIsStoredAndAreNeverWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    PreferencesStore store(path);
    store.registerDefaults({ { levelKey, 2 }, { QStringLiteral("restoreBrightness"), true } });
    EXPECT_EQ(store.floatForKey(levelKey), 2.0f);
    EXPECT_TRUE(store.boolForKey(QStringLiteral("restoreBrightness")));
    // A key that is neither stored nor registered gives an invalid QVariant, which is how callers
    // tell "not set" from a stored value.
    EXPECT_FALSE(store.objectForKey(QStringLiteral("upShortcut")).isValid());
    ASSERT_TRUE(store.synchronize());
    ASSERT_TRUE(store.commitPending());
    // "none" means the reader found no such key. Had the registered 2 been written, the answer
    // would be "float 40000000".
    EXPECT_EQ(readInOtherProcess(path, levelKey), QStringLiteral("none 00000000"));

    // Stores the opposite of the registered value, so the read that follows shows that a stored
    // false wins over a registered true.
    store.setObject(QStringLiteral("restoreBrightness"), false);
    EXPECT_FALSE(store.boolForKey(QStringLiteral("restoreBrightness"))) << "reads come from memory at once";
    store.synchronize();
    ASSERT_TRUE(store.commitPending());
    // This store has nothing registered, so its answer rests on the file alone.
    PreferencesStore again(path);
    EXPECT_FALSE(again.boolForKey(QStringLiteral("restoreBrightness")));
}

// Shortcut records: dictionaries of integers, written as plain integers in a group of their own.
TEST(Preferences, dictionariesOfIntegersAreGroupsAndRemovable)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    {
        // There is no commitPending in this block: the raw file is read right after it, so the end
        // of the store's life must have finished the write.
        PreferencesStore store(path);
        store.setObject(QStringLiteral("upShortcut"), QVariantMap { { QStringLiteral("keyCode"), 65362 },
                                                                    { QStringLiteral("modifierFlags"), 786432 } });
        store.setObject(QStringLiteral("downShortcut"), QVariantMap { { QStringLiteral("keyCode"), 65364 } });
        // A group that happens to be called General must not merge with the top level, which the
        // INI format also titles [General].
        store.setObject(QStringLiteral("General"), QVariantMap { { QStringLiteral("keyCode"), 1 } });
        // Removed before it was ever committed, so the file must hold neither its keys nor an
        // empty section.
        store.removeObject(QStringLiteral("downShortcut"));
        store.synchronize();
    }
    const QByteArray text = fileText(path);
    // Compares the exact bytes: the title, then the keys in the sorted order of a QVariantMap, as
    // plain integers and with no blank line between them.
    EXPECT_TRUE(text.contains("[upShortcut]\nkeyCode=65362\nmodifierFlags=786432\n")) << text.constData();
    EXPECT_FALSE(text.contains("downShortcut")) << text.constData();

    PreferencesStore reader(path);
    const QVariantMap up = reader.objectForKey(QStringLiteral("upShortcut")).toMap();
    EXPECT_EQ(up.value(QStringLiteral("keyCode")).toInt(), 65362);
    EXPECT_EQ(up.value(QStringLiteral("modifierFlags")).toInt(), 786432);
    EXPECT_EQ(up.size(), 2);
    EXPECT_FALSE(reader.objectForKey(QStringLiteral("downShortcut")).isValid());
    EXPECT_EQ(reader.objectForKey(QStringLiteral("General")).toMap().value(QStringLiteral("keyCode")).toInt(), 1);

    // QSettings serves as the second opinion on the format. It names the same entries with a
    // slash, group before key, and must find every integer where the store put it.
    const QSettings settings(path, QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("upShortcut/keyCode")).toInt(), 65362);
    EXPECT_EQ(settings.value(QStringLiteral("upShortcut/modifierFlags")).toInt(), 786432);
    EXPECT_EQ(settings.value(QStringLiteral("General/keyCode")).toInt(), 1);
    EXPECT_FALSE(settings.contains(QStringLiteral("keyCode"))) << "a group named General is not the top level";
}

TEST(Preferences, unreadableLevelsAreNotNumbers)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("Solvane.conf")));
    // Each text is set and read back from memory, with no file involved. The parser has to turn
    // down values that are not finite, the empty text, and trailing characters after a valid
    // number, as in "0.5x".
    for (const char* text : { "nan", "inf", "-inf", "", "0.5x", "bright" }) {
        store.setObject(levelKey, QString::fromLatin1(text));
        // Starts as true so that a getter that left the flag alone would fail the check.
        bool ok = true;
        EXPECT_EQ(store.floatForKey(levelKey, &ok), 0.0f) << text;
        EXPECT_FALSE(ok) << text;
    }
}

// Every kind of value the store writes, as QSettings and a new store read it back, and the
// other way round: what QSettings writes, as the store reads it.
const std::vector<std::pair<const char*, QVariant>>& valueTable()
{
    // The first item is both the key and the label in failures, so it must be unique. The texts
    // carry characters the INI format gives a meaning to: commas split lists, semicolons begin
    // comments, "@" marks a type. "big" is 2^53 + 1, which a double cannot hold; a detour through
    // double would give ...992. In "controls" the literal is split because "\x01abc" would be read
    // as one long escape, and in "nul" hexadecimal digits follow the zero character, where a
    // carelessly written escape would swallow them.
    static const std::vector<std::pair<const char*, QVariant>> table {
        { "empty", QString() },
        { "plain", QStringLiteral("plain") },
        { "comma", QStringLiteral("a,b") },
        { "semicolon", QStringLiteral("x=y;z") },
        { "hash", QStringLiteral("#not a comment") },
        { "brackets", QStringLiteral("[General]") },
        { "typeMark", QStringLiteral("@Variant(0)") },
        { "at", QStringLiteral("@") },
        { "doubleAt", QStringLiteral("@@twice") },
        { "invalidMark", QStringLiteral("@Invalid()") },
        { "spaced", QStringLiteral("  spaced ") },
        { "nonAscii", QStringLiteral("na\u00efve \u65e5\u672c \U0001F600") },
        { "quotes", QStringLiteral("quote\"back\\slash'") },
        { "lines", QStringLiteral("two\nlines\r\n") },
        { "controls", QString::fromUtf8("tab\there\x01" "abc\x7f" "9") },
        { "nul", QString(QChar(0)) + QStringLiteral("7f") },
        { "flag", false },
        { "on", true },
        { "count", 42 },
        { "negative", -7 },
        { "big", 9007199254740993LL },
        { "level", 0.4f },
        { "double", 0.1 },
        { "list", QStringList { QStringLiteral("a"), QStringLiteral("b, c"), QStringLiteral(" d "), QString() } },
        { "mixedList", QVariantList { 1, 2.5f, true, QStringLiteral("@x") } },
        { "oneItemList", QStringList { QStringLiteral("solo") } },
        { "emptyList", QStringList() },
    };
    return table;
}

TEST(Preferences, valuesSurviveTheFileAndQSettingsReadsThemTheSame)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    // Integers and quoted text in one group, to show that the quoting rules hold inside a section
    // as well as at the top level.
    const QVariantMap group { { QStringLiteral("text"), QStringLiteral("a;b, \"c\"") },
                              { QStringLiteral("keyCode"), 65362 } };
    {
        PreferencesStore store(path);
        for (const auto& [key, value] : valueTable())
            store.setObject(QString::fromLatin1(key), value);
        store.setObject(QStringLiteral("group"), group);
        ASSERT_TRUE(store.commitPending());
    }
    // Both readers are opened only after the writing store is gone, so they see the finished file.
    PreferencesStore reader(path);
    const QSettings settings(path, QSettings::IniFormat);
    ASSERT_EQ(settings.status(), QSettings::NoError);
    for (const auto& [key, value] : valueTable()) {
        const QString name = QString::fromLatin1(key);
        const QVariant expected = asText(value);
        const QVariant ours = reader.objectForKey(name);
        const QVariant theirs = settings.value(name);
        // A list of one item looks just like a plain text in the file. Comparing through
        // toStringList accepts either form, since a lone "solo" converts to a list of one.
        if (expected.typeId() == QMetaType::QStringList) {
            EXPECT_EQ(ours.toStringList(), expected.toStringList()) << key << "\n" << fileText(path).constData();
            EXPECT_EQ(theirs.toStringList(), expected.toStringList()) << key;
        } else {
            // The store's answer is compared as a QVariant, so it must also be text in type. The
            // answer from QSettings is compared by its text only.
            EXPECT_EQ(ours, expected) << key << "\n" << fileText(path).constData();
            EXPECT_EQ(theirs.toString(), expected.toString()) << key;
        }
    }
    // The file holds only text; these getters have to parse it back into the type the caller asks
    // for.
    EXPECT_EQ(reader.floatForKey(QStringLiteral("level")), 0.4f);
    EXPECT_FALSE(reader.boolForKey(QStringLiteral("flag")));
    EXPECT_TRUE(reader.boolForKey(QStringLiteral("on")));
    EXPECT_EQ(settings.value(QStringLiteral("level")).toFloat(), 0.4f);
    EXPECT_EQ(settings.value(QStringLiteral("big")).toLongLong(), 9007199254740993LL);
    for (auto it = group.cbegin(); it != group.cend(); ++it) {
        EXPECT_EQ(reader.objectForKey(QStringLiteral("group")).toMap().value(it.key()).toString(), it.value().toString());
        EXPECT_EQ(settings.value(QStringLiteral("group/") + it.key()).toString(), it.value().toString());
    }
}

TEST(Preferences, readsWhatQSettingsWrites)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        for (const auto& [key, value] : valueTable())
            settings.setValue(QString::fromLatin1(key), value);
        settings.setValue(QStringLiteral("upShortcut/keyCode"), 65362);
        // QSettings delays its writes; sync puts them on disk and settles the status checked next.
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }
    PreferencesStore reader(path);
    for (const auto& [key, value] : valueTable()) {
        // The expected side is the same text form as in the test above, so both directions are
        // held to one rule.
        const QVariant expected = asText(value);
        const QVariant ours = reader.objectForKey(QString::fromLatin1(key));
        // QSettings writes a float through double ("0.4000000059604645"); it reads back the same.
        if (value.typeId() == QMetaType::Float)
            EXPECT_EQ(reader.floatForKey(QString::fromLatin1(key)), value.toFloat()) << key;
        else if (expected.typeId() == QMetaType::QStringList)
            EXPECT_EQ(ours.toStringList(), expected.toStringList()) << key << "\n" << fileText(path).constData();
        else
            EXPECT_EQ(ours.toString(), expected.toString()) << key << "\n" << fileText(path).constData();
    }
    EXPECT_EQ(reader.objectForKey(QStringLiteral("upShortcut")).toMap().value(QStringLiteral("keyCode")).toInt(), 65362);
}

// One complete file as a user might leave it; the name only labels the test.
struct HandEdit {
    const char* name;
    QByteArray text;
};

// Every text must hold lastBrightness=0.5 at the top level, as the test reads that key and then
// changes it. In the case without a section, keys that stand before any title count as top level
// too. "[%General]" is how the format writes a group really called General, as opposed to the top
// level.
const HandEdit handEdits[] = {
    { "comments and blank lines",
      "; written by hand\n# another comment\n\n[General]\n\n; the level\nlastBrightness=0.5\n\n" },
    { "spaces around the equals sign", "[General]\n  lastBrightness   =   0.5  \nrestoreBrightness\t=\ttrue\n" },
    { "a comment after the value", "[General]\nlastBrightness=0.5 ; was 0.7\nnote=\"a;b\" ; quoted\n" },
    { "windows line ends", "[General]\r\nlastBrightness=0.5\r\nother=x\r\n" },
    { "no section", "lastBrightness=0.5\nother=1\n" },
    { "keys the program does not know", "[General]\nlastBrightness=0.5\ngeometry=@Rect(0 0 10 10)\nfuture=\"x, y\"\n"
                                        "[upShortcut]\nkeyCode=65362\nmodifierFlags=786432\n[someday]\nthing=1\n" },
    { "escaped keys and a group called General",
      "[General]\nlastBrightness=0.5\nmy%20key=1\n[%General]\ninner=2\n[sub]\na\\b=3\n" },
    { "a value continued on the next line", "[General]\nlastBrightness=0.5\nlong=first \\\n  second\n" },
    { "a list and quotes", "[General]\nlastBrightness=0.5\nlist=a, \"b, c\", d\nq=\"  padded  \"\n" },
    { "a line without an equals sign", "[General]\nlastBrightness=0.5\njunk\nafter=1\n" },
};

class HandEdited : public testing::TestWithParam<HandEdit> {};

// A hand-edited file reads as QSettings reads it, and after the program has written the file
// QSettings still reads every key the program did not touch as before.
TEST_P(HandEdited, readsAsQSettingsAndKeepsWhatItDoesNotKnow)
{
    QTemporaryDir dir;
    // This copy is only ever read by QSettings and stays as the reference; the store works on the
    // other one.
    const QString before = dir.filePath(QStringLiteral("before.conf"));
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    writeFile(before, GetParam().text);
    writeFile(path, GetParam().text);
    const QSettings original(before, QSettings::IniFormat);
    const QStringList keys = original.allKeys();
    ASSERT_TRUE(keys.contains(levelKey)) << "a case of the table keeps the level";
    {
        PreferencesStore store(path);
        for (const QString& key : keys) {
            // A type QSettings marks (a rect, a binary variant) stays text to the store.
            const QVariant theirs = original.value(key);
            // For "@Rect(0 0 10 10)" QSettings returns a rectangle while the store returns the raw
            // text, so the two cannot be compared directly and only the leading mark is checked.
            if (theirs.typeId() == QMetaType::QString || theirs.typeId() == QMetaType::QStringList)
                EXPECT_EQ(asText(store.objectForKey(key)), asText(theirs)) << key.toStdString();
            else
                EXPECT_TRUE(store.objectForKey(key).toString().startsWith(QLatin1Char('@'))) << key.toStdString();
        }
        EXPECT_EQ(store.floatForKey(levelKey), 0.5f);
        // A single changed value makes the store write the whole file again, which is what puts
        // the unknown entries to the test.
        store.setFloat(levelKey, 0.75f);
        ASSERT_TRUE(store.commitPending());
    }
    // QSettings keeps what it has parsed per path within a process, so it is given a path it has
    // not seen.
    const QString copy = dir.filePath(QStringLiteral("after.conf"));
    ASSERT_TRUE(QFile::copy(path, copy));
    const QSettings after(copy, QSettings::IniFormat);
    // No key may be lost or added, including those in sections the program has no use for.
    EXPECT_EQ(after.allKeys(), keys) << fileText(path).constData();
    for (const QString& key : keys) {
        if (key == levelKey)
            continue;
        EXPECT_EQ(after.value(key), original.value(key)) << key.toStdString() << "\n" << fileText(path).constData();
    }
    // The text must be the short "0.75", not merely some number equal to it.
    EXPECT_EQ(after.value(levelKey).toString(), QStringLiteral("0.75"));
}

INSTANTIATE_TEST_SUITE_P(Preferences, HandEdited, testing::ValuesIn(handEdits),
                         NameOfCase());

TEST(Preferences, valuesTheFileCannotHoldAreRefused)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("Solvane.conf")));
    store.setFloat(levelKey, 0.5f);
    // The format has one level of groups, so a map inside a map has no place to go; the same holds
    // for a list inside a list.
    const QVariant nested = QVariantMap { { QStringLiteral("inner"), QVariantMap { { QStringLiteral("a"), 1 } } } };
    for (const QVariant& value : { QVariant(QRect(1, 2, 3, 4)), nested, QVariant(QVariantList { QVariant(QVariantList { 1 }) }) }) {
        // In a debug build the call runs in a child process that must die with this message, so
        // the store here is not touched. In a release build the call runs in place and has to
        // return without changing anything. The check after it therefore holds in both.
        EXPECT_DEBUG_DEATH(store.setObject(levelKey, value), "cannot hold") << value.typeName();
        EXPECT_EQ(store.floatForKey(levelKey), 0.5f) << "a refused value leaves the old one " << value.typeName();
    }
}

// The bug QSettings' cache caused: a fast rewrite read back through a new reader in the same
// process gave the old value.
TEST(Preferences, aNewStoreReadsTheLastCommitEveryTime)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    int stale = 0;
    for (int round = 0; round < 200; ++round) {
        // Each writer ends with its turn of the loop, which commits its value, so 0.6 is always
        // the last one written. "0.5" and "0.6" are equally long, so the size of the file gives no
        // hint that it changed.
        for (const float level : { 0.5f, 0.6f }) {
            PreferencesStore writer(path);
            writer.setFloat(levelKey, level);
            writer.synchronize();
        }
        PreferencesStore reader(path);
        stale += reader.floatForKey(levelKey) != 0.6f;
    }
    EXPECT_EQ(stale, 0) << "of 200 rounds";

    // The same with one long-lived writer that keeps going while the file is read.
    PreferencesStore writer(path);
    // Dividing by 256 gives values a float holds exactly, different in each round.
    for (int round = 0; round < 200; ++round) {
        const float level = static_cast<float>(round) / 256.0f;
        writer.setFloat(levelKey, level);
        writer.synchronize();
        // Every tenth round, first at 9/256, a forced commit must bring the newest value to disk;
        // the rounds between leave commits to the store's own pace.
        if (round % 10 == 9) {
            ASSERT_TRUE(writer.commitPending());
            EXPECT_EQ(PreferencesStore(path).floatForKey(levelKey), level) << round;
        }
    }
}

// A level the drag set and the moment it did so, on the steady clock.
struct LoggedLevel {
    float level;
    Clock::time_point storedAt;
};

// Each line holds a level and a count of nanoseconds, with one space between. Anything without
// exactly two fields is skipped, such as the empty piece after the last line end. The times come
// from another process but can be compared with this one's, because steady_clock on Linux reads a
// clock shared by the whole system.
std::vector<LoggedLevel> parseDragLog(const QByteArray& out)
{
    std::vector<LoggedLevel> log;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            log.push_back({ fields[0].toFloat(), Clock::time_point(std::chrono::nanoseconds(fields[1].toLongLong())) });
    }
    return log;
}

// Killed at random moments of a drag, the program leaves a complete file whose level was set
// at most one commit interval (and the commit's own time) before the kill.
TEST(Preferences, killedMidDragLeavesARecentLevelOfTheDrag)
{
    // Generous: a loaded disk takes up to a second to flush a commit (seen under a second suite),
    // and the level found is the one the last finished commit held. How old it is goes to the
    // output below as a figure, not an assertion.
    const auto slack = milliseconds(3000);
    // Starts at zero, so a level stored just after killedAt was taken, which has a negative age,
    // does not count.
    milliseconds oldest { 0 };
    for (int round = 0; round < 8; ++round) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Solvane/Solvane.conf"));
        QProcess writer;
        writer.start(QStringLiteral(PREFS_TOOL), { QStringLiteral("drag"), path, QStringLiteral("0"), QStringLiteral("3") });
        ASSERT_TRUE(writer.waitForStarted());
        // Well into the drag (its first commit on disk: a loaded disk may take its time to flush
        // it), then a random moment within a few commit intervals.
        while (!writer.canReadLine())
            ASSERT_TRUE(writer.waitForReadyRead(20000));
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (!QFile::exists(path) && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_TRUE(QFile::exists(path)) << "the drag's first commit did not reach the disk";
        // A wait of 150 to 549 ms, so the kill falls at a different point between or during
        // commits in each round.
        std::this_thread::sleep_for(milliseconds(150 + QRandomGenerator::global()->bounded(400)));
        // Taken before the signal is sent; a level set between the two only looks newer, which
        // cannot fail the age check.
        const Clock::time_point killedAt = Clock::now();
        // kill sends SIGKILL, which the process cannot handle: no destructor runs and no last
        // commit is made, so the file is whatever earlier commits left.
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(20000));
        const std::vector<LoggedLevel> log = parseDragLog(writer.readAllStandardOutput());
        ASSERT_FALSE(log.empty());

        const QByteArray text = fileText(path);
        // The title at the start and a line end at the close show that the file was not cut off at
        // either side.
        ASSERT_TRUE(text.startsWith("[General]\n") && text.endsWith('\n')) << text.constData();
        const QString copy = dir.filePath(QStringLiteral("copy.conf"));
        ASSERT_TRUE(QFile::copy(path, copy));
        EXPECT_EQ(QSettings(copy, QSettings::IniFormat).allKeys(), QStringList({ levelKey, QStringLiteral("restoreBrightness") }))
            << text.constData();
        PreferencesStore reader(path);
        bool ok = false;
        const float level = reader.floatForKey(levelKey, &ok);
        ASSERT_TRUE(ok) << text.constData();
        EXPECT_TRUE(reader.boolForKey(QStringLiteral("restoreBrightness")));
        // Levels rise through the drag; one set after the last line of the log was printed is the
        // newest there is.
        const auto found = std::find_if(log.cbegin(), log.cend(), [&](const LoggedLevel& l) { return l.level == level; });
        // A level can be on disk before its line was printed. Only the single step after the last
        // logged one is accepted: after 0.5 that is 0.5001220703125. It has no known time, so the
        // age check is skipped.
        if (found == log.cend()) {
            EXPECT_EQ(level, log.back().level + 1.0f / 8192.0f) << "a level of the drag";
            continue;
        }
        const auto age = std::chrono::duration_cast<milliseconds>(killedAt - found->storedAt);
        oldest = std::max(oldest, age);
        // The level may be older than the kill by one commit interval plus the slack, and no more.
        EXPECT_GE(found->storedAt, killedAt - PreferencesStore::commitInterval - slack)
            << "level " << level << " stored " << age.count() << " ms before the kill";
    }
    std::cout << "oldest level found after a kill: stored " << oldest.count() << " ms before it\n";
}

// Two copies of the program writing the same file at once, and a reader all the while: every
// read finds a complete file of one writer, and no temporary file is left behind.
TEST(Preferences, twoWritersNeverLeaveATornOrEmptyFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    QProcess writers[2];
    const QString ids[2] = { QStringLiteral("A"), QStringLiteral("B") };
    for (int i = 0; i < 2; ++i) {
        writers[i].start(QStringLiteral(PREFS_TOOL), { QStringLiteral("hammer"), path, ids[i], QStringLiteral("400") });
        ASSERT_TRUE(writers[i].waitForStarted());
    }
    int reads = 0;
    int bad = 0;
    std::map<QString, int> seen;
    // Has to equal the padding the helper writes. Its length makes a partly written file easy to
    // tell from a complete one.
    const QString padding = QString(QLatin1Char('x')).repeated(4000);
    while (writers[0].state() != QProcess::NotRunning || writers[1].state() != QProcess::NotRunning) {
        // No event loop runs here, so the state of a QProcess changes only inside its wait
        // functions. Without these calls state() would go on reporting a running process and the
        // loop would not end.
        for (QProcess& w : writers)
            w.waitForFinished(0);
        // Before the first commit of either writer there is no file yet, which is not a torn read.
        if (!QFile::exists(path))
            continue;
        ++reads;
        const PreferencesStore reader(path);
        const QString writer = reader.objectForKey(QStringLiteral("writer")).toString();
        const QString check = reader.objectForKey(QStringLiteral("check")).toString();
        // The check value ties the entries together: writer A in round 17 stores "A:17". A file
        // mixed from two writers or two rounds would not agree with itself.
        const bool complete = (writer == ids[0] || writer == ids[1])
            && check == writer + QLatin1Char(':') + reader.objectForKey(QStringLiteral("round")).toString()
            && reader.objectForKey(QStringLiteral("padding")).toString() == padding;
        // Counts every bad read but prints only the first four, so a broken store does not flood
        // the output.
        if (!complete && ++bad < 5)
            ADD_FAILURE() << "torn or empty: " << fileText(path).left(200).constData();
        ++seen[writer];
    }
    for (QProcess& w : writers) {
        EXPECT_EQ(w.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(w.exitCode(), 0) << w.readAllStandardError().constData();
    }
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    // Guards the test itself: with only a few reads, finding none of them bad would prove little.
    EXPECT_GT(reads, 100);
    EXPECT_GT(seen[ids[0]] + seen[ids[1]], 0);
    // Hidden files are listed as well, so a leftover whose name starts with a dot is found too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("Solvane.conf") });
}

// The whole line as the store writes it, such as "lastBrightness=0.5". The line end is part of it,
// so that 0.5 is not found inside 0.51.
QByteArray levelLine(float level)
{
    return "lastBrightness=" + shortestText(level) + '\n';
}

// The level of the last change of a drag reaches the disk on its own, without a commitPending;
// the delay is reported (the goal is 150 ms), only its arrival is checked.
TEST(Preferences, theLastLevelOfADragReachesTheDiskSoon)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    PreferencesStore store(path);
    milliseconds worst { 0 };
    for (int round = 0; round < 5; ++round) {
        float level = 0.0f;
        Clock::time_point stored;
        for (int i = 1; i <= 25; ++i) {
            std::this_thread::sleep_for(milliseconds(8));
            // Every level is exact as a float and occurs once in the whole test: the first drag
            // ends at 25/1024 and the second at 125/1024. Text left by an earlier drag can
            // therefore not be taken for the one waited for.
            level = static_cast<float>(round * 100 + i) / 1024.0f;
            store.setFloat(levelKey, level);
            store.synchronize();
            stored = Clock::now();
        }
        const QByteArray wanted = levelLine(level);
        // Watches the raw file every half millisecond for at most two seconds. Nothing here calls
        // commitPending, which would force the very write the test waits for.
        while (!fileText(path).contains(wanted) && Clock::now() - stored < std::chrono::seconds(2))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto delay = std::chrono::duration_cast<milliseconds>(Clock::now() - stored);
        ASSERT_TRUE(fileText(path).contains(wanted)) << "level " << level << " not on disk after " << delay.count() << " ms";
        worst = std::max(worst, delay);
        std::this_thread::sleep_for(milliseconds(150));
    }
    std::cout << "last level of a drag on disk after at most " << worst.count() << " ms\n";
}

// A drag's commits are coalesced: no more than one per commit interval of the drag's length,
// and the first and the last level both reach the file.
TEST(Preferences, aDragIsCommittedAtMostOncePerInterval)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
    // another event.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Both halves of each rename: inotify merges identical events in a row, and the temporary
    // names differ.
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    PreferencesStore store(path);
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= 200; ++i) {
        // Every change sets a new value; a repeated one would need no commit and make the count
        // meaningless.
        store.setFloat(levelKey, static_cast<float>(i) / 128.0f);
        store.synchronize();
        std::this_thread::sleep_for(milliseconds(2));
    }
    // Forces the last level out, so that no commit can arrive after the events are counted.
    ASSERT_TRUE(store.commitPending());
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(PreferencesStore(path).floatForKey(levelKey), 200.0f / 128.0f);

    int commits = 0;
    // The events are read in place through a pointer to inotify_event, so the buffer needs that
    // type's alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // Counts only a rename onto the real name; the temporary names and the other half of
            // each rename do not match. The length is checked first because an event may carry no
            // name.
            commits += (event->mask & IN_MOVED_TO) && event->len > 0 && std::strcmp(event->name, "Solvane.conf") == 0;
            // Events vary in size: len covers the name with its padding, so the next header starts
            // right behind it.
            p += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    // The division drops the part interval, and two more are allowed for the commit at the start
    // and the forced one at the end: a drag of 4.5 intervals may make 4 + 2 = 6.
    const long allowed = static_cast<long>(elapsed / PreferencesStore::commitInterval) + 2;
    // With fewer than two, the first level would have waited for the end or the last one been
    // lost.
    EXPECT_GE(commits, 2);
    EXPECT_LE(commits, allowed) << "200 changes in " << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
}

// A value set again as it stands leaves the file alone, before the store has written anything
// and after: the file is not replaced.
TEST(Preferences, aValueSetAgainAsItStandsLeavesTheFileAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    // Zero stands for a missing file, and the ASSERT_NE in the loop rules that out before anything
    // is compared.
    const auto inode = [&] {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : ino_t {};
    };
    {
        PreferencesStore store(path);
        store.setFloat(levelKey, 0.5f);
        ASSERT_TRUE(store.commitPending());
    }
    // Starts from a file that already holds 0.5, so in the first pass the store knows the value
    // only from reading it; in the second it knows it from its own commit.
    PreferencesStore store(path);
    for (const char* when : { "before the store wrote", "after it wrote" }) {
        // A replaced file is a new one beside the old before the rename: its inode differs.
        const ino_t before = inode();
        ASSERT_NE(before, ino_t {});
        store.setFloat(levelKey, 0.5f);
        ASSERT_TRUE(store.synchronize());
        ASSERT_TRUE(store.commitPending());
        EXPECT_EQ(inode(), before) << when;
        // The counter-check: a real change must give a new inode, otherwise the equality above
        // would hold for a store that never writes.
        store.setFloat(levelKey, 0.75f);
        ASSERT_TRUE(store.synchronize());
        ASSERT_TRUE(store.commitPending());
        ASSERT_NE(inode(), before) << "a change was not written";
        // Back to 0.5, so that the second pass again sets the value the file already holds.
        // commitPending is enough without a synchronize before it.
        store.setFloat(levelKey, 0.5f);
        ASSERT_TRUE(store.commitPending());
    }
}

// Hand edits survive every save: the comments where they stood, and bytes that are not UTF-8
// in what the program does not set.
TEST(Preferences, handEditsSurviveEverySave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    // The byte \xe9 followed by a line end is not valid UTF-8; decoding and encoding the file on
    // the way through would change it.
    const QByteArray before = "; my settings\n[General]\n# the level, set by the slider\nlastBrightness=2\n"
                              "name=caf\xe9\n\n; shortcuts\n[upShortcut]\nkeyCode=1\n";
    writeFile(path, before);
    // A new store each time, so the second one also has to preserve what the first one wrote.
    for (const float level : { 0.5f, 1.5f }) {
        PreferencesStore store(path);
        store.setFloat(levelKey, level);
        ASSERT_TRUE(store.commitPending());
    }
    QByteArray expected = before;
    // The number is the only difference allowed; the comparison covers every other byte, blank
    // lines included.
    expected.replace("lastBrightness=2", "lastBrightness=1.5");
    EXPECT_EQ(fileText(path).toStdString(), expected.toStdString());
}

TEST(Preferences, aCommentAfterALevelIsNotPartOfIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    // Here "#" begins the comment after a value; the table of hand edits covers ";" in that place.
    writeFile(path, "[General]\nlastBrightness=0.25 # set by hand\n");
    PreferencesStore store(path);
    bool ok = false;
    EXPECT_EQ(bitsOf(store.floatForKey(levelKey, &ok)), bitsOf(0.25f));
    EXPECT_TRUE(ok);
}

// A file that is there but that the program may not read is never replaced: the level stays
// in memory and goes into the file once it can be read, beside what the file holds.
TEST(Preferences, aFileThatCannotBeReadIsKeptAndWrittenOnceItCanBe)
{
    // Root is needed to switch users, yet root can read a file of any mode, so the store itself
    // has to run as someone else.
    ASSERT_EQ(::geteuid(), 0u) << "needs root to run the store as the user nobody";
    QTemporaryDir dir;
    // Opens the directory to everyone. QTemporaryDir creates it for its owner alone, and the store
    // would then fail at the directory instead of at the file.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::Permissions(0x7777)));
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    const QByteArray before = "[General]\nrestoreBrightness=false\n\n[upShortcut]\nkeyCode=7\n";
    writeFile(path, before);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    struct stat original {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &original), 0);

    // The helper reports its first attempt on one line and then waits for input, which gives this
    // test time to look at the file and change its mode.
    QProcess tool;
    tool.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                            QStringLiteral("--clear-groups"), QStringLiteral(PREFS_TOOL),
                                            QStringLiteral("unreadable"), path });
    ASSERT_TRUE(tool.waitForReadyRead(20000)) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(tool.readLine().trimmed().toStdString(), "synchronize 0 failed 1");
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    // The user nobody may write to the directory and could have renamed a new file over this one;
    // the unchanged inode shows that did not happen.
    EXPECT_EQ(after.st_ino, original.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_mode & 07777, 0u);

    // Mode 0644 lets nobody read the file but not write to it. That suffices, since replacing a
    // file by a rename needs write permission on the directory only.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    tool.write("go\n");
    ASSERT_TRUE(tool.waitForFinished(20000));
    EXPECT_EQ(tool.readAll().trimmed().toStdString(), "commit 1");
    // The level joins the existing [General] section and the other entries stay as they were,
    // though the store could not read them when the level was set.
    EXPECT_EQ(fileText(path).toStdString(),
              "[General]\nlastBrightness=0.5\nrestoreBrightness=false\n\n[upShortcut]\nkeyCode=7\n");
}

class FileMode : public testing::TestWithParam<unsigned> {};

TEST_P(FileMode, isKept)
{
    // A commit puts a new file in place of the old, so the mode has to be carried over. 0664 is
    // the telling case: under a umask of 022 a newly created file would lose the group's write
    // bit.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    writeFile(path, "[General]\nlastBrightness=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), GetParam()), 0);
    {
        PreferencesStore store(path);
        store.setFloat(levelKey, 0.25f);
        ASSERT_TRUE(store.commitPending());
    }
    EXPECT_EQ(modeOf(path), GetParam());
    EXPECT_EQ(PreferencesStore(path).floatForKey(levelKey), 0.25f);
}

INSTANTIATE_TEST_SUITE_P(Preferences, FileMode, testing::Values(0644u, 0600u, 0640u, 0664u));

TEST(Preferences, aNewFileGetsTheUsualModeUnderTheUmask)
{
    QTemporaryDir dir;
    for (const mode_t mask : { 022u, 077u, 002u }) {
        // The mask becomes part of the folder name, so each turn starts with neither file nor
        // folder and the store has to create both.
        const QString path = dir.filePath(QStringLiteral("Solvane%1/Solvane.conf").arg(mask));
        const mode_t old = ::umask(mask);
        {
            PreferencesStore store(path);
            store.setFloat(levelKey, 0.25f);
            // EXPECT and not ASSERT, because an early return would leave the changed umask in
            // force for every later test in this process.
            EXPECT_TRUE(store.commitPending());
        }
        ::umask(old);
        // For example, 0666 under 022 gives 0644, under 077 gives 0600 and under 002 gives 0664.
        EXPECT_EQ(modeOf(path), 0666u & ~mask) << std::oct << mask;
    }
}

struct LinkCase {
    const char* name;
    const char* linkAt; // the preferences path, relative to the test directory
    std::vector<std::pair<const char*, const char*>> links; // link, what it names
    const char* file; // where the contents end up, relative to the test directory
};

// A leading "@" stands for the test directory and makes the target absolute. Relative targets
// count from the folder of the link that holds them, so in the chain "real/Solvane.conf" is looked
// up in dotfiles. The dangling link names a file that does not exist yet, and the commit has to
// create it there.
const LinkCase linkCases[] = {
    { "absolute", "config/Solvane.conf", { { "config/Solvane.conf", "@/dotfiles/Solvane.conf" } }, "dotfiles/Solvane.conf" },
    { "relative", "config/Solvane.conf", { { "config/Solvane.conf", "../dotfiles/Solvane.conf" } }, "dotfiles/Solvane.conf" },
    { "chain", "config/Solvane.conf",
      { { "config/Solvane.conf", "../dotfiles/link.conf" }, { "dotfiles/link.conf", "real/Solvane.conf" } },
      "dotfiles/real/Solvane.conf" },
    { "dangling", "config/Solvane.conf", { { "config/Solvane.conf", "../dotfiles/new.conf" } }, "dotfiles/new.conf" },
};

class SymbolicLink : public testing::TestWithParam<LinkCase> {};

TEST_P(SymbolicLink, staysALinkAndItsTargetGetsTheContents)
{
    QTemporaryDir dir;
    const LinkCase& c = GetParam();
    for (const char* sub : { "config", "dotfiles", "dotfiles/real" })
        ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromLatin1(sub)));
    const QString file = dir.filePath(QString::fromLatin1(c.file));
    // The dangling case starts without a file, so there is no earlier content or mode to keep.
    if (std::strcmp(c.name, "dangling") != 0) {
        writeFile(file, "[General]\nlastBrightness=1\nkept=yes\n");
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    }
    // Remembers the exact text of every link, to compare after the commit; in the chain the link
    // in the middle must survive too.
    std::map<QString, QByteArray> linkText;
    for (const auto& [link, named] : c.links) {
        QByteArray target = named;
        if (target.startsWith('@'))
            target = QFile::encodeName(dir.path()) + target.mid(1);
        linkText[QString::fromLatin1(link)] = target;
        ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(dir.filePath(QString::fromLatin1(link))).constData()), 0);
    }
    const QString path = dir.filePath(QString::fromLatin1(c.linkAt));
    {
        PreferencesStore store(path);
        store.setFloat(levelKey, 0.125f);
        ASSERT_TRUE(store.commitPending());
    }
    for (const auto& [link, target] : linkText) {
        char buffer[4096];
        // readlink fails on anything but a link, so a link replaced by a regular file gives -1
        // here. It adds no terminating zero, hence the explicit length.
        const ssize_t n = ::readlink(QFile::encodeName(dir.filePath(link)).constData(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << link.toStdString() << " is no longer a link";
        EXPECT_EQ(QByteArray(buffer, n), target);
    }
    EXPECT_TRUE(fileText(file).contains("lastBrightness=0.125\n")) << fileText(file).constData();
    EXPECT_EQ(PreferencesStore(path).floatForKey(levelKey), 0.125f);
    if (std::strcmp(c.name, "dangling") != 0) {
        EXPECT_TRUE(fileText(file).contains("kept=yes\n"));
        EXPECT_EQ(modeOf(file), 0640u);
    }
    // Looks beside the target, not beside the link; Files leaves out the folder "real".
    EXPECT_EQ(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1)
        << "no temporary file left beside the target";
}

INSTANTIATE_TEST_SUITE_P(Preferences, SymbolicLink, testing::ValuesIn(linkCases),
                         NameOfCase());

// A condition that makes the path impossible to write, and the step that lifts it. Plain function
// pointers suffice because the lambdas capture nothing.
struct Obstacle {
    const char* name;
    void (*place)(const QString& path);
    void (*clear)(const QString& path);
};

// The path is Solvane/Solvane.conf inside the test directory. The first case puts a folder where
// the file belongs, the second a file where its folder belongs, and the third a link that names
// itself. Once the second is cleared there is no folder at all, so the later commit has to create
// it.
const Obstacle obstacles[] = {
    { "the path is a directory", [](const QString& path) { QDir().mkpath(path); },
      [](const QString& path) { QDir(path).removeRecursively(); } },
    { "the directory is a plain file",
      [](const QString& path) { writeFile(QFileInfo(path).absolutePath(), "not a directory"); },
      [](const QString& path) { QFile::remove(QFileInfo(path).absolutePath()); } },
    { "the path is a link loop",
      [](const QString& path) {
          QDir().mkpath(QFileInfo(path).absolutePath());
          (void)::symlink("Solvane.conf", QFile::encodeName(path).constData());
      },
      [](const QString& path) { QFile::remove(path); } },
};

class FailedCommit : public testing::TestWithParam<Obstacle> {};

// A commit that cannot be made is reported; the values stay in memory and reach the file once
// the obstacle is gone.
TEST_P(FailedCommit, isReportedAndTheValuesAreWrittenLater)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Solvane/Solvane.conf"));
    // The obstacle is there before the store opens the path, so construction has to cope with it
    // too, and must not by itself count as a failed commit.
    GetParam().place(path);
    PreferencesStore store(path);
    EXPECT_FALSE(store.lastCommitFailed());
    store.setFloat(levelKey, 0.3f);
    // synchronize reports the outcome of earlier commits and does not try the disk itself, so the
    // first failure shows only through commitPending.
    EXPECT_TRUE(store.synchronize()) << "nothing known to have failed yet";
    EXPECT_FALSE(store.commitPending());
    EXPECT_TRUE(store.lastCommitFailed());
    // A new value after the failure is still taken into memory, and the later value is the one
    // that must reach the file.
    store.setFloat(levelKey, 0.35f);
    EXPECT_FALSE(store.synchronize()) << "the last commit failed";
    EXPECT_FALSE(store.commitPending());
    EXPECT_EQ(store.floatForKey(levelKey), 0.35f);

    GetParam().clear(path);
    // Nothing was set since the last attempt, so the store may not take unchanged contents as
    // already written: a failed commit has to stay pending.
    EXPECT_TRUE(store.commitPending()) << "the same contents are tried again";
    EXPECT_FALSE(store.lastCommitFailed());
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(PreferencesStore(path).floatForKey(levelKey), 0.35f);
}

INSTANTIATE_TEST_SUITE_P(Preferences, FailedCommit, testing::ValuesIn(obstacles),
                         NameOfCase());

} // namespace
