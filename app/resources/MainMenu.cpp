#include "MainMenu.h"

#include "DisplaySliders.h"
#include "KeyRespondingSlider.h"
#include "ScriptingInterface.h"
#include "ShortcutRecorder.h"
#include "SolvaneAppDelegate.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace {
const QString restoreBrightnessKey = QStringLiteral("restoreBrightness");

// The shortcuts shown beside the menu's commands work while the menu is open, whichever of its
// items has the keyboard, as menus do everywhere: the menu looks at a key before its items. Qt
// itself only fires a menu action's shortcut when the menu hangs in a menu bar of the active
// window, which a status menu never does.
class MenuKeyEquivalents final : public QObject {
public:
    explicit MenuKeyEquivalents(QMenu* menu)
        : QObject(menu)
        , m_menu(menu)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        const QList<QAction*> actions = m_menu->actions();
        const auto match = std::find_if(actions.cbegin(), actions.cend(), [&pressed](const QAction* action) {
            return action->isEnabled() && action->isVisible() && !action->shortcut().isEmpty()
                && action->shortcut().matches(pressed) == QKeySequence::ExactMatch;
        });
        if (match == actions.cend())
            return QObject::eventFilter(watched, event);
        // Closed first, as a click on the item closes it before the command runs.
        m_menu->hide();
        (*match)->trigger();
        return true;
    }

private:
    QMenu* m_menu;
};

// Reads its state from the preferences whenever its window is shown, so that it always shows
// what the store holds; writes it there directly when the user changes it.
class PreferenceCheckBox final : public QCheckBox {
public:
    PreferenceCheckBox(const QString& text, PreferencesStore& preferences, QString key, QWidget* parent)
        : QCheckBox(text, parent)
        , m_preferences(preferences)
        , m_key(std::move(key))
    {
        connect(this, &QCheckBox::toggled, this, [this](bool checked) {
            m_preferences.setObject(m_key, checked);
            (void)m_preferences.synchronize();
        });
    }

    void reload()
    {
        const QSignalBlocker blocker(this);
        setChecked(m_preferences.boolForKey(m_key));
    }

private:
    PreferencesStore& m_preferences;
    QString m_key;
};

// Bound to a boolean property of an object: shows what a read of the property gives whenever
// reload() is called (its window is shown, the property's change notice came), and writes the
// state the user clicks to the property. It never keeps a state of its own.
class PropertyCheckBox final : public QCheckBox {
public:
    PropertyCheckBox(const QString& text, QObject& object, const char* property, QWidget* parent)
        : QCheckBox(text, parent)
        , m_object(object)
        , m_property(property)
    {
        // clicked, not toggled: only the user's change is a write, never a reload's.
        connect(this, &QCheckBox::clicked, this,
                [this](bool checked) { (void)m_object.setProperty(m_property, checked); });
    }

    void reload()
    {
        const QSignalBlocker blocker(this);
        setChecked(m_object.property(m_property).toBool());
    }

private:
    QObject& m_object;
    const char* m_property;
};

// The settings window's own behaviour: reloads the bound controls when shown.
class SettingsWindow final : public QWidget {
public:
    SettingsWindow() = default;
    PreferenceCheckBox* restoreBrightness = nullptr;
    PropertyCheckBox* launchAtLogin = nullptr;

protected:
    void showEvent(QShowEvent* event) override
    {
        if (restoreBrightness)
            restoreBrightness->reload();
        if (launchAtLogin)
            launchAtLogin->reload();
        QWidget::showEvent(event);
    }
};

} // namespace

MainMenu::MainMenu(PlatformServices services)
    : m_services(std::move(services))
{
    // Resources linked from a static library are registered only when asked for by name.
    Q_INIT_RESOURCE(resources);
}

MainMenu::~MainMenu() = default;

void MainMenu::initializeClasses()
{
    SolvaneAppDelegate::initialize(*m_services.preferences);
}

