#include "DetachedProcessLauncher.h"

#include <QProcess>
#include <QProcessEnvironment>

bool DetachedProcessLauncher::launchApplication(const QString& executable, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));

    // QProcess execs the program itself (no shell), and a detached start forks twice, so the
    // new process is nobody's child here and nothing waits for it.
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    return process.startDetached();
}
