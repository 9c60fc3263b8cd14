/*
 * Gives each monitor its own brightness slider and range, and remembers both between runs. The
 * constructor and every change notice lead to reload, which lists the displays into m_rows, hands
 * stored ranges to the display services and then builds the menu part and the range boxes from
 * those rows. User input finds its row again by display id and ends in moved or rangeChanged,
 * which write to the display and to the preferences. A level applied through the controller runs
 * the other way: followLevel drops the separate levels and darkening and only resets the sliders.
 */
#include "DisplaySliders.h"

#include "KeyRespondingSlider.h"
#include "PreferencesStore.h"
#include "ScreenList.h"
#include "SolvaneAppDelegate.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace {
// Each is the first half of a preferences path, completed by entry(). followLevel also uses the
// bare level group, to drop the levels of all displays in one step.
const QString levelGroup = QStringLiteral("displayLevel");
const QString lowestGroup = QStringLiteral("displayLowest");
const QString highestGroup = QStringLiteral("displayHighest");

// Rows of these heights: the whole-program tests find the sliders by them.
constexpr int titleHeight = 22;
constexpr int nameHeight = 20;
constexpr int labelIndent = 12;

// The key must come from keyFor, which leaves no slash in it, so that the path has exactly two
// parts.
QString entry(const QString& group, const QString& key)
{
    return group + QLatin1Char('/') + key;
}
} // namespace

// The references are kept, not copied. The window of the controller must already exist: the reload
// at the end can restore a kept level, and that reaches the window's darkening.
DisplaySliders::DisplaySliders(SolvaneAppDelegate& controller, DisplayServices& displays,
                               PreferencesStore& preferences, const ScreenList& screens, QMenu& menu, QAction* before,
                               QGroupBox& ranges)
    : m_controller(controller)
    , m_displays(displays)
    , m_panel(displays)
    , m_preferences(preferences)
    , m_screens(screens)
    , m_menu(menu)
    , m_before(before)
    , m_ranges(ranges)
{
    m_rangesForm = new QFormLayout(&m_ranges);
    m_ranges.setVisible(false);
    connect(&m_controller, &SolvaneAppDelegate::levelApplied, this, &DisplaySliders::followLevel);
    // The notice comes on the services' thread; the rebuild belongs on this one. The pointer is
    // made here and only copied there, and looked at on this thread.
    QPointer<DisplaySliders> self(this);
    m_displays.setDisplaysChanged([self] {
        // Queued to the application object rather than to this one, which may be gone by the time
        // the call is delivered. The pointer is then tested on the thread that also destroys this
        // object, so it cannot die between the test and the reload.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->reload();
            },
            Qt::QueuedConnection);
    });
    reload();
}

DisplaySliders::~DisplaySliders()
{
    // No new notice can queue a reload after this; one that is already queued finds its pointer
    // null and does nothing.
    m_displays.setDisplaysChanged({});
    // The item's parent is the menu, which lives on, so it has to be deleted here. Its sliders go
    // with it.
    delete m_item;
}

