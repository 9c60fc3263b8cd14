#pragma once

#include "Clock.h"
#include "HotKeys.h"
#include "KeyRespondingSlider.h"
#include "OverlayWindow.h"
#include "PanelBrightness.h"
#include "ProblemNotices.h"
#include "ShortcutRecorder.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class PreferencesStore;
struct PlatformServices;
class StatusItem;

// The one controller of the application: owns the status item, the menu slider, the settings
// window and the overlay, maps the brightness level onto backlight and overlay, and runs the
// watcher that follows brightness changes made elsewhere.
//
// It lives until the process ends: the watcher thread uses it for its whole life and is never
// stopped. Everything but the watcher's panel reads and the skip flag runs on the main thread.
class SolvaneAppDelegate : public QObject {
    Q_OBJECT
    // Whether the login launcher starts at login. Nothing stands behind it: a read asks the
    // login items, a write changes them (see setLaunchAtLogin). For the bound control only.
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)

public:
    // `services` outlive the controller; every entry is set.
    explicit SolvaneAppDelegate(PlatformServices& services);
    ~SolvaneAppDelegate() override;

    // Registers the defaults in the preferences store; before any controller is created.
    static void initialize(PreferencesStore& preferences);

    // The start-up sequence; once, after the interface definition has connected the fields.
    void awakeFromNib();

    // Applies the level held by `sender` (the menu slider): stores it, writes the panel brightness
    // and sets the overlay.
    void sliderChanged(KeyRespondingSlider* sender);

    // The panel brightness sliderChanged writes for `level`: 0.0 in the dark range, 0.0625 in the
    // overlay range, level − 1.0 above it (single precision, as there).
    static float panelBrightnessForLevel(float level);
    // The overlay opacity sliderChanged sets for `level`: 0.9 × (1 − level) in the overlay
    // range, 0.0 above it; none in the dark range, which leaves the overlay as it was.
    static std::optional<float> overlayOpacityForLevel(float level);

    // Sets the overlay opacity to 0.9 × darkness; the layer is touched only when that changes.
    void setWindowOpacity(float darkness);
    // The overlay opacity last applied (not the darkness passed in).
    float windowOpacity() const { return m_windowOpacity; }

    // The panel brightness of the first answering display, 0.0 when none answers. Any thread.
    float getBrightness() const;
    // Writes `value` unchanged to every answering display. Main thread.
    void setBrightness(float value) const;

    // The watcher loop: reads the panel brightness when the displays announce a change and, as
    // the fallback, at the poll's back-off (slowed to one read in 10 s while announcements come
    // and none was missed), and adopts outside changes. Never returns.
    void brightnessDaemon();

    // Menu commands. Each ignores who sent it.
    // Shows the settings window in front and active, closing the status menu first; when the
    // window is already on screen, only takes it off screen.
    void showSettings();
    // Shows the about window in front and takes the settings window off screen.
    void about();
    // Quits: the event loop ends and the process exits with status 0. Nothing is undone but the
    // overlay's gamma ramps (applicationWillTerminate).
    void exit();

    // The status menu is about to open (any other menu: nothing happens). 0.1 s later, while the
    // menu is open, threadedMenuWillOpen gives the slider the keyboard focus inside it.
    void menuWillOpen(QMenu* menu);
    // Gives the slider the keyboard focus when the application's topmost popup is the status
    // menu; otherwise (the menu has closed, another popup is on top) does nothing.
    void threadedMenuWillOpen();

    // A recording of one of the shortcut recorders has ended: stores the recorder's record under
    // its direction's key (a recorder that is neither of the two stores nothing), then
    // reloadShortcuts.
    void shortcutRecorderDidEndRecording(QObject* recorder);
    // Rebuilds both hot keys from the store: up completely, then down; each direction's old hot
    // key is unregistered before its new one is registered. A stored value that is no shortcut
    // record counts as none. A recorder whose combination cannot be registered shows so.
    void reloadShortcuts();
    // The hot-key step: the level snapped to tenths, moved by 0.1, kept within 0.0 and 2.0,
    // then applied. The hot key is ignored.
    void hotKeyUp(HotKey* hotKey);
    void hotKeyDown(HotKey* hotKey);

    // A record's modifier flags as a hot-key modifier mask: Super 0x100, Shift 0x200, Alt 0x800,
    // Control 0x1000; every other bit (Caps Lock, the keypad and function-key bits) is dropped.
    static std::uint64_t hotKeyModifierMask(std::uint64_t recordFlags);
    // The registration as the login items report it now.
    bool launchAtLogin() const;
    // Sends launchAtLoginWillChange, asks the login items for `enabled` (on refusal the modal
    // alert runs and is dismissed first), then sends launchAtLoginChanged: always all three,
    // also when `enabled` is the state already registered and when the change is refused.
    void setLaunchAtLogin(bool enabled);

    // The event loop has ended (Quit, a signal that ends the process, the X server gone):
    // commits the preferences that are still on their way to the disk and takes the overlay off
    // screen, which writes back gamma ramps it darkened. Main thread, once.
    void applicationWillTerminate();

    // Fields, in declaration order. The interface definition fills 2 to 6 before awakeFromNib.
    std::unique_ptr<StatusItem> statusItem;          // 1
    std::unique_ptr<QMenu> statusBarMenu;            // 2
    QPointer<KeyRespondingSlider> bSlider;           // 3, owned by the menu's slider item
    std::unique_ptr<QWidget> settingsWindow;         // 4, made by loadSettingsWindow
    QPointer<ShortcutRecorder> upShortcutCtrl;       // 5, owned by the settings window
    QPointer<ShortcutRecorder> downShortcutCtrl;     // 6, owned by the settings window
    std::unique_ptr<OverlayWindow> window;           // 7
    float m_windowOpacity = 0.0f;                    // 8
    std::atomic<bool> skipNextDaemonCheck { false }; // 9
    float lastValue = 0.0f;                          // 10
    std::unique_ptr<HotKey> upActivationHotKey;      // 11
    std::unique_ptr<HotKey> downActivationHotKey;    // 12

    // Makes the settings window and fills upShortcutCtrl and downShortcutCtrl; set by the
    // interface definition. Called once, at the window's first showing.
    std::function<std::unique_ptr<QWidget>()> makeSettingsWindow;
    // The settings window, made now if it was not yet (its recorders then show the stored
    // shortcuts and their hot keys' states); null without makeSettingsWindow. Main thread.
    QWidget* loadSettingsWindow();

    // Shows the settings window in front and active; unlike showSettings, never takes it off
    // screen.
    void showSettingsInFront();