std::unique_ptr<QWidget> MainMenu::makeSettingsWindow()
{
    auto window = std::make_unique<SettingsWindow>();
    window->setObjectName(QStringLiteral("settingsWindow"));
    window->setWindowTitle(QObject::tr("Solvane Settings"));
    // Closing it only takes it off screen: the program lives in the tray.
    window->setAttribute(Qt::WA_QuitOnClose, false);

    auto* layout = new QVBoxLayout(window.get());

    auto* shortcuts = new QGroupBox(QObject::tr("Keyboard shortcuts"), window.get());
    auto* form = new QFormLayout(shortcuts);
    const auto recorder = [&](const char* objectName, const QString& label) {
        auto* control = new ShortcutRecorder(*m_services.hotKeys, shortcuts);
        control->setObjectName(QString::fromLatin1(objectName));
        control->setAccessibleName(label);
        // The controller is the recorders' delegate.
        QObject::connect(control, &ShortcutRecorder::recordingEnded, m_controller.get(),
                         &SolvaneAppDelegate::shortcutRecorderDidEndRecording);
        form->addRow(label, control);
        return control;
    };
    ShortcutRecorder* up = recorder("upShortcutCtrl", QObject::tr("Brighter:"));
    ShortcutRecorder* down = recorder("downShortcutCtrl", QObject::tr("Darker:"));
    auto* reach = new QLabel(QObject::tr("On this Wayland desktop these shortcuts work only while a Solvane window "
                                         "has the keyboard. For shortcuts everywhere, bind \"solvanectl up\" and "
                                         "\"solvanectl down\" in the desktop's own shortcut settings."),
                             shortcuts);
    reach->setObjectName(QStringLiteral("shortcutReachNote"));
    reach->setWordWrap(true);
    reach->setVisible(!m_services.hotKeys->seesKeysOfEveryWindow());
    form->addRow(reach);
    layout->addWidget(shortcuts);

    layout->addWidget(makeFrontEndRow(window.get(), reach));

    auto* launchAtLogin = new PropertyCheckBox(QObject::tr("Start Solvane at &login"), *m_controller,
                                               "launchAtLogin", window.get());
    launchAtLogin->setObjectName(QStringLiteral("launchAtLoginCtrl"));
    QObject::connect(m_controller.get(), &SolvaneAppDelegate::launchAtLoginChanged, launchAtLogin,
                     &PropertyCheckBox::reload);
    window->launchAtLogin = launchAtLogin;
    layout->addWidget(launchAtLogin);

    auto* restore = new PreferenceCheckBox(QObject::tr("&Restore the last level at start"),
                                           *m_services.preferences, restoreBrightnessKey, window.get());
    restore->setObjectName(QStringLiteral("restoreBrightnessCtrl"));
    window->restoreBrightness = restore;
    layout->addWidget(restore);

    m_rangesBox = new QGroupBox(QObject::tr("Monitor brightness"), window.get());
    m_rangesBox->setObjectName(QStringLiteral("displayRanges"));
    layout->addWidget(m_rangesBox);

    layout->addStretch();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window.get());
    QObject::connect(buttons, &QDialogButtonBox::rejected, window.get(), &QWidget::close);
    layout->addWidget(buttons);

    m_controller->upShortcutCtrl = up;
    m_controller->downShortcutCtrl = down;
    return window;
}

