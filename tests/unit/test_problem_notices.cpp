// What the user is told when something keeps the program from its work: once, with the reason,
// and the program goes on.
#include "ControllerHarness.h"
#include "FakeDesktopFrontEnd.h"
#include "FakeUserNotices.h"
#include "PreferencesStore.h"
#include "ProblemNotices.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Display = FakeDisplayServices::Display;

struct BacklightCase {
    const char* name;
    std::vector<Display> displays;
    bool listFails;
    // The words the one notice must hold; null: no notice.
    const char* told;
};

const BacklightCase backlightCases[] = {
    { "writable", { { 1, true, true, true, 0.5f } }, false, nullptr },
    { "oneOfTwoRefuses", { { 1, true, true, false, 0.5f }, { 2, true, true, true, 0.5f } }, false, nullptr },
    { "everyPanelRefuses", { { 1, true, true, false, 0.5f }, { 2, true, true, false, 0.5f } }, false, "video group" },
    { "noDevice", {}, false, "no backlight" },
    { "noneAnswers", { { 1, true, false, true, 0.5f } }, false, "no backlight" },
    { "listFails", { { 1, true, true, true, 0.5f } }, true, "no backlight" },
};

struct Backlight : testing::TestWithParam<BacklightCase> {};

// Every level range writes the panel: above 1.0, in the overlay range and at the bottom.
TEST_P(Backlight, aWriteNoPanelTakesIsToldOnceAndDimmingGoesOn)
{
    const BacklightCase& c = GetParam();
    ControllerHarness& h = ControllerHarness::create(c.displays);
    h.displays->setListFails(c.listFails);
    h.controller->window = OverlayWindow::windowWithFrame(*h.darkening, QRectF(0, 0, 640, 480));
    ASSERT_TRUE(h.controller->window);
    for (const float level : { 1.5f, 0.5f, 0.0f, 1.8f, 0.3f })
        h.drag(level);

    if (!c.told) {
        EXPECT_TRUE(h.notices->notices.empty()) << h.notices->notices.front().summary.toStdString();
        return;
    }
    ASSERT_EQ(h.notices->notices.size(), 1u);
    const QString said = h.notices->notices.front().summary + QLatin1Char(' ') + h.notices->notices.front().body;
    EXPECT_TRUE(said.contains(QLatin1String(c.told), Qt::CaseInsensitive)) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String("overlay"))) << "the notice does not say that dimming goes on";
    // The last level, 0.3, still darkens: 0.9 × 0.7.
    EXPECT_FLOAT_EQ(h.controller->windowOpacity(), 0.9f * (1.0f - 0.3f));
}

INSTANTIATE_TEST_SUITE_P(Cases, Backlight, testing::ValuesIn(backlightCases), CaseName());

struct Tray : testing::Test {
    QTemporaryDir dir;
    PreferencesStore store { dir.filePath(QStringLiteral("Solvane.conf")) };
    FakeUserNotices notices;
    ProblemNotices problems { notices, store, { 100ms, 100ms } };
};

TEST_F(Tray, noTrayAfterTheDelayIsToldOnceNamingTheWaysIn)
{
    notices.trayPresent = false;
    problems.checkTrayLater();
    problems.checkTrayLater();
    QTest::qWait(30);
    EXPECT_TRUE(notices.notices.empty()) << "told before the tray had its time to come up";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.notices.empty(); }, 2000));
    QTest::qWait(300);
    ASSERT_EQ(notices.notices.size(), 1u);
    const QString body = notices.notices.front().body;
    for (const char* way : { "shortcuts", "solvanectl", "application menu", "AppIndicator" })
        EXPECT_TRUE(body.contains(QLatin1String(way))) << way << " is not named: " << body.toStdString();
}

TEST_F(Tray, aTrayThatComesUpWithinTheDelayIsNoProblem)
{
    notices.trayPresent = false;
    problems.checkTrayLater();
    QTest::qWait(30);
    notices.trayPresent = true;
    QTest::qWait(400);
    EXPECT_TRUE(notices.notices.empty());
}

