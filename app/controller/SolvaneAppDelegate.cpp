#include "SolvaneAppDelegate.h"

#include "ImageResources.h"
#include "KeyRespondingSlider.h"
#include "LevelText.h"
#include "LaunchAtLogin.h"
#include "PlatformServices.h"
#include "StatusBar.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>

namespace {
const QString lastBrightnessKey = QStringLiteral("lastBrightness");
const QString restoreBrightnessKey = QStringLiteral("restoreBrightness");
const QString upShortcutKey = QStringLiteral("upShortcut");
const QString downShortcutKey = QStringLiteral("downShortcut");
const QString showLevelOnScreenKey = QStringLiteral("showLevelOnScreen");
const QString upHotKeyIdentifier = QStringLiteral("SVUpHotKey");
const QString downHotKeyIdentifier = QStringLiteral("SVDownHotKey");

// The levels' bounds and the constants of the mapping, in the precision in which they act.
constexpr double darkRangeBound = 0.01;
constexpr float overlayRangeTop = 1.0f;
constexpr float overlayPanelBrightness = 0.0625f;
constexpr float opacityPerDarkness = 0.9f;
constexpr float registeredLevel = 2.0f;

constexpr float shortestPollInterval = 0.1f;
constexpr float longestPollInterval = 1.0f;
// While the displays announce their changes, the poll only looks for one they did not announce.
constexpr float announcedPollInterval = 10.0f;
// How long an announcement may trail the change it announces (the reader thread's turn).
constexpr float announcementDelay = 0.1f;

Clock::TimePoint after(Clock& clock, float seconds)
{
    return clock.now()
        + std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(static_cast<double>(seconds)));
}

constexpr std::chrono::milliseconds menuFocusDelay { 100 };
// How often a combination another program holds is tried again: a grab is one small request.
constexpr std::chrono::seconds hotKeyRetryInterval { 2 };

constexpr float tenthsScale = 10.0f;
constexpr double hotKeyStepSize = 0.1;
constexpr float highestLevel = 2.0f;
constexpr float lowestLevel = 0.0f;

// The overlay's frame: the bounding rectangle of all screens present now.
QRectF overlayFrame(const ScreenList& screens)
{
    QRectF frame = screens.mainScreenFrame().value_or(QRectF());
    for (const QRectF& screen : screens.screenFrames())
        frame = unionRect(frame, screen);
    return frame;
}

// Linux allows 15 characters and the terminating zero.
constexpr char watcherThreadName[] = "brightness-poll";
static_assert(sizeof watcherThreadName <= 16);
} // namespace

SolvaneAppDelegate::SolvaneAppDelegate(PlatformServices& services)
    : m_services(services)
    , m_panel(*services.displays)
    , m_notices(std::make_unique<ProblemNotices>(*services.notices, *services.preferences))
{
    if (services.frontEnd)
        m_notices->setFrontEnd(*services.frontEnd);
    // The hot keys move between the desktop's front end and the session's registry; a reload
    // shows on the recorders what the new holder grants.
    if (services.frontEnd)
        connect(services.frontEnd.get(), &DesktopFrontEnd::stateChanged, this, &SolvaneAppDelegate::reloadShortcuts);
    // Queued, so it is served by whatever event loop the main thread runs: also the nested ones
    // of an open menu or a modal dialog.
    connect(this, &SolvaneAppDelegate::handOverPosted, this, &SolvaneAppDelegate::takeHandOver,
            Qt::QueuedConnection);
    m_hotKeyRetry.setInterval(hotKeyRetryInterval);
    connect(&m_hotKeyRetry, &QTimer::timeout, this, &SolvaneAppDelegate::retryRefusedHotKeys);
}

// The members go in reverse order of declaration: hot keys, overlay, recorders, settings
// window, slider, menu, status item. Nothing is unregistered or closed beyond that.
SolvaneAppDelegate::~SolvaneAppDelegate() = default;

void SolvaneAppDelegate::initialize(PreferencesStore& preferences)
{
    preferences.registerDefaults({
        { lastBrightnessKey, 2 },
        { restoreBrightnessKey, true },
        { showLevelOnScreenKey, true },
    });
}