// The underscore is escaped too, which keeps two identities from ever sharing a key. For example
// "AB-1_x" becomes "AB_2D1_5Fx".
QString DisplaySliders::keyFor(const std::string& identity)
{
    QString key;
    for (const char c : identity) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
            key += QLatin1Char(c);
        else
            key += QStringLiteral("_%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    }
    return key;
}

void DisplaySliders::reload()
{
    const std::vector<PanelBrightness::Answering> answering = m_panel.answeringDisplays();
    std::vector<Row> rows;
    std::vector<DisplayServices::Description> descriptions;
    for (const PanelBrightness::Answering& display : answering) {
        DisplayServices::Description description;
        // A failed call may have filled in some fields. Starting from an empty description, the
        // display is shown as the built-in one and keeps nothing.
        if (!m_displays.describeDisplay(display.id, &description))
            description = {};
        Row row;
        row.id = display.id;
        row.first = rows.empty();
        row.name = description.model.empty()
            ? (description.identity.empty() ? tr("Built-in display") : tr("Monitor"))
            : QString::fromStdString(description.model);
        if (!description.identity.empty())
            row.key = keyFor(description.identity);
        row.screen = m_screens.screenShowing(description.connector, description.edid);
        rows.push_back(row);
        descriptions.push_back(description);
    }
    // Two of one model are told apart by where they are plugged in.
    QStringList models;
    // The names are copied before any is changed. Two rows called "X" on DP-1 and DP-2 both count
    // as double and become "X (DP-1)" and "X (DP-2)"; counting in the rows themselves, the second
    // would look unique once the first was renamed.
    for (const Row& row : rows)
        models.push_back(row.name);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (models.count(rows[i].name) > 1 && !descriptions[i].connector.empty())
            rows[i].name += QStringLiteral(" (%1)").arg(QString::fromStdString(descriptions[i].connector));
    std::vector<std::uint16_t> maxima;
    // Without a key a range could not be stored, so such a display counts as having none, whatever
    // maximum it reports.
    for (std::size_t i = 0; i < rows.size(); ++i)
        maxima.push_back(rows[i].key.isEmpty() ? 0 : descriptions[i].maximum);
    // A detection that found what was there: nothing is rebuilt under the user's hand.
    const auto same = [](const Row& a, const Row& b) { return a.id == b.id && a.name == b.name && a.key == b.key; };
    // m_built lets the first run through even when no display answers and both lists are empty.
    // The comparison also fails when the lists differ in length.
    if (m_built && maxima == m_maxima && std::equal(rows.begin(), rows.end(), m_rows.begin(), m_rows.end(), same))
        return;
    m_built = true;
    m_maxima = maxima;
    // Has to be worked out before m_rows is replaced, since it compares with the previous list. On
    // the first run that list is empty, so any first display is new.
    const bool firstIsNew = !rows.empty()
        && std::none_of(m_rows.begin(), m_rows.end(), [&](const Row& r) { return r.id == rows.front().id; });
    m_rows = std::move(rows);

    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const Row& row = m_rows[i];
        const std::uint16_t maximum = maxima[i];
        if (maximum == 0)
            continue;
        const QVariant low = m_preferences.objectForKey(entry(lowestGroup, row.key));
        const QVariant high = m_preferences.objectForKey(entry(highestGroup, row.key));
        // A display with nothing stored is left with the range it has. The ranges are sent before
        // the menu part is built, because building it reads and writes brightness.
        if (low.isValid() || high.isValid()) {
            // Stored numbers may not fit this monitor. With a maximum of 100, a stored 120 and 150
            // become 100 and 100; a missing highest becomes the maximum and a missing lowest 0.
            // Both then fit the 16-bit casts.
            const int highest = std::clamp(high.isValid() ? high.toInt() : maximum, 0, int(maximum));
            const int lowest = std::clamp(low.toInt(), 0, highest);
            (void)m_displays.setBrightnessRange(row.id, static_cast<std::uint16_t>(lowest),
                                                static_cast<std::uint16_t>(highest));
        }
    }
    buildMenuPart(firstIsNew);
    buildRanges(maxima);
}