// A tray that comes up after the notice (a panel late at login), or GNOME's Shell extension
// that comes on in its place, withdraws it, once; one that comes after the watch limit finds the
// notice long gone and withdraws nothing.
TEST(TrayLater, aTrayThatComesUpAfterTheNoticeWithdrawsIt)
{
    enum class Comes { tray, frontEnd };
    for (const Comes comes : { Comes::tray, Comes::frontEnd }) {
        for (const bool withinTheLimit : { true, false }) {
            SCOPED_TRACE(std::string(comes == Comes::tray ? "a tray" : "the front end")
                + (withinTheLimit ? " within the watch limit" : " after it"));
            QTemporaryDir dir;
            PreferencesStore store { dir.filePath(QStringLiteral("Solvane.conf")) };
            FakeUserNotices notices;
            FakeDesktopFrontEnd frontEnd;
            notices.trayPresent = false;
            const std::chrono::milliseconds limit = withinTheLimit ? 60s : 300ms;
            ProblemNotices problems { notices, store, { 50ms, 100ms, 20ms, limit } };
            problems.setFrontEnd(frontEnd);
            problems.checkTrayLater();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.notices.empty(); }, 2000));
            QTest::qWait(withinTheLimit ? 100 : 600);
            EXPECT_TRUE(notices.withdrawn.empty()) << "withdrawn while there is no tray";
            if (comes == Comes::tray)
                notices.trayPresent = true;
            else
                frontEnd.set(DesktopFrontEnd::State::On);
            if (withinTheLimit) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return !notices.withdrawn.empty(); }, 5000));
            }
            QTest::qWait(200);
            EXPECT_EQ(notices.withdrawn, withinTheLimit ? std::vector<UserNotices::NoticeId> { 1 }
                                                        : std::vector<UserNotices::NoticeId> {});
            EXPECT_EQ(notices.notices.size(), 1u);
        }
    }
}

// A store whose file cannot be written: a folder stands in its place.
struct Unsaved : testing::Test {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("Solvane/Solvane.conf"));
    std::unique_ptr<PreferencesStore> store;
    FakeUserNotices notices;
    std::unique_ptr<ProblemNotices> problems;

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(path));
        store = std::make_unique<PreferencesStore>(path);
        problems = std::make_unique<ProblemNotices>(notices, *store, ProblemNotices::Timing { 100ms, 100ms });
    }
    void TearDown() override
    {
        problems.reset();
        QDir(path).removeRecursively();
    }
    void save(float level)
    {
        store->setFloat(QStringLiteral("lastBrightness"), level);
        (void)store->synchronize();
    }
    QByteArray onDisk() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(Unsaved, isToldOnceNamingTheFileAndSavedAgainOnceItCanBe)
{
    save(0.5f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.notices.empty(); }, 3000)) << "nothing was told";
    save(0.6f);
    save(0.7f);
    QTest::qWait(500); // several retries fail meanwhile
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.notices.front().body.contains(path)) << notices.notices.front().body.toStdString();

    // The user clears the way: the retry writes without a change of the program's own.
    ASSERT_TRUE(QDir(path).removeRecursively());
    // The file is there a moment before the writer records its success: both are waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk().contains("lastBrightness=0.7") && !store->lastCommitFailed(); },
                                3000))
        << onDisk().toStdString();
    EXPECT_EQ(notices.notices.size(), 1u);

    // A failure after that success is a new one, and is told again. A retry that was under way
    // as the success came in may write the file once more: the folder takes its place once none
    // comes between.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::remove(path) && QDir().mkpath(path); }, 3000));
    save(0.8f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.notices.size() == 2; }, 3000));
}

TEST_F(Unsaved, aStoreThatSavesTellsNothing)
{
    ASSERT_TRUE(QDir(path).removeRecursively());
    save(0.5f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk().contains("lastBrightness"); }, 3000));
    QTest::qWait(300);
    EXPECT_TRUE(notices.notices.empty());
}