void SolvaneAppDelegate::awakeFromNib()
{
    // 1. Status item.
    statusItem = m_services.statusBar->statusItemWithLength(StatusBar::squareLength);
    statusItem->setHighlightMode(true);
    // The wheel over the icon moves the level as the hot keys do, one step per notch.
    connect(statusItem.get(), &StatusItem::scrolled, this, [this](int notches) {
        for (; notches > 0; --notches)
            hotKeyUp(nullptr);
        for (; notches < 0; ++notches)
            hotKeyDown(nullptr);
    });
    // The icon's tooltip follows every applied level.
    connect(this, &SolvaneAppDelegate::levelApplied, statusItem.get(), [item = statusItem.get()](float level) {
        // Shown as "Solvane — 45%" where the tray joins the two.
        item->setToolTip(QStringLiteral("Solvane"), levelPercentText(level));
    });

    // 2. Icon.
    statusItem->setImage(imageNamed(QStringLiteral("org.solvane.Solvane-symbolic")), QSize(16, 16));

    // 3. Menu.
    statusItem->setMenu(statusBarMenu.get());

    // 4. Watcher: its hand-overs wait for the main thread, so none runs before start-up is done.
    m_changesAnnounced = m_services.displays->announceChanges([this] { m_announcement.post(); });
    std::thread([this] {
        (void)pthread_setname_np(pthread_self(), watcherThreadName);
        brightnessDaemon();
    }).detach();

    // 5. Overlay frame: the bounding rectangle of all screens present now, and again whenever
    // they change, so that a monitor plugged in later is dimmed as the others are.
    const QRectF frame = overlayFrame(*m_services.screens);
    m_services.screens->onScreensChanged([this] { window->setFrame(overlayFrame(*m_services.screens)); });

    // 6. to 9. Overlay, ordered front while still clear.
    window = OverlayWindow::windowWithFrame(*m_services.darkening, frame);
    window->makeContentViewFirstResponder();
    m_services.application->hide();
    window->makeKeyAndOrderFront();

    // 10. First level.
    KeyRespondingSlider* slider = bSlider;
    if (m_services.preferences->boolForKey(restoreBrightnessKey)) {
        bool ok = false;
        float stored = m_services.preferences->floatForKey(lastBrightnessKey, &ok);
        // A damaged value must not decide the brightness: fall back to the registered level.
        if (!ok)
            stored = registeredLevel;
        if (slider)
            slider->setFloatValue(stored);
    } else {
        const float first = getBrightness();
        if (slider)
            slider->setFloatValue(first == 0.0f ? 0.0f : getBrightness() + 1.0f);
    }

    // 11. Apply.
    if (slider)
        sliderChanged(slider);
    // Every later level, whatever its source, shows on screen while the menu is closed.
    connect(this, &SolvaneAppDelegate::levelApplied, this, &SolvaneAppDelegate::showLevelOnScreen);

    // 12. Shortcuts.
    if (upShortcutCtrl)
        upShortcutCtrl->setObjectValue(m_services.preferences->objectForKey(upShortcutKey));
    if (downShortcutCtrl)
        downShortcutCtrl->setObjectValue(m_services.preferences->objectForKey(downShortcutKey));
    reloadShortcuts();

    // 13. Whether the user can reach the program through a tray at all.
    m_notices->checkTrayLater();
}

void SolvaneAppDelegate::sliderChanged(KeyRespondingSlider* sender)
{
    if (!sender)
        return;
    const float v = sender->floatValue();

    m_services.preferences->setFloat(lastBrightnessKey, v);
    (void)m_services.preferences->synchronize();

    const double d = static_cast<double>(v);
    if (darkRangeBound >= d) {
        if (!m_applyingNoAnswer)
            setBrightness(0.0f);
    } else if (d > darkRangeBound && overlayRangeTop >= v) {
        const float previous = lastValue;
        // Announce our own backlight change before making it: the watcher may read at any moment.
        if (previous == 0.0f || previous > 1.0f)
            skipNextDaemonCheck.store(true);
        setBrightness(overlayPanelBrightness);
        setWindowOpacity(1.0f - v);
        if (!window->isOverlayVisible())
            window->makeKeyAndOrderFront();
        if (m_windowOpacity > 0.0f)
            m_notices->darkeningWanted(*window);
    } else {
        setBrightness(-1.0f + v);
        setWindowOpacity(0.0f);
        window->orderOut();
    }

    lastValue = v;
    emit levelApplied(v);
}

float SolvaneAppDelegate::panelBrightnessForLevel(float level)
{
    const double d = static_cast<double>(level);
    if (darkRangeBound >= d)
        return 0.0f;
    if (overlayRangeTop >= level)
        return overlayPanelBrightness;
    return -1.0f + level;
}

