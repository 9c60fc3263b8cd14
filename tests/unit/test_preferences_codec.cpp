// The preferences file's format on its own: values and keys to text and back, whole files.
#include "PreferencesCodec.h"

#include <QSize>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace PreferencesCodec;

// Gives each generated test the name field of its case instead of an index. The templated call
// operator lets one functor serve all four case tables below. GoogleTest needs these names to be
// unique within a table and free of blanks and dashes, so new cases must keep to that.
struct CaseName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& p) const { return p.param.name; }
};

// Puts the type name before the content, so that a text and a list holding the same text compare
// as different: "a" shows as QString "a", a list of it as QStringList [a]. Comparing toString()
// alone would miss that, since a list of one item converts to that item.
std::string shown(const QVariant& value)
{
    if (value.typeId() == QMetaType::QStringList)
        return std::string(value.typeName()) + " [" + value.toStringList().join(QLatin1Char('|')).toStdString() + "]";
    return std::string(value.typeName()) + " \"" + value.toString().toStdString() + '"';
}

// What QSettings would write and read for the same value; the codec's own promises on top
// (shortest floats, a hex digit after an escape escaped too).
struct TextCase {
    const char* name;
    // May be a number, a boolean, a text or a list; the type decides which form is written.
    QVariant value;
    // The exact UTF-8 bytes expected, after C++ has resolved its own escapes: "\\x1\\x61" here is
    // \x1\x61 in the preferences file.
    QByteArray text;
    QVariant readBack; // what the text reads as: text or a list of texts
};

