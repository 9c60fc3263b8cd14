// The program's tray item on a real StatusNotifier host: Debian's LXQt panel with only its
// status notifier plugin, at the top of the test desktop (run by with-desktop.sh --no-tray, so
// that no XEmbed tray is there to fall back to).
#include "ProgramDriver.h"
#include "DesktopSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

using namespace DesktopSupport;

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A panel 32 px high across the top with the status notifier plugin alone, in the light theme
// so that the dark glyph shows.
bool configurePanel(const QByteArray& position = "Top")
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/lxqt/");
    return writeFile(config + QStringLiteral("panel.conf"),
                     "[General]\n__userfile__=true\npanels=panel1\n\n"
                     "[panel1]\nplugins=statusnotifier\nposition=" + position + "\nalignment=-1\npanelSize=32\n"
                     "iconSize=22\nlineCount=1\nwidth=100\nwidthPercent=true\ndesktop=0\nhidable=false\n\n"
                     "[statusnotifier]\nalignment=Right\ntype=statusnotifier\n")
        && writeFile(config + QStringLiteral("lxqt.conf"), "[General]\ntheme=light\nicon_theme=hicolor\n");
}

QVariant watcherProperty(const char* name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QString::fromLatin1(name);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

std::vector<QRect> visibleWindows(const QString& windowClass)
{
    return ProgramDriver::visibleGeometries({ QStringLiteral("--class"), windowClass });
}

// The test's environment, without the accessibility bus GTK and Qt would look for.
QProcessEnvironment quietEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    return environment;
}


std::optional<QRect> panelWindow()
{
    for (const QRect& r : visibleWindows(QStringLiteral("lxqt-panel")))
        if ((r.width() >= 1000 && r.height() <= 64) || (r.height() >= 700 && r.width() <= 64))
            return r;
    return std::nullopt;
}

// The panel's popups: its visible windows other than the panel bar.
std::vector<QRect> panelPopups()
{
    std::vector<QRect> out;
    for (const QRect& r : visibleWindows(QStringLiteral("lxqt-panel")))
        if (r.width() < 1000)
            out.push_back(r);
    return out;
}

std::optional<QRect> sliderMenu()
{
    for (const QRect& r : visibleWindows(QStringLiteral("Solvane")))
        if (r.width() > 200 && r.height() < 200)
            return r;
    return std::nullopt;
}

// Our glyph on the light panel: the bounding box of its dark pixels.
std::optional<QRect> iconOnPanel(const QRect& panel)
{
    const QImage strip = grabRoot(panel);
    if (strip.isNull())
        return std::nullopt;
    QRect box;
    for (int y = 0; y < strip.height(); ++y)
        for (int x = 0; x < strip.width(); ++x) {
            const QRgb p = strip.pixel(x, y);
            if (qRed(p) < 80 && qGreen(p) < 80 && qBlue(p) < 80)
                box |= QRect(panel.x() + x, panel.y() + y, 1, 1);
        }
    if (box.isEmpty())
        return std::nullopt;
    return box;
}

bool clickAt(QPoint at, int button)
{
    return runXdotool({ QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                        QStringLiteral("click"), QString::number(button) })
               .exitCode
        == 0;
}

