/*
 * Looks up the launcher's job in the session's job list, and passes a wish to add or remove it on
 * to the same login items. A refused change is the one outcome shown to the user.
 */
#include "LaunchAtLogin.h"

#include "ApplicationServices.h"
#include "BuildInfo.h"
#include "LoginItems.h"

#include <QString>

bool LaunchAtLogin::willLaunchAppAtLogin(const LoginItems& loginItems)
{
    const std::optional<QList<JobDictionary>> jobs = loginItems.copyAllJobDictionaries();
    if (!jobs || jobs->isEmpty())
        return false;
    const QString helper = QString::fromLatin1(HelperBundleIdentifier);
    for (const JobDictionary& job : *jobs) {
        const auto label = job.constFind(QStringLiteral("Label"));
        // A label of another type is skipped, not converted to text and compared.
        if (label == job.constEnd() || label->typeId() != QMetaType::QString)
            continue;
        // The first match decides, even when its flag is false; a missing flag gives an invalid
        // QVariant, which reads as false.
        if (helper == label->toString())
            return job.value(QStringLiteral("OnDemand")).toBool();
    }
    return false;
}

void LaunchAtLogin::setLaunchAppAtLogin(bool enabled, LoginItems& loginItems, ApplicationServices& application)
{
    // With enabled true, the alert reads "Couldn't add login helper app to login item list."
    if (loginItems.setLoginItemEnabled(QString::fromLatin1(HelperBundleIdentifier), enabled))
        return;
    // The texts are used exactly as they stand, the title's spelling included.
    application.runModalAlert(QStringLiteral("An error ocurred"),
                              QStringLiteral("Couldn't %1 login helper app %2 login item list.")
                                  .arg(enabled ? QStringLiteral("add") : QStringLiteral("remove"),
                                       enabled ? QStringLiteral("to") : QStringLiteral("from")),
                              QStringLiteral("OK"));
}