// A file that is there but that the program may not read: told once, naming it, as a file that
// cannot be read, left as it is, and saved into once it can be read. The store reads it as the
// user nobody (effective id) until then.
TEST(Unreadable, isToldOnceNamingTheFileAndLeftAsItIs)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as the user nobody";
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::Permissions(0x7777)));
    const QString path = dir.filePath(QStringLiteral("Solvane.conf"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\nrestoreBrightness=false\n");
    }
    ASSERT_TRUE(QFile::setPermissions(path, QFile::Permissions()));
    ASSERT_EQ(::setresuid(static_cast<uid_t>(-1), 65534, 0), 0);
    // Root again however the test ends, for the tests after it.
    const auto asRoot = qScopeGuard([] { (void)::setresuid(static_cast<uid_t>(-1), 0, 0); });
    {
        PreferencesStore store(path);
        FakeUserNotices notices;
        ProblemNotices problems(notices, store, ProblemNotices::Timing { 100ms, 100ms });
        store.setFloat(QStringLiteral("lastBrightness"), 0.5f);
        EXPECT_FALSE(store.synchronize());
        QTest::qWait(500); // several retries fail meanwhile
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices.front().summary, QStringLiteral("Solvane cannot read its settings"));
        EXPECT_TRUE(notices.notices.front().body.contains(path)) << notices.notices.front().body.toStdString();
        const auto onDisk = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        ASSERT_EQ(::setresuid(static_cast<uid_t>(-1), 0, 0), 0);
        EXPECT_EQ(onDisk().toStdString(), "[General]\nrestoreBrightness=false\n");

        // Once it can be read, a retry saves the level into it, beside what it holds.
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return onDisk() == "[General]\nlastBrightness=0.5\nrestoreBrightness=false\n"; }, 3000))
            << onDisk().toStdString();
        EXPECT_FALSE(store.fileUnreadable());
        EXPECT_EQ(notices.notices.size(), 1u);
    }
}

} // namespace

namespace {

struct DarkeningCase {
    const char* name;
    std::vector<float> levels;
    // The session can darken again before the check (a compositor came up at login).
    bool canDarkenLater;
    bool told;
};

const DarkeningCase darkeningCases[] = {
    { "overlayLevels", { 0.5f, 0.3f, 0.7f }, false, true },
    { "aCompositorComesInTime", { 0.5f }, true, false },
    // 1.0 darkens nothing, and neither do the backlight or the dark range.
    { "levelsThatDarkenNothing", { 1.0f, 1.5f, 0.0f }, false, false },
    { "backAboveTheMiddleBeforeTheCheck", { 0.5f, 1.5f }, false, false },
};

void PrintTo(const DarkeningCase& c, std::ostream* os)
{
    *os << c.name;
}

struct CannotDarken : testing::TestWithParam<DarkeningCase> {};

// Where neither a compositor nor the gamma ramps can darken, the overlay range would silently
// do nothing below the backlight.
TEST_P(CannotDarken, isToldOnceWithTheReasonAfterTheCheckDelay)
{
    const DarkeningCase& c = GetParam();
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    h.darkening->darkeningWay = Darkening::Way::none;
    h.controller->window = OverlayWindow::windowWithFrame(*h.darkening, QRectF(0, 0, 640, 480));
    for (const float level : c.levels)
        h.drag(level);
    if (c.canDarkenLater)
        h.darkening->darkeningWay = Darkening::Way::window;
    EXPECT_TRUE(h.notices->notices.empty()) << "told before a compositor had its time to come up";
    if (!c.told) {
        QTest::qWait(3500);
        EXPECT_TRUE(h.notices->notices.empty()) << h.notices->notices.front().body.toStdString();
        return;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.notices->notices.empty(); }, 10000)) << "nothing was told";
    h.drag(0.2f);
    QTest::qWait(3500);
    ASSERT_EQ(h.notices->notices.size(), 1u);
    EXPECT_EQ(h.notices->notices.front().summary, QStringLiteral("Solvane cannot darken the screen"));
    // The darkening's own reason, and what still works.
    EXPECT_TRUE(h.notices->notices.front().body.contains(QLatin1String("no display"))) << h.notices->notices.front().body.toStdString();
    EXPECT_TRUE(h.notices->notices.front().body.contains(QLatin1String("backlight")));
}

INSTANTIATE_TEST_SUITE_P(Levels, CannotDarken, testing::ValuesIn(darkeningCases), CaseName());

} // namespace
