#pragma once

#include "LoginItems.h"

#include <QString>
#include <QStringList>

#include <vector>

// A helper program that the bundle carries and that can be made a login item.
struct LoginHelper {
    QString identifier; // the name of its autostart entry, without ".desktop"
    QString name;       // what session settings show for it
    QString executable; // absolute path of its executable inside the bundle
};

// Login items as XDG autostart entries, which session managers (and systemd's autostart
// generator) start at login. An item is enabled by a file <identifier>.desktop in the user's
// autostart folder, written atomically (a temporary file, then a rename). A disabled item has
// no file there, or, where a system folder holds an entry of the same name, a file with
// Hidden=true that overrides it. The job list reads the user's folder and the system folders,
// the user's entry winning over a system entry of the same file name, and earlier system
// folders over later ones.
class XdgAutostartLoginItems final : public LoginItems {
public:
    // `userDirectory`: where entries are written (made when missing). `systemDirectories`: read
    // only, in order of precedence. `helpers`: the helpers that can be enabled.
    XdgAutostartLoginItems(QString userDirectory, QStringList systemDirectories, std::vector<LoginHelper> helpers);

    // $XDG_CONFIG_HOME/autostart, by default ~/.config/autostart.
    static QString defaultUserDirectory();
    // The autostart folders of $XDG_CONFIG_DIRS, by default /etc/xdg/autostart.
    static QStringList defaultSystemDirectories();

    bool setLoginItemEnabled(const QString& identifier, bool enabled) override;
    std::optional<QList<JobDictionary>> copyAllJobDictionaries() const override;

private:
    bool enable(const LoginHelper& helper);
    bool disable(const QString& identifier);
    bool systemEntryExists(const QString& identifier) const;

    QString m_userDirectory;
    QStringList m_systemDirectories;
    std::vector<LoginHelper> m_helpers;
};