void SolvaneAppDelegate::showLevelOnScreen(float level)
{
    if (m_echoOfOwnLevel || (statusBarMenu && statusBarMenu->isVisible())
        || !m_services.preferences->boolForKey(showLevelOnScreenKey))
        return;
    m_services.onScreenDisplay->showLevel(level, levelPercent(level));
}

std::optional<float> SolvaneAppDelegate::overlayOpacityForLevel(float level)
{
    const double d = static_cast<double>(level);
    if (darkRangeBound >= d)
        return std::nullopt;
    if (overlayRangeTop >= level)
        return opacityPerDarkness * (1.0f - level);
    return 0.0f;
}

void SolvaneAppDelegate::setWindowOpacity(float darkness)
{
    const float opacity = opacityPerDarkness * darkness;
    if (opacity == m_windowOpacity)
        return;
    m_windowOpacity = opacity;
    window->setLayerOpacity(m_windowOpacity);
}

float SolvaneAppDelegate::getBrightness() const
{
    return m_panel.getBrightness();
}

void SolvaneAppDelegate::setBrightness(float value) const
{
    const PanelBrightness::WriteOutcome outcome = m_panel.setBrightness(value);
    m_notices->backlightWritten(outcome);
}

void SolvaneAppDelegate::takeHandOver()
{
    float level = 0.0f;
    float reading = 0.0f;
    bool answered = true;
    {
        std::lock_guard lock(m_handOverMutex);
        if (!m_handOverPending)
            return;
        level = m_handOverLevel;
        reading = m_handOverReading;
        answered = m_handOverAnswered;
    }
    // A level applied on the main thread since the watcher's reading (the user's slider, a key,
    // a script) has written the panel anew: adopting the older reading now would undo that
    // change. The panel still holding the reading, bit for bit, tells that nothing came between;
    // otherwise the watcher's next poll sees the panel as it is now.
    const float now = getBrightness();
    const bool stillHeld = std::bit_cast<std::uint32_t>(now) == std::bit_cast<std::uint32_t>(reading);
    if (KeyRespondingSlider* slider = bSlider; slider && stillHeld) {
        // The kernel announces the program's own backlight writes as it does anyone's.
        m_echoOfOwnLevel = std::bit_cast<std::uint32_t>(level) == std::bit_cast<std::uint32_t>(lastValue);
        m_applyingNoAnswer = !answered;
        slider->setFloatValue(level);
        sliderChanged(slider);
        m_echoOfOwnLevel = false;
        m_applyingNoAnswer = false;
    }
    {
        std::lock_guard lock(m_handOverMutex);
        m_handOverPending = false;
    }
    m_handOverDone.notify_all();
}

void SolvaneAppDelegate::brightnessDaemon()
{
    Clock& clock = *m_services.clock;
    float previous = getBrightness();
    float interval = shortestPollInterval;
    // Announcements have come, and none has been missing yet: the poll slows down. Until the
    // first comes, and for good once a change came unannounced, the poll finds the changes.
    bool announcementsArrive = false;
    bool announcementsMissChanges = !m_changesAnnounced;
    for (;;) {
        const bool slow = announcementsArrive && !announcementsMissChanges;
        const Clock::TimePoint deadline = after(clock, slow ? announcedPollInterval : interval);
        bool announced = false;
        if (m_changesAnnounced)
            announced = clock.sleepUntil(deadline, m_announcement);
        else
            clock.sleepUntil(deadline);
        announcementsArrive = announcementsArrive || announced;
        const std::optional<float> answer = m_panel.firstAnswer();
        const float current = answer.value_or(0.0f);
        // Exact comparison: the display reports back the value written, so any difference is a
        // real change, and a NaN on either side counts as one.
        if (current == previous) {
            interval = std::min(longestPollInterval, interval + interval);
            continue;
        }
        if (slow && !announced) {
            // What comes may as well announce a change made after this reading, which the next
            // sleep would otherwise leave for 10 s: handed on, it ends that sleep at once.
            if (clock.sleepUntil(after(clock, announcementDelay), m_announcement))
                m_announcement.post();
            else
                announcementsMissChanges = true;
        }
        if (!skipNextDaemonCheck.exchange(false)) {
            const float level = current == 0.0f ? 0.0f : current + 1.0f;
            std::unique_lock lock(m_handOverMutex);
            m_handOverLevel = level;
            m_handOverReading = current;
            m_handOverAnswered = answer.has_value();
            m_handOverPending = true;
            lock.unlock();
            emit handOverPosted();
            lock.lock();
            // The main thread never waits for this thread, so this wait always ends, unless the
            // process is ending, and then it does not matter.
            m_handOverDone.wait(lock, [this] { return !m_handOverPending; });
        }
        previous = current;
        interval = shortestPollInterval;
    }
}

