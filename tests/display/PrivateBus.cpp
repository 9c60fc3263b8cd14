/*
 * Starts a dbus-daemon on a socket in a temporary directory and hands out its address and one
 * named Qt connection. The constructor writes the configuration, starts the daemon and reads the
 * address from its standard output; a non-empty address is the sign that it runs, and otherwise
 * m_error says why not. The destructor closes the connection first and then ends the daemon.
 */
#include "PrivateBus.h"

#include <QDeadlineTimer>
#include <QFile>

#include <atomic>
#include <csignal>

#include <sys/prctl.h>

namespace {

constexpr int startTimeoutMs = 10000;

// With unix:dir the daemon picks the socket's name itself, so the address is known only once it
// prints it.
QString busConfiguration(const QString& socketDirectory)
{
    return QStringLiteral(
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir=%1</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n")
        .arg(socketDirectory);
}

} // namespace

PrivateBus::PrivateBus()
    // Under /tmp, not the build tree: a socket path must stay under 108 bytes.
    : m_dir(QStringLiteral("/tmp/solvane-bus-XXXXXX"))
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return;
    }
    const QString configPath = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly) || config.write(busConfiguration(m_dir.path()).toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write ") + configPath;
        return;
    }
    // Flushes the buffered text to disk before the daemon reads the file.
    config.close();

    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    // --nofork keeps the daemon as the direct child, so that terminate, kill and setStopped reach
    // it by its process id.
    m_daemon.setArguments({QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
    // Keeps standard error out of the line that is read as the address, and available for the
    // error text.
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    // Ends with the test process even when that one crashes or is killed.
    m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_daemon.start();
    if (!m_daemon.waitForStarted(startTimeoutMs)) {
        m_error = QStringLiteral("dbus-daemon does not start: ") + m_daemon.errorString();
        return;
    }
    const QDeadlineTimer deadline(startTimeoutMs);
    // Ends with a whole line, at the deadline, or when waitForReadyRead fails, as it does if the
    // daemon exits early.
    while (!m_daemon.canReadLine() && !deadline.hasExpired()) {
        if (!m_daemon.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty())
        m_error = QStringLiteral("dbus-daemon printed no address: ")
            + QString::fromUtf8(m_daemon.readAllStandardError());
}

PrivateBus::~PrivateBus()
{
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        // A daemon held by SIGSTOP does not act on SIGTERM, so this wait runs out; SIGKILL ends it
        // even then.
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
}

QDBusConnection PrivateBus::connection()
{
    if (m_connectionName.isEmpty()) {
        // Qt keeps connections in a table by name for the whole process, so each PrivateBus needs
        // a name of its own: the first gets 1, the next 2. Later calls look the connection up by
        // that name.
        static std::atomic<int> serial {0};
        m_connectionName = QStringLiteral("solvane-private-bus-%1").arg(++serial);
        return QDBusConnection::connectToBus(m_address, m_connectionName);
    }
    return QDBusConnection(m_connectionName);
}

void PrivateBus::setStopped(bool stopped)
{
    // Without a running daemon the process id is 0, and kill with 0 would signal the test's own
    // process group.
    if (m_daemon.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(m_daemon.processId()), stopped ? SIGSTOP : SIGCONT);
}
