#include "MainMenu.h"

#include "DisplaySliders.h"
#include "KeyRespondingSlider.h"
#include "ScriptingInterface.h"
#include "ShortcutRecorder.h"
#include "SolvaneAppDelegate.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace {
const QString restoreBrightnessKey = QStringLiteral("restoreBrightness");
const QString showLevelOnScreenKey = QStringLiteral("showLevelOnScreen");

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

// The status menu as assistive technology sees it: a popup menu named after the program whose
// children are its items in order, the slider among them. Qt's own menu interface lists every
// item as a plain menu item, and the slider inside one is never reached.
class StatusMenuItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    StatusMenuItemAccessible(QAction* action, QMenu* menu)
        : m_action(action)
        , m_menu(menu)
    {
    }

    bool isValid() const override { return m_action && m_menu; }
    QObject* object() const override { return m_action; }
    QWindow* window() const override { return m_menu ? m_menu->windowHandle() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_menu); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text kind) const override
    {
        if (!m_action || kind != QAccessible::Name)
            return {};
        return QString(m_action->text()).remove(QLatin1Char('&'));
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!m_menu || !m_action)
            return {};
        const QRect local = m_menu->actionGeometry(m_action);
        return QRect(m_menu->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override
    {
        return m_action && m_action->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        const QMenu* menu = m_menu.data(); // one read of the guarded pointer
        state.disabled = !m_action || !m_action->isEnabled();
        state.invisible = !menu || !menu->isVisible();
        state.focusable = true;
        state.focused = menu && menu->activeAction() == m_action;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return { pressAction() }; }
    void doAction(const QString& name) override
    {
        if (name == pressAction() && m_action && m_action->isEnabled() && !m_action->isSeparator()) {
            if (m_menu)
                m_menu->hide();
            m_action->trigger();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override
    {
        return m_action && !m_action->shortcut().isEmpty() ? QStringList { m_action->shortcut().toString() } : QStringList();
    }

private:
    QPointer<QAction> m_action;
    QPointer<QMenu> m_menu;
};

class StatusMenuAccessible final : public QAccessibleWidget {
public:
    explicit StatusMenuAccessible(QMenu* menu)
        : QAccessibleWidget(menu, QAccessible::PopupMenu, QObject::tr("Solvane"))
    {
    }

    int childCount() const override { return static_cast<int>(menu()->actions().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QList<QAction*> actions = menu()->actions();
        if (index < 0 || index >= actions.size())
            return nullptr;
        if (auto* item = qobject_cast<QWidgetAction*>(actions[index]); item && item->defaultWidget())
            return QAccessible::queryAccessibleInterface(item->defaultWidget());
        return QAccessible::queryAccessibleInterface(actions[index]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        for (int i = 0; i < childCount(); ++i)
            if (this->child(i) == child)
                return i;
        return -1;
    }
    QAccessibleInterface* focusChild() const override
    {
        for (int i = 0; i < childCount(); ++i) {
            QAccessibleInterface* item = child(i);
            if (item && item->state().focused)
                return item;
        }
        return nullptr;
    }

private:
    QMenu* menu() const { return static_cast<QMenu*>(widget()); }
};

// The widgets of the status menu's items are children of the menu; their interfaces name the
// menu as their parent.
QAccessibleInterface* statusMenuAccessibleFactory(const QString&, QObject* object)
{
    const auto isStatusMenu = [](const QObject* o) {
        return o && qobject_cast<const QMenu*>(o) && o->objectName() == QStringLiteral("statusBarMenu");
    };
    if (isStatusMenu(object))
        return new StatusMenuAccessible(static_cast<QMenu*>(object));
    if (auto* action = qobject_cast<QAction*>(object); action && isStatusMenu(action->parent()))
        return new StatusMenuItemAccessible(action, static_cast<QMenu*>(action->parent()));
    return nullptr;
}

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

// The settings window's own behaviour: reloads the bound controls when shown, and closes on
// Escape as dialogs do (a shortcut recorder that is recording takes Escape first).
class SettingsWindow final : public QWidget {
public:
    SettingsWindow() = default;
    PreferenceCheckBox* restoreBrightness = nullptr;
    PreferenceCheckBox* showLevelOnScreen = nullptr;
    PropertyCheckBox* launchAtLogin = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void showEvent(QShowEvent* event) override
    {
        if (restoreBrightness)
            restoreBrightness->reload();
        if (showLevelOnScreen)
            showLevelOnScreen->reload();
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
    auto* reach = new QLabel(QObject::tr("On this Wayland desktop these shortcuts work only while an X11 window has "
                                         "the keyboard: one of Solvane's, or of another program that runs through "
                                         "XWayland. For shortcuts everywhere, bind \"solvanectl up\" and "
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

    // Made with the menu (the monitors' part fills it from the start); moved in here, shown or
    // hidden as that part left it.
    m_rangesBox->setTitle(QObject::tr("Monitor brightness"));
    layout->addWidget(m_rangesBox);

    auto* onScreen = new PreferenceCheckBox(QObject::tr("Show the level on screen when it changes"),
                                            *m_services.preferences, showLevelOnScreenKey, window.get());
    onScreen->setObjectName(QStringLiteral("showLevelOnScreenCtrl"));
    window->showLevelOnScreen = onScreen;
    layout->addWidget(onScreen);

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

    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(statusMenuAccessibleFactory);
        return true;
    }();
    (void)accessibleInstalled;
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("statusBarMenu"));
    menu->setAccessibleName(QObject::tr("Solvane"));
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
    m_rangesHolder = std::make_unique<QWidget>();
    // Its title comes with the settings window: a title is measured at once, and measuring it
    // would load the font database before the first level.
    m_rangesBox = new QGroupBox(m_rangesHolder.get());
    m_rangesBox->setObjectName(QStringLiteral("displayRanges"));
    // Made at its first showing: most starts never show it.
    controller->makeSettingsWindow = [this] { return makeSettingsWindow(); };
}

void MainMenu::awakeFromNib()
{
    m_controller->awakeFromNib();
    // After the first level: that level is no move of the main slider that the displays follow.
    m_displaySliders = std::make_unique<DisplaySliders>(*m_controller, *m_services.displays, *m_services.preferences,
        *m_services.screens, *m_controller->statusBarMenu, m_displaysPlace, *m_rangesBox);
    // Offered once the first level is applied, so that a script never sees the level of before.
    m_scripting = std::make_unique<ScriptingInterface>(*m_controller, *m_services.frontEnd);
    (void)m_scripting->exportOn(m_services.sessionBus);
}

void MainMenu::applicationWillTerminate()
{
    m_controller->applicationWillTerminate();
}