QWidget* SolvaneAppDelegate::loadSettingsWindow()
{
    if (settingsWindow || !makeSettingsWindow)
        return settingsWindow.get();
    settingsWindow = makeSettingsWindow();
    const auto fill = [this](ShortcutRecorder* recorder, const QString& key, const HotKey* hotKey) {
        if (!recorder)
            return;
        recorder->setObjectValue(m_services.preferences->objectForKey(key));
        if (hotKey)
            recorder->showState(hotKey->state());
    };
    fill(upShortcutCtrl, upShortcutKey, upActivationHotKey.get());
    fill(downShortcutCtrl, downShortcutKey, downActivationHotKey.get());
    return settingsWindow.get();
}

void SolvaneAppDelegate::showSettings()
{
    QWidget* settings = loadSettingsWindow();
    if (!settings)
        return;
    // A minimised window is not on screen: asking for the settings then brings it back.
    if (settings->isVisible() && !settings->isMinimized()) {
        settings->hide();
        return;
    }
    if (statusBarMenu)
        statusBarMenu->close();
    m_services.application->activateIgnoringOtherApps();
    settings->showNormal();
    settings->raise();
    settings->activateWindow();
}

void SolvaneAppDelegate::showSettingsInFront()
{
    if (settingsWindow && settingsWindow->isVisible() && !settingsWindow->isMinimized()) {
        m_services.application->activateIgnoringOtherApps();
        settingsWindow->raise();
        settingsWindow->activateWindow();
        return;
    }
    showSettings();
}

void SolvaneAppDelegate::about()
{
    m_services.application->orderFrontStandardAboutPanel();
    m_services.application->activateIgnoringOtherApps();
    if (settingsWindow)
        settingsWindow->hide();
}

void SolvaneAppDelegate::exit()
{
    m_services.application->terminate();
}

void SolvaneAppDelegate::menuWillOpen(QMenu* menu)
{
    if (!menu || menu != statusBarMenu.get())
        return;
    // The menu shows the level itself.
    m_services.onScreenDisplay->hideNow();
    QTimer::singleShot(menuFocusDelay, this, &SolvaneAppDelegate::threadedMenuWillOpen);
}

void SolvaneAppDelegate::threadedMenuWillOpen()
{
    // Key events of an open popup go to its focus widget: with the slider focused inside the
    // menu, the arrows reach the slider instead of moving between the menu's items.
    QWidget* popup = QApplication::activePopupWidget();
    if (popup && popup == statusBarMenu.get() && bSlider)
        bSlider->setFocus(Qt::OtherFocusReason);
}

void SolvaneAppDelegate::shortcutRecorderDidEndRecording(QObject* recorder)
{
    PreferencesStore& preferences = *m_services.preferences;
    bool stored = true;
    if (recorder && recorder == upShortcutCtrl)
        preferences.setObject(upShortcutKey, upShortcutCtrl->objectValue());
    else if (recorder && recorder == downShortcutCtrl)
        preferences.setObject(downShortcutKey, downShortcutCtrl->objectValue());
    else
        stored = false;
    // The store keeps nothing on disk by itself: a recorded shortcut is written out now.
    if (stored)
        (void)preferences.synchronize();
    reloadShortcuts();
}

void SolvaneAppDelegate::reloadShortcuts()
{
    reloadDirection(upActivationHotKey, upShortcutKey, upHotKeyIdentifier, tr("Brighter"),
                    &SolvaneAppDelegate::hotKeyUp, &SolvaneAppDelegate::upShortcutCtrl);
    reloadDirection(downActivationHotKey, downShortcutKey, downHotKeyIdentifier, tr("Darker"),
                    &SolvaneAppDelegate::hotKeyDown, &SolvaneAppDelegate::downShortcutCtrl);
}

