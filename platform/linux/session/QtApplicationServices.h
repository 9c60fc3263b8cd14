#pragma once

#include "ApplicationServices.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

// What the about window shows. Texts are final, translated where they need it.
struct AboutInformation {
    QString name;
    QString version;
    QString description;
    QString copyright;
    QString licence;
    // Where the licence's full text is read, and the project's web page; shown as links.
    QString licenceUrl;
    QString homepage;
    // Looked up when the about window is first made: finding a theme's icon reads the icon
    // theme's directories, which a start has no use for.
    std::function<QIcon()> icon;
};

// The application on a Qt desktop session (X11, or Wayland through XWayland). Activation goes
// through the window manager (_NET_ACTIVE_WINDOW), which Qt sends with the timestamp of the last
// input event it saw: the user's click on the menu item that asked for the window.
class QtApplicationServices final : public ApplicationServices {
public:
    explicit QtApplicationServices(AboutInformation about);
    ~QtApplicationServices() override;

    void hide() override;
    void activateIgnoringOtherApps() override;
    void terminate() override;
    void orderFrontStandardAboutPanel() override;
    void runModalAlert(const QString& title, const QString& informativeText, const QString& button) override;

    // The about window once it has been shown, else null. For tests.
    QWidget* aboutWindow() const { return m_aboutWindow; }

private:
    AboutInformation m_about;
    QPointer<QWidget> m_aboutWindow;
};