void DisplaySliders::buildMenuPart(bool firstIsNew)
{
    // Deleting the item takes its widget and all old sliders with it. With fewer than two displays
    // nothing replaces them, and the main slider alone is left.
    delete m_item;
    m_item = nullptr;
    if (m_rows.size() < 2)
        return;
    // The watcher takes a display that has just come first (the monitors found after the start)
    // for an outside change and would move every display to its reading: where displays get
    // back levels of their own, that reading is no level to follow.
    const bool anyKept = std::any_of(m_rows.begin(), m_rows.end(), [this](const Row& r) {
        return !r.key.isEmpty() && m_preferences.objectForKey(entry(levelGroup, r.key)).isValid();
    });
    if (firstIsNew && anyKept)
        m_controller.skipNextDaemonCheck.store(true);
    const KeyRespondingSlider* main = m_controller.bSlider;
    const float mainLevel = main ? main->floatValue() : 0.0f;
    auto* part = new QWidget;
    part->setObjectName(QStringLiteral("displaysPart"));
    // Rows of fixed heights under the main slider's edges, so that each slider lines up with it.
    auto* layout = new QVBoxLayout(part);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* title = new QLabel(tr("Displays"), part);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setIndent(labelIndent);
    title->setFixedHeight(titleHeight);
    layout->addWidget(title);
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        auto* name = new QLabel(row.name, part);
        name->setIndent(labelIndent);
        name->setFixedHeight(nameHeight);
        name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        layout->addWidget(name);
        auto* slider = new KeyRespondingSlider(part);
        slider->setObjectName(QStringLiteral("displaySlider%1").arg(i));
        slider->setAccessibleName(tr("Brightness of %1").arg(row.name));
        // Comes before any value is set, as the slider clamps values to its range.
        slider->setRange(0.0f, 2.0f);
        name->setBuddy(slider);
        layout->addWidget(slider);
        row.slider = slider;

        bool kept = false;
        const float level = row.key.isEmpty() ? 0.0f : m_preferences.floatForKey(entry(levelGroup, row.key), &kept);
        if (kept) {
            // Setting a value from code emits no action, so moved is called by hand. It gets the
            // value read back from the slider, already clamped: a stored 3.5 is applied as 2.0.
            // Nothing is saved, since the level came from the preferences.
            slider->setFloatValue(level);
            // It gets back the level of its own slider.
            moved(row, slider->floatValue(), false);
        } else {
            // What the display holds: the main level where it holds that level's brightness.
            float reading = 0.0f;
            (void)m_displays.readBrightness(row.id, &reading);
            const bool holdsMain = reading == SolvaneAppDelegate::panelBrightnessForLevel(mainLevel);
            // Any other reading is placed in the upper half of the scale: 0.4 shows as 1.4. A
            // reading of 0 shows as 0.0, not 1.0.
            slider->setFloatValue(holdsMain ? mainLevel : (reading == 0.0f ? 0.0f : reading + 1.0f));
        }
        // The id is captured, not the row, because reload replaces m_rows and a reference into it
        // would dangle.
        const DisplayServices::DisplayId id = row.id;
        connect(slider, &KeyRespondingSlider::action, this, [this, id](KeyRespondingSlider* sender) {
            for (const Row& r : m_rows)
                if (r.id == id)
                    moved(r, sender->floatValue(), true);
        });
    }
    m_item = new QWidgetAction(&m_menu);
    m_item->setObjectName(QStringLiteral("displaysItem"));
    m_item->setDefaultWidget(part);
    m_menu.insertAction(m_before, m_item);
}

void DisplaySliders::buildRanges(const std::vector<std::uint16_t>& maxima)
{
    // Removing a form row also deletes its label and spin boxes, so the rows' pointers to them
    // become null.
    while (m_rangesForm->rowCount() > 0)
        m_rangesForm->removeRow(0);
    bool any = false;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        const int maximum = maxima[i];
        if (maximum == 0)
            continue;
        any = true;
        auto* field = new QWidget(&m_ranges);
        auto* line = new QHBoxLayout(field);
        line->setContentsMargins(0, 0, 0, 0);
        auto* lowest = new QSpinBox(field);
        auto* highest = new QSpinBox(field);
        lowest->setObjectName(QStringLiteral("displayLowest%1").arg(i));
        highest->setObjectName(QStringLiteral("displayHighest%1").arg(i));
        lowest->setAccessibleName(tr("Lowest brightness of %1").arg(row.name));
        highest->setAccessibleName(tr("Highest brightness of %1").arg(row.name));
        const QVariant low = m_preferences.objectForKey(entry(lowestGroup, row.key));
        const QVariant high = m_preferences.objectForKey(entry(highestGroup, row.key));
        // The same clamping as in reload, so the boxes show the range that was sent to the
        // display.
        const int highValue = std::clamp(high.isValid() ? high.toInt() : maximum, 0, maximum);
        const int lowValue = std::clamp(low.toInt(), 0, highValue);
        // Each box is bounded by the other's value: with 20 and 80 of 100, the lowest may go from
        // 0 to 80 and the highest from 20 to 100. The values are set before the signals are
        // connected, so filling the boxes does not store a range the user never chose.
        lowest->setRange(0, highValue);
        lowest->setValue(lowValue);
        highest->setRange(lowValue, maximum);
        highest->setValue(highValue);
        line->addWidget(new QLabel(tr("1.0 gives"), field));
        line->addWidget(lowest);
        line->addWidget(new QLabel(tr("2.0 gives"), field));
        line->addWidget(highest);
        line->addWidget(new QLabel(tr("of %1").arg(maximum), field));
        line->addStretch();
        row.lowest = lowest;
        row.highest = highest;
        const DisplayServices::DisplayId id = row.id;
        const auto changed = [this, id] {
            for (const Row& r : m_rows)
                if (r.id == id)
                    rangeChanged(r);
        };
        connect(lowest, &QSpinBox::valueChanged, this, changed);
        connect(highest, &QSpinBox::valueChanged, this, changed);
        m_rangesForm->addRow(row.name + QLatin1Char(':'), field);
    }
    m_ranges.setVisible(any);
}

