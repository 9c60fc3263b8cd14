/*
 * Runs python3-dbusmock as a child process on a private bus and steers it over D-Bus. The
 * constructor starts it, waits for the login1 name, adds the session object and then
 * SetBrightness; the first step that fails leaves its reason in m_error and ends the construction.
 * After that the methods are blocking calls to the mock's own control interface on the session
 * object, which swap the body of SetBrightness or read and clear its call log. The PrivateBus has
 * to outlive this object, as its daemon carries each call.
 */
#include "MockLogind.h"

#include "PrivateBus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/auto");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

// Spent up to twice: once for the process to start and once for its name to appear on the bus.
constexpr int startTimeoutMs = 15000;

// One entry of the a(ssss) method list that dbusmock's AddObject takes.
struct MockMethod {
    QString name;
    QString inSignature;
    QString outSignature;
    QString code;
};

// Qt needs both stream operators to register the type. The field order is the wire order of
// (ssss), so it has to be the same in both.
QDBusArgument& operator<<(QDBusArgument& argument, const MockMethod& method)
{
    argument.beginStructure();
    argument << method.name << method.inSignature << method.outSignature << method.code;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MockMethod& method)
{
    // On a const QDBusArgument beginStructure opens a structure for reading; the non-const
    // overload, used above, opens one for writing.
    argument.beginStructure();
    argument >> method.name >> method.inSignature >> method.outSignature >> method.code;
    argument.endStructure();
    return argument;
}
constexpr int callTimeoutMs = 5000;

QDBusMessage mockCall(const QString& path, const QString& method)
{
    return QDBusMessage::createMethodCall(loginService, path, mockInterface, method);
}

// An empty result means success. With a blocking call a timeout also comes back as an error
// message, so it is covered here.
QString errorOf(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorName() + QLatin1Char(' ') + reply.errorMessage();
}

} // namespace

MockLogind::MockLogind(PrivateBus& bus)
    : m_bus(bus.connection())
{
    // Has to come before the wait below: on an unconnected bus interface() is null.
    if (!bus.error().isEmpty() || !m_bus.isConnected()) {
        m_error = QStringLiteral("no private bus: ") + bus.error() + m_bus.lastError().message();
        return;
    }
    // The child gets a copy of the environment with the system bus address replaced, so --system
    // takes it to the private bus while the test process keeps its own setting.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    m_mock.setProcessEnvironment(environment);
    // Debian's interpreter, where python3-dbusmock is installed, whatever else is first in PATH.
    m_mock.setProgram(QStringLiteral("/usr/bin/python3"));
    m_mock.setArguments({QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                         QStringLiteral("--template"), QStringLiteral("logind")});
    // Errors show up in the test's own output, which the message about the missing name points to.
    m_mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_mock.setStandardOutputFile(QProcess::nullDevice());
    // Ends with the test process even when that one crashes or is killed.
    m_mock.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_mock.start();
    if (!m_mock.waitForStarted(startTimeoutMs)) {
        m_error = QStringLiteral("dbusmock does not start: ") + m_mock.errorString();
        return;
    }
    const QDeadlineTimer deadline(startTimeoutMs);
    // The process being started does not mean that it owns the name yet, and AddObject would fail
    // until it does. Polls every 20 ms and gives up when QProcess reports the mock as ended or the
    // time is over.
    while (!m_bus.interface()->isServiceRegistered(loginService).value()) {
        if (m_mock.state() == QProcess::NotRunning || deadline.hasExpired()) {
            m_error = QStringLiteral("dbusmock's logind never came up on the bus (see its output above)");
            return;
        }
        QThread::msleep(20);
    }

    // The object comes without methods; SetBrightness is added (and later replaced) below.
    qDBusRegisterMetaType<MockMethod>();
    // The list needs its own registration after its element type: even the empty list sent below
    // must carry the signature a(ssss).
    qDBusRegisterMetaType<QList<MockMethod>>();
    QDBusMessage addObject = mockCall(managerPath, QStringLiteral("AddObject"));
    addObject << sessionPath << sessionInterface << QVariant::fromValue(QVariantMap())
              << QVariant::fromValue(QList<MockMethod>());
    if (const QString error = errorOf(m_bus.call(addObject, QDBus::Block, callTimeoutMs)); !error.isEmpty()) {
        m_error = QStringLiteral("AddObject failed: ") + error;
        return;
    }
    m_error = addSetBrightness(QString());
}

MockLogind::~MockLogind()
{
    // Asks first and forces after 3 seconds; waiting after each signal lets QProcess collect the
    // child before it is destroyed.
    if (m_mock.state() != QProcess::NotRunning) {
        m_mock.terminate();
        if (!m_mock.waitForFinished(3000)) {
            m_mock.kill();
            m_mock.waitForFinished(3000);
        }
    }
}

// Installs SetBrightness with the input signature ssu and no output; code is the Python body that
// the mock runs per call, and an empty one just accepts. Returns an empty string on success, so
// the constructor can store the result as m_error.
QString MockLogind::addSetBrightness(const QString& code)
{
    QDBusMessage addMethod = mockCall(sessionPath, QStringLiteral("AddMethod"));
    addMethod << sessionInterface << QStringLiteral("SetBrightness") << QStringLiteral("ssu") << QString() << code;
    const QString error = errorOf(m_bus.call(addMethod, QDBus::Block, callTimeoutMs));
    return error.isEmpty() ? QString() : QStringLiteral("AddMethod failed: ") + error;
}

// Replaces the method with one whose body raises the error, or with an empty body. The result is
// false if the mock did not take the change; m_error is left as it was.
bool MockLogind::setRefusing(bool refusing)
{
    const QString code = refusing ? QStringLiteral(
                             "raise dbus.exceptions.DBusException('Not the session owner', "
                             "name='org.freedesktop.DBus.Error.AccessDenied')")
                                  : QString();
    return addSetBrightness(code).isEmpty();
}

std::vector<QVariantList> MockLogind::setBrightnessCalls()
{
    QDBusMessage getCalls = mockCall(sessionPath, QStringLiteral("GetMethodCalls"));
    getCalls << QStringLiteral("SetBrightness");
    const QDBusMessage reply = m_bus.call(getCalls, QDBus::Block, callTimeoutMs);
    std::vector<QVariantList> calls;
    // A failed query gives an empty list, the same as no calls.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return calls;
    // a(tav): a time stamp and the arguments of each call.
    const QDBusArgument log = reply.arguments().constFirst().value<QDBusArgument>();
    // The reads have to follow the signature: array, then per entry a structure with the stamp
    // before the arguments. log is const so that the reading overloads are chosen.
    log.beginArray();
    while (!log.atEnd()) {
        quint64 stamp = 0;
        QVariantList arguments;
        log.beginStructure();
        log >> stamp >> arguments;
        log.endStructure();
        // Elements of an av may arrive wrapped in QDBusVariant; unwrapping lets a test compare
        // them as plain strings and numbers.
        for (QVariant& argument : arguments) {
            if (argument.canConvert<QDBusVariant>())
                argument = argument.value<QDBusVariant>().variant();
        }
        calls.push_back(arguments);
    }
    log.endArray();
    return calls;
}

void MockLogind::clearCalls()
{
    // Blocks until the mock has answered, so calls made after this returns are counted afresh. The
    // reply itself is not looked at.
    m_bus.call(mockCall(sessionPath, QStringLiteral("ClearCalls")), QDBus::Block, callTimeoutMs);
}