const std::vector<TextCase>& textCases()
{
    // Built on the first call and shared afterwards. In hexDigitAfterHexEscape the letter a must
    // be written as \x61, because \x1 followed by a plain a would read as the single character
    // 0x1a. The 1 after \0 is written as \x31 for the same reason, as \01 would be one octal
    // escape. The float case needs its text made from the float itself: 0.4f widened to double
    // would print as 0.4000000059604645.
    static const std::vector<TextCase> cases {
        { "shortestFloat", QVariant(0.4f), "0.4", QStringLiteral("0.4") },
        { "smallestFloat", QVariant(std::numeric_limits<float>::denorm_min()), "1e-45", QStringLiteral("1e-45") },
        { "double", QVariant(0.1), "0.1", QStringLiteral("0.1") },
        { "boolean", QVariant(true), "true", QStringLiteral("true") },
        { "integer", QVariant(-7), "-7", QStringLiteral("-7") },
        { "plain", QStringLiteral("abc"), "abc", QStringLiteral("abc") },
        { "comma", QStringLiteral("a,b"), "\"a,b\"", QStringLiteral("a,b") },
        { "semicolon", QStringLiteral("a;b"), "\"a;b\"", QStringLiteral("a;b") },
        { "equals", QStringLiteral("a=b"), "\"a=b\"", QStringLiteral("a=b") },
        { "leadingSpace", QStringLiteral(" a"), "\" a\"", QStringLiteral(" a") },
        { "trailingSpace", QStringLiteral("a "), "\"a \"", QStringLiteral("a ") },
        { "at", QStringLiteral("@x"), "@@x", QStringLiteral("@x") },
        { "controls", QStringLiteral("a\tb\nc\\d\"e"), "a\\tb\\nc\\\\d\\\"e", QStringLiteral("a\tb\nc\\d\"e") },
        { "hexDigitAfterHexEscape", QString(QChar(1)) + QStringLiteral("a"), "\\x1\\x61",
          QString(QChar(1)) + QStringLiteral("a") },
        { "hexDigitAfterNul", QString(QChar(0)) + QStringLiteral("1"), "\\0\\x31", QString(QChar(0)) + QStringLiteral("1") },
        { "nonAscii", QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac",
          QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac") },
        { "list", QStringList { QStringLiteral("a"), QStringLiteral("b c") }, "a, b c",
          QStringList { QStringLiteral("a"), QStringLiteral("b c") } },
        { "listOfNumbers", QVariantList { 1, 0.5f }, "1, 0.5", QStringList { QStringLiteral("1"), QStringLiteral("0.5") } },
        { "emptyList", QStringList {}, "@Invalid()", QStringList {} },
        { "listItemWithComma", QStringList { QStringLiteral("a,b"), QStringLiteral("c") }, "\"a,b\", c",
          QStringList { QStringLiteral("a,b"), QStringLiteral("c") } },
    };
    return cases;
}

class ValueText : public testing::TestWithParam<TextCase> {};

TEST_P(ValueText, isWhatQSettingsWritesAndReadsBack)
{
    const TextCase& c = GetParam();
    EXPECT_EQ(valueText(c.value).toStdString(), c.text.toStdString());
    // The round trip keeps the text but not the type: 0.4f, true and -7 come back as QString, and
    // a list of numbers as a list of texts. Whoever reads a value has to convert it.
    EXPECT_EQ(shown(valueFromText(QString::fromUtf8(c.text))), shown(c.readBack));
}

INSTANTIATE_TEST_SUITE_P(Codec, ValueText, testing::ValuesIn(textCases()),
                         CaseName());

// Texts a hand or QSettings writes that the codec never does.
struct ReadCase {
    const char* name;
    const char* text;
    QVariant value;
};

class ValueFromText : public testing::TestWithParam<ReadCase> {};

// Checks reading only, because writing the value would not give this text again: \101\102 reads as
// AB, and AB is written plainly.
TEST_P(ValueFromText, readsAsQSettings)
{
    EXPECT_EQ(shown(valueFromText(QString::fromUtf8(GetParam().text))), shown(GetParam().value));
}

// A hex escape takes as many digits as follow, so \x41b is the one character 0x41b and not A
// followed by b. Octal 101 is 65, the letter A. Blanks around list items are dropped but blanks
// inside quotes stay, and an empty text reads as an empty string, not as an empty list.
INSTANTIATE_TEST_SUITE_P(Codec, ValueFromText,
    testing::Values(ReadCase { "octal", "\\101\\102", QStringLiteral("AB") },
                    ReadCase { "hexIsGreedy", "\\x41b", QString(QChar(0x41b)) },
                    ReadCase { "quotedBlanksKept", "\" a \"", QStringLiteral(" a ") },
                    ReadCase { "blanksAroundItemsDropped", "a ,  b", QStringList { QStringLiteral("a"), QStringLiteral("b") } },
                    ReadCase { "backslashAtTheEnd", "a\\", QStringLiteral("a") },
                    ReadCase { "stringMark", "@String(x)", QStringLiteral("x") },
                    ReadCase { "byteArrayMark", "@ByteArray(raw)", QStringLiteral("raw") },
                    ReadCase { "otherMarkKept", "@Rect(1 2 3 4)", QStringLiteral("@Rect(1 2 3 4)") },
                    ReadCase { "empty", "", QStringLiteral("") }),
    CaseName());

struct KeyCase {
    const char* name;
    QString key;
    // Plain ASCII, since other characters are escaped: é (U+00E9) takes two hex digits as %E9,
    // while € (U+20AC) needs the four-digit form %U20AC.
    QByteArray text;
};

class KeyText : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyText, isPercentEscapedAndReadsBack)
{
    EXPECT_EQ(keyText(GetParam().key).toStdString(), GetParam().text.toStdString());
    EXPECT_EQ(keyFromText(QString::fromLatin1(GetParam().text)), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Codec, KeyText,
    testing::Values(KeyCase { "plain", QStringLiteral("upShortcut"), "upShortcut" },
                    KeyCase { "punctuationKept", QStringLiteral("a_b-c.d"), "a_b-c.d" },
                    KeyCase { "space", QStringLiteral("a b"), "a%20b" },
                    KeyCase { "latin1", QString::fromUtf8("caf\xc3\xa9"), "caf%E9" },
                    KeyCase { "wide", QString::fromUtf8("\xe2\x82\xac"), "%U20AC" }),
    CaseName());

TEST(Codec, aBackslashInAKeyIsASlash)
{
    // The literal holds one backslash. The slash it becomes is what separates group from name in
    // the flat keys.
    EXPECT_EQ(keyFromText(u"group\\name"), QStringLiteral("group/name"));
}

TEST(Codec, floatsFromTextAreExactAndStrict)
{
    // Blanks around the number and a leading plus are accepted. 1e-45 is not the exact smallest
    // float, about 1.4e-45, but must round to it and not to zero.
    const std::vector<std::pair<const char*, float>> good { { "0.4", 0.4f }, { " 1.5 ", 1.5f }, { "+2", 2.0f },
                                                            { "1e-45", std::numeric_limits<float>::denorm_min() } };
    for (const auto& [text, expected] : good) {
        // No expected value is -1, so a call that reports success without storing anything is
        // caught.
        float value = -1.0f;
        ASSERT_TRUE(floatFromText(QString::fromLatin1(text), &value)) << text;
        // Compares the bits, which is stricter than ==, for which 0 and -0 are equal.
        EXPECT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << text;
    }
    for (const char* text : { "", "abc", "1.5x", "1,5", "--1" }) {
        float value = -1.0f;
        EXPECT_FALSE(floatFromText(QString::fromLatin1(text), &value)) << text;
        // A failed parse must leave the output alone, so a caller can set a default beforehand and
        // keep it.
        EXPECT_EQ(value, -1.0f) << text;
    }
}

TEST(Codec, isWritableValueTakesScalarsAndListsOfThem)
{
    EXPECT_TRUE(isWritableValue(QVariant(1.5f)));
    // Items of different types may share a list, but a list inside a list is refused below.
    EXPECT_TRUE(isWritableValue(QVariantList { 1, QStringLiteral("a") }));
    EXPECT_FALSE(isWritableValue(QVariantMap { { QStringLiteral("a"), 1 } }));
    EXPECT_FALSE(isWritableValue(QVariantList { QVariantList { 1 } }));
    EXPECT_FALSE(isWritableValue(QVariant::fromValue(QSize(1, 2))));
}

TEST(Codec, aFileReadsIntoFlatKeysAndIsWrittenGeneralFirstInKeyOrder)
{
    // Deliberately untidy: the groups are out of order, blanks surround an equals sign, a note
    // follows a value and one line has no equals sign.
    const QByteArray file = "[zeta]\n"
                            "b=2\n"
                            "\n"
                            "[General]\n"
                            "  lastBrightness = 0.50 ; a note\n"
                            "upShortcut=@Invalid()\n"
                            "no equals sign here\n"
                            "[%General]\n"
                            "x=1\n";
    const Document document = parseFile(file);
    const Values& values = document.values;
    QStringList keys = values.keys();
    // Keys under [General] carry no prefix, while [%General] stands for a group really named
    // General, hence General/x. Without the percent sign the two would be confused on writing.
    // Uppercase sorts before lowercase, which puts that key first.
    EXPECT_EQ(keys.join(QLatin1Char(' ')), QStringLiteral("General/x lastBrightness upShortcut zeta/b"));
    EXPECT_EQ(values.value(QStringLiteral("lastBrightness")).value.toString(), QStringLiteral("0.50"));
    // The bytes from the file are kept beside the decoded value, without the blanks and the note,
    // so 0.50 is not shortened to 0.5 on writing.
    EXPECT_EQ(values.value(QStringLiteral("lastBrightness")).fileText, QByteArray("0.50"));
    // The line without an equals sign and the note after the value are gone, and one blank line
    // separates the groups.
    EXPECT_EQ(fileContents(document).toStdString(), "[General]\n"
                                                  "lastBrightness=0.50\n"
                                                  "upShortcut=@Invalid()\n"
                                                  "\n"
                                                  "[%General]\n"
                                                  "x=1\n"
                                                  "\n"
                                                  "[zeta]\n"
                                                  "b=2\n");
}

// Hand edits that the program never set come back byte for byte, in the order the codec writes.
struct KeptCase {
    const char* name;
    // Must already be in the writer's layout, with General first, keys sorted, no blanks around
    // the equals sign and one blank line between groups, or the comparison fails for reasons other
    // than the edit.
    QByteArray file;
    QString key; // reads as
    QVariant value;
};

class HandEditKept : public testing::TestWithParam<KeptCase> {};

TEST_P(HandEditKept, isWrittenBackAsItWas)
{
    const KeptCase& c = GetParam();
    const Document document = parseFile(c.file);
    // Guards the Latin-1 cases: the lone byte e9 is not valid UTF-8 and decodes to U+FFFD, so
    // writing from the decoded text would put ef bf bd in its place.
    EXPECT_EQ(fileContents(document).toStdString(), c.file.toStdString());
    EXPECT_EQ(shown(document.values.value(c.key).value), shown(c.value));
}

// In hashInAValue the # directly follows the equals sign and so belongs to the value; it starts a
// comment only after a blank or tab, as the next test shows.
INSTANTIATE_TEST_SUITE_P(Codec, HandEditKept,
    testing::Values(
        KeptCase { "commentsAboveKeysAndHeaders",
                   "; my settings\n[General]\n# the level\nlastBrightness=0.5\nx=1\n\n; shortcuts below\n[up]\nkey=1\n; the end\n",
                   QStringLiteral("lastBrightness"), QStringLiteral("0.5") },
        KeptCase { "indentedComment", "[General]\n;a\n#b\nk=v\n", QStringLiteral("k"), QStringLiteral("v") },
        KeptCase { "latin1Value", "[General]\nname=caf\xe9\n", QStringLiteral("name"), QString::fromUtf8("caf\xef\xbf\xbd") },
        KeptCase { "latin1Key", "[General]\ncaf\xe9=1\n", QString::fromUtf8("caf\xef\xbf\xbd"), QStringLiteral("1") },
        KeptCase { "latin1Group", "[caf\xe9]\nk=1\n", QString::fromUtf8("caf\xef\xbf\xbd/k"), QStringLiteral("1") },
        KeptCase { "hashInAValue", "[General]\ncolour=#ff0000\n", QStringLiteral("colour"), QStringLiteral("#ff0000") }),
    CaseName());

TEST(Codec, aCommentAfterAValueIsNotPartOfIt)
{
    // A semicolon ends the value even with no blank before it, unlike the hash sign.
    for (const char* line : { "k=0.5 # dim", "k=0.5\t# dim", "k=0.5 ; dim", "k=0.5;dim" }) {
        // Starting from a QByteArray makes each + join bytes; two plain literals could not be
        // added.
        const Document document = parseFile(QByteArray("[General]\n") + line + '\n');
        EXPECT_EQ(document.values.value(QStringLiteral("k")).value.toString(), QStringLiteral("0.5")) << line;
    }
    // And a text of the program's own that holds one is quoted, so it reads back whole.
    const QString text = QStringLiteral("red # not a comment");
    EXPECT_EQ(valueText(text).toStdString(), "\"red # not a comment\"");
    // Goes through parseFile and not valueFromText alone, so the quotes are tested against the
    // step that cuts off comments.
    const Document document = parseFile("[General]\nk=" + valueText(text) + '\n');
    EXPECT_EQ(document.values.value(QStringLiteral("k")).value.toString(), text);
}

} // namespace
