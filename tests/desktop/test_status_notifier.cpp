// The program's tray item on a D-Bus tray: our own StatusNotifier host fixture on the test
// desktop's session bus drives it as panels do, with the XEmbed tray trayer beside it and the
// fake backlight of backlight.umockdev under the real /sys paths. Run by with-desktop.sh under
// umockdev-run.
#include "BuildInfo.h"
#include "BusInterface.h"
#include "ProgramDriver.h"
#include "DesktopSupport.h"
#include "StatusNotifierHostFixture.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

using namespace DesktopSupport;

namespace {

// How soon a watcher that appears must have the item: one round trip, not a poll.
constexpr int registrationWithinMs = 1000;

using ProgramDriver::deviceRaw;
using ProgramDriver::storedLevel;
using ProgramDriver::storePath;

// The program under test, started with an empty preferences store. Its icon themes are the
// test's: none, unless the test installs the program's glyph into `dataDirectory`'s hicolor
// theme (the host's /usr/share may hold the installed package's).
class Program : public ProgramDriver::Program {
public:
    QTemporaryDir dataDirectory;

    void startFresh()
    {
        QFile::remove(storePath());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), dataDirectory.path());
        ASSERT_TRUE(start(QStringLiteral(SOLVANE_BINARY), {}, environment));
        // The first level written: the program is through its start-up.
        ASSERT_TRUE(waitFor([] { return storedLevel() == 2.0f; })) << storedLevel();
    }
};

std::vector<QRect> visibleProgramWindows()
{
    return ProgramDriver::visibleGeometries();
}

// The XEmbed icon: the program's small window inside trayer.
bool xembedIconShown()
{
    for (const QRect& r : visibleProgramWindows())
        if (r.width() <= 64 && r.height() <= 64)
            return true;
    return false;
}

// The open slider menu: the program's visible window wider than an icon and not the overlay.
std::optional<QRect> openMenu()
{
    for (const QRect& r : visibleProgramWindows())
        if (r.width() > 100 && r.height() < 200)
            return r;
    return std::nullopt;
}

bool movePointer(QPoint to)
{
    return runXdotool({ QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y()) }).exitCode == 0;
}

QString stripMnemonic(QString label)
{
    // dbusmenu marks the mnemonic with one '_' and writes a literal one as "__".
    label.replace(QLatin1String("__"), QStringLiteral("\x01"));
    label.remove(QLatin1Char('_'));
    label.replace(QStringLiteral("\x01"), QStringLiteral("_"));
    return label;
}

struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};

std::vector<Pixmap> readPixmaps(const QVariant& value)
{
    std::vector<Pixmap> out;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Pixmap p;
        argument.beginStructure();
        argument >> p.width >> p.height >> p.bytes;
        argument.endStructure();
        out.push_back(p);
    }
    argument.endArray();
    return out;
}