void SolvaneAppDelegate::reloadDirection(std::unique_ptr<HotKey>& field, const QString& key,
                                         const QString& identifier, const QString& description,
                                         void (SolvaneAppDelegate::*action)(HotKey*),
                                         QPointer<ShortcutRecorder> SolvaneAppDelegate::*recorder)
{
    HotKeyRegistry& registry = *m_services.hotKeys;
    if (field) {
        registry.unregisterHotKey(field.get());
        field.reset();
    }
    const std::optional<ShortcutRecord> record = ShortcutRecord::from(m_services.preferences->objectForKey(key));
    if (!record) {
        if (ShortcutRecorder* shown = this->*recorder)
            shown->setUnavailable(false);
        return;
    }
    field = std::make_unique<HotKey>(identifier, KeyCombo { record->keyCode, hotKeyModifierMask(record->modifierFlags) });
    field->setDescription(description);
    field->setAction([this, action](HotKey* fired) { (this->*action)(fired); });
    // A shortcut that silently does nothing leaves the user guessing: the recorder says why, and
    // so does a notice, whenever that is learnt (at the start, at the desktop's answer, after a
    // new keymap).
    const QString combination = comboDisplayText(static_cast<std::uint32_t>(record->keyCode), record->modifierFlags);
    // The recorder is looked up at each change: the settings window may be made later.
    const auto show = [this, recorder, combination](HotKeyState state) {
        if (ShortcutRecorder* shown = this->*recorder)
            shown->showState(state);
        m_notices->hotKeyState(combination, state);
        // Who holds the hot keys may change after the settings window was made (a desktop portal
        // that answers after the start): the note on which windows they see follows.
        if (settingsWindow)
            if (auto* reach = settingsWindow->findChild<QWidget*>(QStringLiteral("shortcutReachNote")))
                reach->setVisible(!m_services.hotKeys->seesKeysOfEveryWindow());
    };
    field->setStateHandler(show);
    // A registry that says no without a reason of its own: another program holds it.
    if (!registry.registerHotKey(field.get()) && field->state() == HotKeyState::Active)
        field->setState(HotKeyState::Taken);
    show(field->state());
    // A combination another program holds is kept, and taken as soon as that program lets it
    // go: the registration is tried again now and then for as long as another program holds it.
    if (field->state() == HotKeyState::Taken)
        m_hotKeyRetry.start();
}

void SolvaneAppDelegate::retryRefusedHotKeys()
{
    // A front end that holds the keys says itself when a grab is granted.
    if (m_services.frontEnd && m_services.frontEnd->state() == DesktopFrontEnd::State::On) {
        m_hotKeyRetry.stop();
        return;
    }
    HotKeyRegistry& registry = *m_services.hotKeys;
    bool pending = false;
    for (HotKey* field : { upActivationHotKey.get(), downActivationHotKey.get() }) {
        if (!field || field->state() != HotKeyState::Taken)
            continue;
        registry.unregisterHotKey(field);
        if (registry.registerHotKey(field)) {
            if (field->state() == HotKeyState::Taken)
                field->setState(HotKeyState::Active);
        } else if (field->state() == HotKeyState::Active) {
            field->setState(HotKeyState::Taken);
        }
        pending = pending || field->state() == HotKeyState::Taken;
    }
    if (!pending)
        m_hotKeyRetry.stop();
}

std::uint64_t SolvaneAppDelegate::hotKeyModifierMask(std::uint64_t flags)
{
    return (((flags >> 8) & 0x800) + ((flags >> 12) & 0x100)) | ((flags >> 6) & 0x1000) | ((flags >> 8) & 0x200);
}

void SolvaneAppDelegate::hotKeyUp(HotKey*)
{
    hotKeyStep(hotKeyStepSize);
}

void SolvaneAppDelegate::hotKeyDown(HotKey*)
{
    hotKeyStep(-hotKeyStepSize);
}

void SolvaneAppDelegate::hotKeyStep(double step)
{
    KeyRespondingSlider* slider = bSlider;
    if (!slider)
        return;
    const float v = slider->floatValue();
    // Snapped to tenths in single precision (roundf: halves away from zero), the step added in
    // double precision and narrowed again.
    const float snapped = std::round(v * tenthsScale) / tenthsScale;
    float n = static_cast<float>(static_cast<double>(snapped) + step);
    if (!(n < highestLevel))
        n = highestLevel;
    if (lowestLevel > n)
        n = lowestLevel;
    slider->setFloatValue(n);
    sliderChanged(slider);
}

bool SolvaneAppDelegate::launchAtLogin() const
{
    return LaunchAtLogin::willLaunchAppAtLogin(*m_services.loginItems);
}

void SolvaneAppDelegate::setLaunchAtLogin(bool enabled)
{
    emit launchAtLoginWillChange();
    LaunchAtLogin::setLaunchAppAtLogin(enabled, *m_services.loginItems, *m_services.application);
    emit launchAtLoginChanged();
}

void SolvaneAppDelegate::applicationWillTerminate()
{
    (void)m_services.preferences->commitPending();
    // Gamma ramps outlive the process, unlike a window: they are written back here.
    window->orderOut();
}