TEST(LxqtPanel, showsTheIconOpensTheSliderBelowItAndItsMenuOnTheRightButton)
{
    ASSERT_TRUE(configurePanel());
    ProgramDriver::Program panel;
    ASSERT_TRUE(panel.start(QStringLiteral("lxqt-panel"), {}, quietEnvironment())) << "lxqt-panel is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(waitFor([] { return watcherProperty("IsStatusNotifierHostRegistered").toBool(); }))
        << "the panel's status notifier plugin did not register a host";
    std::optional<QRect> bar;
    ASSERT_TRUE(waitFor([&] { return (bar = panelWindow()).has_value(); })) << "the panel did not show";

    ProgramDriver::Program solvane;
    ASSERT_TRUE(solvane.start(QStringLiteral(SOLVANE_BINARY), {}, quietEnvironment()));
    ASSERT_TRUE(waitFor([] { return !watcherProperty("RegisteredStatusNotifierItems").toStringList().isEmpty(); }))
        << "the item did not register with the panel's watcher";

    std::optional<QRect> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = iconOnPanel(*bar)).has_value(); }))
        << "no icon drawn on the panel; see " << saveArtifact(grabRoot(), QStringLiteral("lxqt-no-icon")).toStdString();
    processEventsFor(300ms);
    icon = iconOnPanel(*bar);
    ASSERT_TRUE(icon);
    saveArtifact(grabRoot(QRect(bar->right() - 300, bar->top(), 301, bar->height())), QStringLiteral("lxqt-panel-icon"));
    // A glyph the panel drew at its icon size, not a dot or a blurry speck.
    EXPECT_GE(icon->width(), 12);
    EXPECT_LE(icon->width(), 24);
    EXPECT_TRUE(bar->contains(*icon));

    // Left click: the slider menu, just below the panel, at the icon.
    ASSERT_TRUE(clickAt(icon->center(), 1));
    std::optional<QRect> menu;
    ASSERT_TRUE(waitFor([&] { return (menu = sliderMenu()).has_value(); })) << "a left click opened no slider";
    processEventsFor(300ms);
    saveArtifact(grabRoot(QRect(700, 0, 580, 200)), QStringLiteral("lxqt-left-click"));
    EXPECT_EQ(menu->top(), bar->bottom() + 1) << "not right below the panel";
    EXPECT_LE(menu->left(), icon->center().x());
    EXPECT_GE(menu->right(), icon->left());
    // A second click on the icon closes it again.
    ASSERT_TRUE(clickAt(icon->center(), 1));
    EXPECT_TRUE(waitFor([] { return !sliderMenu().has_value(); })) << "a second click left the slider open";
    processEventsFor(negativeWait);
    EXPECT_FALSE(sliderMenu().has_value()) << "the second click opened the slider again";

    // Right click: the panel shows our exported menu, four entries, and no slider.
    ASSERT_TRUE(clickAt(icon->center(), 3));
    std::vector<QRect> popups;
    ASSERT_TRUE(waitFor([&] { return !(popups = panelPopups()).empty(); })) << "a right click showed no menu";
    processEventsFor(300ms);
    popups = panelPopups();
    ASSERT_EQ(popups.size(), 1u);
    saveArtifact(grabRoot(QRect(700, 0, 580, 200)), QStringLiteral("lxqt-right-click"));
    EXPECT_FALSE(sliderMenu().has_value());
    const QRect popup = popups.front();
    EXPECT_GE(popup.top(), bar->bottom());

    // Its last entry is "Quit Solvane": clicking it ends the program with status 0.
    ASSERT_TRUE(clickAt(QPoint(popup.center().x(), popup.bottom() - popup.height() / 8), 1));
    const std::optional<int> status = solvane.exitWithin(defaultTimeout);
    ASSERT_TRUE(status) << "the last entry of the panel's menu did not quit";
    EXPECT_EQ(*status, 0) << "-1 is a crash";
}

struct EdgeCase {
    const char* name;
    const char* position;
};

const EdgeCase edgeCases[] = { { "bottom", "Bottom" }, { "left", "Left" }, { "right", "Right" } };

struct PanelEdges : testing::TestWithParam<EdgeCase> {};

// The slider opens just outside the panel, on whichever edge of the screen the panel stands,
// and never over it.
TEST_P(PanelEdges, theSliderOpensJustOutsideThePanel)
{
    ASSERT_TRUE(configurePanel(GetParam().position));
    ProgramDriver::Program panel;
    ASSERT_TRUE(panel.start(QStringLiteral("lxqt-panel"), {}, quietEnvironment()));
    ASSERT_TRUE(waitFor([] { return watcherProperty("IsStatusNotifierHostRegistered").toBool(); }));
    std::optional<QRect> bar;
    ASSERT_TRUE(waitFor([&] { return (bar = panelWindow()).has_value(); })) << "the panel did not show";
    ProgramDriver::Program solvane;
    ASSERT_TRUE(solvane.start(QStringLiteral(SOLVANE_BINARY), {}, quietEnvironment()));
    std::optional<QRect> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = iconOnPanel(*bar)).has_value(); })) << "no icon on the panel";
    processEventsFor(300ms);
    icon = iconOnPanel(*bar);
    ASSERT_TRUE(icon);

    ASSERT_TRUE(clickAt(icon->center(), 1));
    std::optional<QRect> menu;
    ASSERT_TRUE(waitFor([&] { return (menu = sliderMenu()).has_value(); })) << "a left click opened no slider";
    processEventsFor(300ms);
    menu = sliderMenu();
    ASSERT_TRUE(menu);
    saveArtifact(grabRoot(), QStringLiteral("lxqt-slider-%1").arg(QString::fromLatin1(GetParam().name)));
    EXPECT_FALSE(menu->intersects(*bar)) << "over the panel: menu " << menu->x() << "," << menu->y() << " "
                                         << menu->width() << "x" << menu->height();
    // Beside the panel's inner edge, within a pixel.
    const int gap = std::min({ std::abs(menu->bottom() + 1 - bar->top()), std::abs(menu->left() - bar->right() - 1),
                               std::abs(menu->right() + 1 - bar->left()) });
    EXPECT_LE(gap, 1) << "not next to the panel";
}

INSTANTIATE_TEST_SUITE_P(LxqtPanel, PanelEdges, testing::ValuesIn(edgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& edge) { return edge.param.name; });

} // namespace