signals:
    // Before and after every write of launchAtLogin; after the second a read gives the
    // registration as it then is, which after a refused change is the previous one.
    void launchAtLoginWillChange();
    void launchAtLoginChanged();

    // From the watcher thread: a level waits in the hand-over for the main thread.
    void handOverPosted();
    // sliderChanged has applied `level`, whatever its source.
    void levelApplied(float level);

private:
    void takeHandOver();
    // Shows an applied level on screen, unless the status menu is open (it shows the level
    // itself) or the user turned the display off.
    void showLevelOnScreen(float level);
    void hotKeyStep(double step);
    // Registers again the hot keys whose combination another program held.
    void retryRefusedHotKeys();
    void reloadDirection(std::unique_ptr<HotKey>& field, const QString& key, const QString& identifier,
                         const QString& description, void (SolvaneAppDelegate::*action)(HotKey*),
                         QPointer<ShortcutRecorder> SolvaneAppDelegate::*recorder);

    PlatformServices& m_services;
    PanelBrightness m_panel;
    // Says once what keeps the program from its work.
    std::unique_ptr<ProblemNotices> m_notices;

    // The watcher's synchronous hand-over to the main thread. Its own lock and condition rather
    // than a blocking queued call, so the ordering between the threads is plain to see (and to
    // ThreadSanitizer, which cannot look into Qt's semaphores).
    std::mutex m_handOverMutex;
    std::condition_variable m_handOverDone;
    float m_handOverLevel = 0.0f;
    float m_handOverReading = 0.0f; // the panel reading the level comes from
    bool m_handOverAnswered = true; // some display answered that reading
    bool m_handOverPending = false;
    // While the watcher's reading is applied that only repeats the level already applied (the
    // program's own write, read back): it goes the usual way but is not shown on screen.
    bool m_echoOfOwnLevel = false;
    // While the watcher's finding that no display answers is applied: the level goes to 0.0 and
    // is stored, but no display is written. A display that answers by now came back after that
    // reading (one caught while another tool rewrote its file, a connector enabled again), with
    // a value the watcher has yet to read, and the lowest step would overwrite that value.
    bool m_applyingNoAnswer = false;

    // Ends the watcher's sleep when the displays announce a change; set before it starts.
    WakeUp m_announcement;
    bool m_changesAnnounced = false;

    QTimer m_hotKeyRetry;
};
