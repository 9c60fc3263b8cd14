#include "SolvaneAppDelegate.h"

#include "ImageResources.h"
#include "KeyRespondingSlider.h"
#include "LaunchAtLogin.h"
#include "PlatformServices.h"

#include <QApplication>
#include <QTimer>
#include <QVariantMap>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
const QString lastBrightnessKey = QStringLiteral("lastBrightness");
const QString restoreBrightnessKey = QStringLiteral("restoreBrightness");

// The levels' bounds and the constants of the mapping, in the precision in which they act.
constexpr double darkRangeBound = 0.01;
constexpr float overlayRangeTop = 1.0f;
constexpr float overlayPanelBrightness = 0.0625f;
constexpr float opacityPerDarkness = 0.9f;
constexpr float registeredLevel = 2.0f;

constexpr float shortestPollInterval = 0.1f;
constexpr float longestPollInterval = 1.0f;

constexpr std::chrono::milliseconds menuFocusDelay { 100 };

// Linux allows 15 characters and the terminating zero.
constexpr char watcherThreadName[] = "brightness-poll";
static_assert(sizeof watcherThreadName <= 16);
} // namespace

SolvaneAppDelegate::SolvaneAppDelegate(PlatformServices& services)
    : m_services(services)
    , m_panel(*services.displays)
{
    // Queued, so it is served by whatever event loop the main thread runs: also the nested ones
    // of an open menu or a modal dialog.
    connect(this, &SolvaneAppDelegate::handOverPosted, this, &SolvaneAppDelegate::takeHandOver,
            Qt::QueuedConnection);
}

// The members go in reverse order of declaration: hot keys, overlay, recorders, settings
// window, slider, menu, status item. Nothing is unregistered or closed beyond that.
SolvaneAppDelegate::~SolvaneAppDelegate() = default;

void SolvaneAppDelegate::initialize(PreferencesStore& preferences)
{
    preferences.registerDefaults({
        { lastBrightnessKey, 2 },
        { restoreBrightnessKey, true },
    });
}

void SolvaneAppDelegate::awakeFromNib()
{
    // 1. Status item.
    statusItem = m_services.statusBar->statusItemWithLength(StatusBar::squareLength);
    statusItem->setHighlightMode(true);

    // 2. Icon.
    statusItem->setImage(imageNamed(QStringLiteral("menuImgTemplate")), QSize(16, 16));

    // 3. Menu.
    statusItem->setMenu(statusBarMenu.get());

    // 4. Watcher: its hand-overs wait for the main thread, so none runs before start-up is done.
    std::thread([this] {
        (void)pthread_setname_np(pthread_self(), watcherThreadName);
        brightnessDaemon();
    }).detach();

    // 5. Overlay frame: the bounding rectangle of all screens present now.
    QRectF frame = m_services.screens->mainScreenFrame().value_or(QRectF());
    for (const QRectF& screen : m_services.screens->screenFrames())
        frame = unionRect(frame, screen);

    // 6. to 9. Overlay, ordered front while still clear.
    window = OverlayWindow::windowWithFrame(frame);
    if (window)
        window->makeContentViewFirstResponder();
    m_services.application->hide();
    if (window)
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
        setBrightness(0.0f);
    } else if (d > darkRangeBound && overlayRangeTop >= v) {
        const float previous = lastValue;
        // Announce our own backlight change before making it: the watcher may read at any moment.
        if (previous == 0.0f || previous > 1.0f)
            skipNextDaemonCheck.store(true);
        setBrightness(overlayPanelBrightness);
        setWindowOpacity(1.0f - v);
        if (window && !window->isOverlayVisible())
            window->makeKeyAndOrderFront();
    } else {
        setBrightness(-1.0f + v);
        setWindowOpacity(0.0f);
        if (window)
            window->orderOut();
    }

    lastValue = v;
}

void SolvaneAppDelegate::setWindowOpacity(float darkness)
{
    const float opacity = opacityPerDarkness * darkness;
    if (opacity == m_windowOpacity)
        return;
    m_windowOpacity = opacity;
    if (window)
        window->setLayerOpacity(m_windowOpacity);
}

float SolvaneAppDelegate::getBrightness() const
{
    return m_panel.getBrightness();
}

void SolvaneAppDelegate::setBrightness(float value) const
{
    m_panel.setBrightness(value);
}

void SolvaneAppDelegate::takeHandOver()
{
    float level = 0.0f;
    {
        std::lock_guard lock(m_handOverMutex);
        if (!m_handOverPending)
            return;
        level = m_handOverLevel;
    }
    if (KeyRespondingSlider* slider = bSlider) {
        slider->setFloatValue(level);
        sliderChanged(slider);
    }
    {
        std::lock_guard lock(m_handOverMutex);
        m_handOverPending = false;
    }
    m_handOverDone.notify_all();
}

void SolvaneAppDelegate::brightnessDaemon()
{
    float previous = getBrightness();
    float interval = shortestPollInterval;
    for (;;) {
        Clock& clock = *m_services.clock;
        clock.sleepUntil(clock.now()
                           + std::chrono::duration_cast<Clock::TimePoint::duration>(
                               std::chrono::duration<double>(static_cast<double>(interval))));
        const float current = getBrightness();
        // Exact comparison: the display reports back the value written, so any difference is a
        // real change, and a NaN on either side counts as one.
        if (current == previous) {
            interval = std::min(longestPollInterval, interval + interval);
            continue;
        }
        if (!skipNextDaemonCheck.exchange(false)) {
            const float level = current == 0.0f ? 0.0f : current + 1.0f;
            std::unique_lock lock(m_handOverMutex);
            m_handOverLevel = level;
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

void SolvaneAppDelegate::showSettings()
{
    QWidget* settings = settingsWindow.get();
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
    (void)m_services.preferences->synchronize();
}