// Where the desktop shows the program's controls besides the tray (GNOME's Quick Settings), and
// the offer to turn that on; hidden where there is no such front end. Follows its state, and with
// it the note on the shortcuts' reach.
QWidget* MainMenu::makeFrontEndRow(QWidget* window, QLabel* reach)
{
    auto* row = new QWidget(window);
    row->setObjectName(QStringLiteral("frontEndRow"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(row);
    text->setObjectName(QStringLiteral("frontEndNote"));
    text->setWordWrap(true);
    rowLayout->addWidget(text, 1);
    auto* turnOn = new QPushButton(QObject::tr("&Turn On"), row);
    turnOn->setObjectName(QStringLiteral("frontEndTurnOn"));
    rowLayout->addWidget(turnOn);
    DesktopFrontEnd& frontEnd = *m_services.frontEnd;
    QObject::connect(turnOn, &QPushButton::clicked, &frontEnd, &DesktopFrontEnd::turnOn);
    const auto update = [this, row, text, turnOn, reach, &frontEnd] {
        const DesktopFrontEnd::State state = frontEnd.state();
        row->setVisible(state != DesktopFrontEnd::State::Absent);
        turnOn->setVisible(state == DesktopFrontEnd::State::Off);
        text->setText(state == DesktopFrontEnd::State::On
                          ? QObject::tr("Solvane's controls are in Quick Settings, at the right of GNOME's top bar.")
                          : QObject::tr("Solvane's GNOME Shell extension can put its slider and commands in Quick "
                                        "Settings and hold its shortcuts."));
        reach->setVisible(!m_services.hotKeys->seesKeysOfEveryWindow());
        // A longer text must not squeeze the rest of an open window.
        if (QWidget* shown = row->window(); shown->isVisible())
            shown->resize(shown->size().expandedTo(shown->sizeHint()));
    };
    QObject::connect(&frontEnd, &DesktopFrontEnd::stateChanged, row, update);
    update();
    return row;
}

void MainMenu::instantiate()
{
    m_controller = std::make_unique<SolvaneAppDelegate>(m_services);
    SolvaneAppDelegate* controller = m_controller.get();

    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("statusBarMenu"));
    auto* slider = new KeyRespondingSlider(menu.get());
    slider->setObjectName(QStringLiteral("bSlider"));
    slider->setAccessibleName(QObject::tr("Brightness"));
    slider->setRange(0.0f, 2.0f);
    auto* sliderItem = new QWidgetAction(menu.get());
    sliderItem->setDefaultWidget(slider);
    menu->addAction(sliderItem);
    QObject::connect(slider, &KeyRespondingSlider::action, controller, &SolvaneAppDelegate::sliderChanged);

    m_displaysPlace = menu->addSeparator();
    QAction* settings = menu->addAction(QObject::tr("&Settings…"), controller, &SolvaneAppDelegate::showSettings);
    settings->setObjectName(QStringLiteral("showSettings"));
    settings->setShortcut(QKeySequence::Preferences);
    QAction* about = menu->addAction(QObject::tr("&About Solvane"), controller, &SolvaneAppDelegate::about);
    about->setObjectName(QStringLiteral("about"));
    menu->addSeparator();
    QAction* quit = menu->addAction(QObject::tr("&Quit Solvane"), controller, &SolvaneAppDelegate::exit);
    quit->setObjectName(QStringLiteral("exit"));
    quit->setShortcut(QKeySequence::Quit);
    auto* keyEquivalents = new MenuKeyEquivalents(menu.get());
    menu->installEventFilter(keyEquivalents);
    slider->installEventFilter(keyEquivalents);
    // The controller is the status menu's delegate.
    QMenu* statusMenu = menu.get();
    QObject::connect(statusMenu, &QMenu::aboutToShow, controller,
                     [controller, statusMenu] { controller->menuWillOpen(statusMenu); });

    controller->statusBarMenu = std::move(menu);
    controller->bSlider = slider;
    controller->settingsWindow = makeSettingsWindow();
}

void MainMenu::awakeFromNib()
{
    m_controller->awakeFromNib();
    // After the first level: that level is no move of the main slider that the displays follow.
    m_displaySliders = std::make_unique<DisplaySliders>(*m_controller, *m_services.displays, *m_services.preferences,
                                                        *m_controller->statusBarMenu, m_displaysPlace, *m_rangesBox);
    // Offered once the first level is applied, so that a script never sees the level of before.
    m_scripting = std::make_unique<ScriptingInterface>(*m_controller, *m_services.frontEnd);
    (void)m_scripting->exportOn(m_services.sessionBus);
}

void MainMenu::applicationWillTerminate()
{
    m_controller->applicationWillTerminate();
}