// The ToolTip property's title and text.
std::pair<QString, QString> toolTipOf(const QVariantMap& properties)
{
    const QDBusArgument tip = properties.value(QStringLiteral("ToolTip")).value<QDBusArgument>();
    QString iconName, title, text;
    tip.beginStructure();
    tip >> iconName;
    tip.beginArray();
    while (!tip.atEnd()) {
        tip.beginStructure();
        int w = 0, h = 0;
        QByteArray b;
        tip >> w >> h >> b;
        tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    return { title, text };
}

class StatusNotifier : public ::testing::Test {
protected:
    void startWithHost()
    {
        ASSERT_TRUE(host.startWatcher(true));
        program.startFresh();
        ASSERT_TRUE(host.waitForRegistrations(1, 20000)) << "the item never registered";
    }

    StatusNotifierHostFixture host;
    Program program;
};

// Where the icon theme holds the program's glyph (as the installed package puts it), hosts are
// given its name.
TEST_F(StatusNotifier, namesTheThemeIconWhereTheThemeHasIt)
{
    const QString apps = program.dataDirectory.filePath(QStringLiteral("icons/hicolor/scalable/apps"));
    ASSERT_TRUE(QDir().mkpath(apps));
    ASSERT_TRUE(QFile::copy(QStringLiteral(SOLVANE_SOURCE_DIR "/app/resources/org.solvane.Solvane-symbolic.svg"),
                            apps + QStringLiteral("/org.solvane.Solvane-symbolic.svg")));
    QFile index(program.dataDirectory.filePath(QStringLiteral("icons/hicolor/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
                "[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    index.close();
    startWithHost();
    EXPECT_EQ(host.itemProperties().value(QStringLiteral("IconName")).toString(),
              QStringLiteral("org.solvane.Solvane-symbolic"));
}

TEST_F(StatusNotifier, registersWithTheItemProperties)
{
    startWithHost();
    const auto registration = host.registrations().back();
    // Registered under the connection's unique name, which is the caller itself.
    EXPECT_EQ(registration.service, registration.sender);

    const QVariantMap p = host.itemProperties();
    ASSERT_FALSE(p.isEmpty());
    const std::vector<std::pair<const char*, QVariant>> expected {
        { "Id", QStringLiteral("Solvane") },       { "Title", QStringLiteral("Solvane") },
        { "Category", QStringLiteral("Hardware") }, { "Status", QStringLiteral("Active") },
        { "ItemIsMenu", false },
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(p.value(QString::fromLatin1(name)), value) << name;
    EXPECT_EQ(p.value(QStringLiteral("Menu")).value<QDBusObjectPath>().path(), QStringLiteral("/MenuBar"));
    // No theme icon is installed for the program: the name stays empty so hosts draw the
    // pixmaps.
    EXPECT_EQ(p.value(QStringLiteral("IconName")).toString(), QString());

    const std::vector<Pixmap> pixmaps = readPixmaps(p.value(QStringLiteral("IconPixmap")));
    std::vector<int> sizes;
    for (const Pixmap& pixmap : pixmaps) {
        sizes.push_back(pixmap.width);
        EXPECT_EQ(pixmap.width, pixmap.height);
        ASSERT_EQ(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
        // Network byte order: alpha first. The glyph is dark, so with the bytes the other way
        // round the first byte (blue) would be 0 where the glyph is drawn; a transparent pixel
        // is 0 in all four bytes.
        int opaque = 0;
        int drawn = 0;
        for (qsizetype i = 0; i < pixmap.bytes.size(); i += 4) {
            const auto alpha = static_cast<uchar>(pixmap.bytes[i]);
            opaque += alpha == 0xff;
            drawn += alpha != 0;
            if (alpha == 0) {
                EXPECT_EQ(pixmap.bytes.mid(i, 4), QByteArray(4, '\0')) << "pixel " << i / 4;
            }
        }
        EXPECT_GT(opaque, 0) << pixmap.width << " px";
        EXPECT_GT(drawn, pixmap.width) << pixmap.width << " px";
    }
    EXPECT_EQ(sizes, (std::vector<int> { 16, 22, 32, 48 }));

    const auto [title, text] = toolTipOf(p);
    // All in the title, which every host shows (LXQt shows nothing else); the first run's level
    // is 2.0.
    EXPECT_EQ(title, QStringLiteral("Solvane — 100%"));
    EXPECT_EQ(text, QString());
}

// Counts the item's NewToolTip signals.
class ToolTipListener final : public QObject {
    Q_OBJECT

public:
    bool subscribe(const QString& service, const QString& path)
    {
        return QDBusConnection::sessionBus().connect(service, path, QStringLiteral("org.kde.StatusNotifierItem"),
                                                     QStringLiteral("NewToolTip"), this, SLOT(newToolTip()));
    }
    int count = 0;

private slots:
    void newToolTip() { ++count; }
};

void setLevel(double level)
{
    QDBusMessage set = QDBusMessage::createMethodCall(QString::fromLatin1(MainAppBundleIdentifier),
                                                      QString::fromLatin1(ScriptingObjectPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Set"));
    set << QString::fromLatin1(ScriptingInterfaceName) << QStringLiteral("Level")
        << QVariant::fromValue(QDBusVariant(level));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(set, QDBus::Block, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
}

// Levels set in a run tell the host of the tooltip at most once a frame, and always of the last:
// the first level's NewToolTip comes at once, the second's at the end of that frame (or at once,
// where the second came after it). A host that reads the tooltip at any time reads the last level.
TEST_F(StatusNotifier, theToolTipAfterARunOfLevelsIsTheLast)
{
    startWithHost();
    ToolTipListener listener;
    ASSERT_TRUE(listener.subscribe(host.itemService(), host.itemPath()));
    processEventsFor(negativeWait);
    listener.count = 0;
    ASSERT_NO_FATAL_FAILURE(setLevel(1.3));
    ASSERT_NO_FATAL_FAILURE(setLevel(1.4));
    EXPECT_EQ(toolTipOf(host.itemProperties()).first, QStringLiteral("Solvane — 70%")) << "read before the notice";
    EXPECT_TRUE(waitFor([&] { return listener.count >= 2; })) << "NewToolTip came " << listener.count << " times";
    EXPECT_EQ(toolTipOf(host.itemProperties()).first, QStringLiteral("Solvane — 70%"));
}

struct ActivateCase {
    const char* name;
    QPoint at;           // what the host passes
    QPoint pointer;      // where the X pointer is
    QPoint expectedTopLeft; // (-1, -1): only "on screen, above the point" is checked
};

TEST_F(StatusNotifier, activateOpensTheSliderAtThePositionAndAgainCloses)
{
    startWithHost();
    const ActivateCase cases[] = {
        { "top-panel", { 800, 10 }, { 200, 600 }, { 800, 10 } },
        { "no-position", { 0, 0 }, { 300, 400 }, { 300, 400 } },
        { "bottom-right-corner", { 1275, 795 }, { 200, 600 }, { -1, -1 } },
    };
    for (const ActivateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(movePointer(c.pointer));
        ASSERT_EQ(host.callItem(QStringLiteral("Activate"), { c.at.x(), c.at.y() }).type(), QDBusMessage::ReplyMessage);
        std::optional<QRect> menu;
        ASSERT_TRUE(waitFor([&] { return (menu = openMenu()).has_value(); })) << "the slider menu did not open";
        processEventsFor(200ms);
        menu = openMenu();
        ASSERT_TRUE(menu);
        const QImage shot = grabRoot();
        saveArtifact(shot, QStringLiteral("sni-activate-%1").arg(QString::fromLatin1(c.name)));
        if (c.expectedTopLeft.x() >= 0) {
            EXPECT_LE((menu->topLeft() - c.expectedTopLeft).manhattanLength(), 2)
                << menu->x() << "," << menu->y();
        } else {
            EXPECT_LE(menu->right(), 1279);
            EXPECT_LE(menu->bottom(), c.at.y());
            EXPECT_GE(menu->right(), c.at.x() - 2);
        }
        // The slider row is there: the menu is the slider menu, not the plain context menu.
        EXPECT_GT(menu->width(), 200);

        ASSERT_EQ(host.callItem(QStringLiteral("Activate"), { c.at.x(), c.at.y() }).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(waitFor([] { return !openMenu().has_value(); })) << "a second Activate did not close it";
    }

    // The middle button does nothing.
    ASSERT_EQ(host.callItem(QStringLiteral("SecondaryActivate"), { 800, 10 }).type(), QDBusMessage::ReplyMessage);
    processEventsFor(negativeWait);
    EXPECT_FALSE(openMenu().has_value());
}

// A panel at the bottom as a reparenting window manager (KWin) leaves it: a frame window of no
// type, and the dock window inside it. Mapped on an X connection of the test's own.
class FramedBottomPanel {
public:
    explicit FramedBottomPanel(const QRect& area)
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t values[] = { screen->white_pixel, 1 };
        m_frame = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_frame, screen->root, static_cast<int16_t>(area.x()),
                          static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                          static_cast<uint16_t>(area.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        const xcb_window_t dock = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, dock, m_frame, 0, 0, static_cast<uint16_t>(area.width()),
                          static_cast<uint16_t>(area.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
        const auto atom = [this](const char* name) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t value = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
            std::free(reply);
            return value;
        };
        const xcb_atom_t dockType = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, dock, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &dockType);
        xcb_map_window(m_connection, dock);
        xcb_map_window(m_connection, m_frame);
        // A round trip: the windows are up before the program looks.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    ~FramedBottomPanel() { xcb_disconnect(m_connection); }
    FramedBottomPanel(const FramedBottomPanel&) = delete;
    FramedBottomPanel& operator=(const FramedBottomPanel&) = delete;

private:
    xcb_connection_t* m_connection;
    xcb_window_t m_frame = XCB_NONE;
};

// Plasma's bottom panel hands a position on the panel itself: the slider opens above the panel,
// not over it, also when the panel is a dock inside a window manager's frame.
TEST_F(StatusNotifier, activateOnAFramedBottomPanelOpensTheSliderAboveIt)
{
    const QRect panelArea(0, 760, 1280, 40);
    FramedBottomPanel panel(panelArea);
    startWithHost();
    ASSERT_EQ(host.callItem(QStringLiteral("Activate"), { 600, 780 }).type(), QDBusMessage::ReplyMessage);
    std::optional<QRect> menu;
    ASSERT_TRUE(waitFor([&] { return (menu = openMenu()).has_value(); })) << "the slider menu did not open";
    processEventsFor(200ms);
    menu = openMenu();
    ASSERT_TRUE(menu);
    saveArtifact(grabRoot(), QStringLiteral("sni-activate-framed-bottom-panel"));
    EXPECT_EQ(menu->bottom(), panelArea.top() - 1) << "menu " << menu->y() << " to " << menu->bottom();
}

TEST_F(StatusNotifier, exportedMenuListsTheCommandsAndQuitEndsTheProgram)
{
    startWithHost();
    const MenuNode root = host.menuLayout();
    ASSERT_EQ(root.id, 0);
    EXPECT_EQ(root.properties.value(QStringLiteral("children-display")).toString(), QStringLiteral("submenu"));
    QStringList labels;
    int quitId = -1;
    int showSliderId = -1;
    for (const MenuNode& child : root.children) {
        const QString label = stripMnemonic(child.properties.value(QStringLiteral("label")).toString());
        labels.append(label);
        EXPECT_TRUE(child.children.empty());
        EXPECT_NE(child.properties.value(QStringLiteral("enabled")), QVariant(false)) << label.toStdString();
        if (label == QStringLiteral("Quit Solvane"))
            quitId = child.id;
        if (label == QStringLiteral("Show Slider"))
            showSliderId = child.id;
    }
    EXPECT_EQ(labels, (QStringList { QStringLiteral("Show Slider"), QStringLiteral("Settings…"),
                                     QStringLiteral("About Solvane"), QStringLiteral("Quit Solvane") }));

    // "Show Slider" opens the slider menu, at the pointer.
    ASSERT_TRUE(movePointer({ 500, 300 }));
    ASSERT_NE(showSliderId, -1);
    host.menuEvent(showSliderId, QStringLiteral("clicked"));
    std::optional<QRect> menu;
    ASSERT_TRUE(waitFor([&] { return (menu = openMenu()).has_value(); })) << "Show Slider opened nothing";
    EXPECT_LE((menu->topLeft() - QPoint(500, 300)).manhattanLength(), 2);
    runXdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
    ASSERT_TRUE(waitFor([] { return !openMenu().has_value(); }));

    // Events that are no click change nothing.
    ASSERT_NE(quitId, -1);
    host.menuEvent(quitId, QStringLiteral("hovered"));
    processEventsFor(negativeWait);
    EXPECT_TRUE(program.running());

    const QDBusMessage reply = host.menuEvent(quitId, QStringLiteral("clicked"));
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << "the host's call went unanswered";
    const std::optional<int> status = program.exitWithin(defaultTimeout);
    ASSERT_TRUE(status) << "Quit through the exported menu did not end the program";
    EXPECT_EQ(*status, 0) << "-1 is a crash";
}

// One hot-key step from `level`: snapped to tenths in single precision, 0.1 added in double
// precision, narrowed, kept within 0 and 2.
float hotKeyStep(float level, int direction)
{
    const float snapped = std::round(level * 10.0f) / 10.0f;
    const auto next = static_cast<float>(static_cast<double>(snapped) + 0.1 * direction);
    return std::clamp(next, 0.0f, 2.0f);
}

struct ScrollCase {
    int delta;
    const char* orientation;
    int steps; // hot-key steps the level moves: + up, - down
};

TEST_F(StatusNotifier, verticalScrollStepsTheLevelOneHotKeyStepPerNotch)
{
    ASSERT_GE(deviceRaw(), 0) << "the fake backlight is not there: run under umockdev-run";
    startWithHost();
    ASSERT_TRUE(waitFor([] { return deviceRaw() == 255; })) << deviceRaw();
    const ScrollCase cases[] = {
        { -120, "vertical", -1 }, { -1, "vertical", -1 },   { -240, "vertical", -2 },
        { 120, "vertical", 1 },   { 120, "horizontal", 0 }, { -120, "Horizontal", 0 },
        { 60, "vertical", 0 },    { 60, "vertical", 1 },    { 1, "Vertical", 1 },
        { 360, "vertical", 3 },
    };
    float level = 2.0f;
    int raw = deviceRaw();
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delta << " " << c.orientation);
        ASSERT_EQ(host.callItem(QStringLiteral("Scroll"), { c.delta, QString::fromLatin1(c.orientation) }).type(),
                  QDBusMessage::ReplyMessage);
        if (c.steps == 0) {
            processEventsFor(negativeWait);
            EXPECT_EQ(storedLevel(), level);
            EXPECT_EQ(deviceRaw(), raw);
            continue;
        }
        float expected = level;
        for (int i = 0; i < std::abs(c.steps); ++i)
            expected = hotKeyStep(expected, c.steps > 0 ? 1 : -1);
        EXPECT_TRUE(waitFor([&] { return storedLevel() == expected; })) << storedLevel() << " not " << expected;
        // The panel follows in the same direction.
        EXPECT_TRUE(waitFor([&] { return c.steps > 0 ? deviceRaw() > raw : deviceRaw() < raw; }))
            << raw << " -> " << deviceRaw();
        level = expected;
        raw = deviceRaw();
    }
    EXPECT_EQ(level, 2.0f);
    EXPECT_EQ(raw, 255);
}

TEST_F(StatusNotifier, followsTheWatcherAndHandsOverToAndFromTheXEmbedTray)
{
    // No watcher: the XEmbed icon in trayer.
    program.startFresh();
    ASSERT_TRUE(waitFor([] { return xembedIconShown(); })) << "no XEmbed icon without a watcher";
    saveArtifact(grabRoot(QRect(1000, 0, 280, 40)), QStringLiteral("sni-xembed-icon"));
    processEventsFor(5s);

    // A watcher 5 s after the start, without a host yet: the item registers, the XEmbed icon stays.
    ASSERT_TRUE(host.startWatcher(false));
    EXPECT_TRUE(host.waitForRegistrations(1, registrationWithinMs)) << "the late watcher did not get the item";
    processEventsFor(negativeWait);
    EXPECT_TRUE(xembedIconShown()) << "the XEmbed icon went while no host shows the item";

    // The host registers: the XEmbed icon goes.
    host.setHostRegistered(true);
    EXPECT_TRUE(waitFor([] { return !xembedIconShown(); })) << "two icons: the XEmbed icon stayed";

    // The panel goes away and comes back, twice.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        host.stopWatcher();
        EXPECT_TRUE(waitFor([] { return xembedIconShown(); })) << "no icon after the watcher went";
        ASSERT_TRUE(host.startWatcher(true));
        EXPECT_TRUE(host.waitForRegistrations(1, registrationWithinMs)) << "the returning watcher did not get the item";
        EXPECT_TRUE(waitFor([] { return !xembedIconShown(); })) << "the XEmbed icon stayed beside the item";
        EXPECT_EQ(host.itemProperties().value(QStringLiteral("Id")).toString(), QStringLiteral("Solvane"));
    }
}

} // namespace

#include "test_status_notifier.moc"
