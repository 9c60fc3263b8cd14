#include "MainMenu.h"

#include "Clock.h"
#include "DisplayServices.h"
#include "KeyRespondingSlider.h"
#include "PreferencesStore.h"
#include "ScreenList.h"
#include "SolvaneAppDelegate.h"
#include "StatusBar.h"

#include <QMenu>
#include <QVBoxLayout>
#include <QWidgetAction>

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

void MainMenu::instantiate()
{
    m_controller = std::make_unique<SolvaneAppDelegate>(ControllerServices {
        *m_services.displays,
        *m_services.preferences,
        *m_services.statusBar,
        *m_services.screens,
        *m_services.clock,
    });
    SolvaneAppDelegate* controller = m_controller.get();

    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("statusBarMenu"));
    auto* slider = new KeyRespondingSlider(menu.get());
    slider->setObjectName(QStringLiteral("bSlider"));
    slider->setRange(0.0f, 2.0f);
    auto* sliderItem = new QWidgetAction(menu.get());
    sliderItem->setDefaultWidget(slider);
    menu->addAction(sliderItem);
    QObject::connect(slider, &KeyRespondingSlider::action, controller, &SolvaneAppDelegate::sliderChanged);

    auto settings = std::make_unique<QWidget>();
    settings->setObjectName(QStringLiteral("settingsWindow"));
    settings->setWindowTitle(QStringLiteral("Solvane Settings"));
    settings->setLayout(new QVBoxLayout);

    controller->statusBarMenu = std::move(menu);
    controller->bSlider = slider;
    controller->settingsWindow = std::move(settings);
}

void MainMenu::awakeFromNib()
{
    m_controller->awakeFromNib();
}