// Applies a level to one display: backlight first, then its screen's darkening. `keep` is true for
// a user's move and false when a stored level is being restored.
void DisplaySliders::moved(const Row& row, float level, bool keep)
{
    const float value = SolvaneAppDelegate::panelBrightnessForLevel(level);
    if (row.first) {
        // The watcher follows this display: our own change is no outside one.
        float reading = 0.0f;
        // The flag is raised only when the write will change the reading, and before the write, so
        // the watcher cannot see the new brightness first.
        if (m_displays.readBrightness(row.id, &reading) && reading != value)
            m_controller.skipNextDaemonCheck.store(true);
    }
    (void)m_displays.writeBrightness(row.id, value);
    darkenScreen(row, level);
    if (keep && !row.key.isEmpty()) {
        m_preferences.setFloat(entry(levelGroup, row.key), level);
        (void)m_preferences.synchronize();
    }
}

void DisplaySliders::darkenScreen(const Row& row, float level)
{
    Darkening& darkening = m_controller.window->darkening();
    // In either case the display's level acts through its backlight alone.
    if (row.screen.isEmpty() || !darkening.darkensScreensApart())
        return;
    // The dark range leaves the darkening as it was, as the main slider's does.
    const std::optional<float> opacity = SolvaneAppDelegate::overlayOpacityForLevel(level);
    if (!opacity)
        return;
    // An opacity of 0 is recorded as well: it keeps this screen clear while the main level darkens
    // the others.
    m_screenOpacities.insert(row.screen, *opacity);
    darkening.setScreenOpacity(row.screen, *opacity);
    // Above 1.0 the main slider takes the darkening off screen; a screen darkened apart needs it.
    const bool wanted = std::any_of(m_screenOpacities.cbegin(), m_screenOpacities.cend(), [](float o) { return o > 0.0f; });
    const KeyRespondingSlider* main = m_controller.bSlider;
    // The overlay window is shared by all screens, so it is taken away only when neither side
    // needs it. If the last screen darkened apart returns to 0, the window goes with the main
    // slider at 1.5 but stays with it at 0.8.
    const bool mainDarkens = main && main->floatValue() <= 1.0f;
    if (wanted && !m_controller.window->isOverlayVisible())
        m_controller.window->makeKeyAndOrderFront();
    else if (!wanted && !mainDarkens && m_controller.window->isOverlayVisible())
        m_controller.window->orderOut();
}

void DisplaySliders::followLevel(float level)
{
    // Every screen shows the main level's darkening again.
    Darkening& darkening = m_controller.window->darkening();
    // An empty optional gives the screen back to the main darkening, which an opacity of 0 would
    // not do.
    for (auto it = m_screenOpacities.cbegin(); it != m_screenOpacities.cend(); ++it)
        darkening.setScreenOpacity(it.key(), std::nullopt);
    // Cleared only after the loop, which needs the names of the screens to release.
    m_screenOpacities.clear();
    for (const Row& row : m_rows)
        if (row.slider)
            row.slider->setFloatValue(level);
    // Every display holds the main level now; none keeps one of its own.
    if (m_preferences.objectForKey(levelGroup).isValid()) {
        // Removes the whole group, so a monitor that is unplugged now also loses its own level.
        // The check before it spares a write to the preferences on each applied level when there
        // is nothing to remove.
        m_preferences.removeObject(levelGroup);
        (void)m_preferences.synchronize();
    }
}

// Runs on a change of either box and reads both. The values already respect each other's bounds,
// so moving the bounds changes no value and does not call this again. With 20 and 80, lowering the
// highest to 50 leaves the lowest at 20 and limits it to 50.
void DisplaySliders::rangeChanged(const Row& row)
{
    if (!row.lowest || !row.highest)
        return;
    const int lowest = row.lowest->value();
    const int highest = row.highest->value();
    // Each bounds the other, so that the lowest never passes the highest.
    row.lowest->setMaximum(highest);
    row.highest->setMinimum(lowest);
    // Both ends are stored even if only one was touched, so reload later finds a complete pair.
    m_preferences.setObject(entry(lowestGroup, row.key), lowest);
    m_preferences.setObject(entry(highestGroup, row.key), highest);
    (void)m_preferences.synchronize();
    (void)m_displays.setBrightnessRange(row.id, static_cast<std::uint16_t>(lowest),
                                        static_cast<std::uint16_t>(highest));
}
