#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include "OncePerFrame.h"

class DesktopFrontEnd;
class SolvaneAppDelegate;

// The program's object on the session bus (see BusInterface.h for what it offers). Every call is
// served on the main thread, where the controller lives, and a level written here goes the way
// of every level change: the slider's value, then sliderChanged.
//
// Implemented by hand rather than through Qt's adaptors so that a refused property write can
// answer with its own error name. The session bus admits only the user's own connections.
class ScriptingInterface final : public QDBusVirtualObject {
    Q_OBJECT

public:
    // `frontEnd` learns what the desktop's front end reports; both outlive this object.
    ScriptingInterface(SolvaneAppDelegate& controller, DesktopFrontEnd& frontEnd);

    // Exports the object on `connection`; false when the path is taken or there is no bus.
    bool exportOn(QDBusConnection connection);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void levelApplied(float level);
    void hotKeysPublished();
    // The front end's own display is to show the level: the ShowLevel signal.
    void levelShown(float level, int percent);
    void sendPropertyChange(const QString& name, const QVariant& value);
    QDBusMessage handleProperties(const QDBusMessage& message);
    QDBusMessage hotKeysHeld(const QDBusMessage& message);

    SolvaneAppDelegate& m_controller;
    DesktopFrontEnd& m_frontEnd;
    QDBusConnection m_connection { QString() };
    // The level last applied; PropertiesChanged tells of it at most once a frame.
    double m_level = 0.0;
    OncePerFrame m_levelChanges;
};
