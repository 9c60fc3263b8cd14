/*
 * Serves the program's object on the session bus, in both directions. An incoming call reaches
 * handleMessage, which sorts it by interface and member, lets handleProperties, hotKeysHeld or the
 * controller do the work, and sends the reply. In the other direction, the signals of the
 * controller and the front end arrive in three slots that turn them into bus signals. The two meet
 * when a level is written: the write runs sliderChanged, whose levelApplied signal comes back here
 * and leads to PropertiesChanged.
 */
#include "ScriptingInterface.h"

#include "BusInterface.h"
#include "DesktopFrontEnd.h"
#include "SolvaneAppDelegate.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cmath>

namespace {
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString peerInterface = QStringLiteral("org.freedesktop.DBus.Peer");
const QString levelProperty = QStringLiteral("Level");
const QString hotKeysProperty = QStringLiteral("HotKeys");
const QString objectPath = QString::fromLatin1(ScriptingObjectPath);
const QString propertiesChanged = QStringLiteral("PropertiesChanged");

using HeldMap = QMap<QString, bool>;

// Made once: every call and every signal compares or names it.
const QString& interfaceName()
{
    static const QString name = QString::fromLatin1(ScriptingInterfaceName);
    return name;
}
} // namespace

// The callback reads m_level when it runs, not when a change is reported, so of several levels
// within one frame the last one is sent.
ScriptingInterface::ScriptingInterface(SolvaneAppDelegate& controller, DesktopFrontEnd& frontEnd)
    : m_controller(controller)
    , m_frontEnd(frontEnd)
    , m_levelChanges([this] { sendPropertyChange(levelProperty, m_level); })
{
    // QtDBus can put a type of our own into a message only once it is registered. The accelerators
    // travel inside variants in Get, GetAll and PropertiesChanged.
    qDBusRegisterMetaType<HeldMap>();
    qDBusRegisterMetaType<DesktopFrontEnd::Accelerators>();
    connect(&controller, &SolvaneAppDelegate::levelApplied, this, &ScriptingInterface::levelApplied);
    connect(&frontEnd, &DesktopFrontEnd::publishedHotKeysChanged, this, &ScriptingInterface::hotKeysPublished);
    connect(&frontEnd, &DesktopFrontEnd::levelShown, this, &ScriptingInterface::levelShown);
}

bool ScriptingInterface::exportOn(QDBusConnection connection)
{
    // The signal senders use this copy. Until it is set, the default connection counts as not
    // connected and they return without sending.
    m_connection = connection;
    return connection.isConnected()
        && connection.registerVirtualObject(objectPath, this,
                                            QDBusConnection::SingleNode);
}

// The path can be ignored: the object is registered as a single node, so it answers for no child
// paths.
QString ScriptingInterface::introspect(const QString&) const
{
    // Only our own interface: QtDBus adds Properties, Introspectable and Peer to every object.
    return QStringLiteral(R"(  <interface name="%1">
    <property name="Level" type="d" access="readwrite"/>
    <property name="HotKeys" type="a{ss}" access="read"/>
    <method name="StepUp"/>
    <method name="StepDown"/>
    <method name="ShowSettings"/>
    <method name="About"/>
    <method name="Exit"/>
    <method name="HotKeysHeld">
      <arg name="held" type="a{sb}" direction="in"/>
    </method>
    <signal name="ShowLevel">
      <arg name="level" type="d"/>
      <arg name="percent" type="i"/>
    </signal>
  </interface>
)")
        .arg(interfaceName());
}

// Returning false leaves the message to QtDBus; returning true means that a reply has been sent
// here. D-Bus lets a caller omit the interface, and such a call counts as one of our own methods.
// A Get without an interface is therefore no property read: with its two arguments it is answered
// "Get takes no arguments".
bool ScriptingInterface::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    const QString member = message.member();
    // Declined, QtDBus answers Introspect itself (from introspect()) and Peer's Ping and
    // GetMachineId, also when the caller names no interface.
    if (message.interface() == introspectableInterface || message.interface() == peerInterface
        || (message.interface().isEmpty()
            && (member == QLatin1String("Introspect") || member == QLatin1String("Ping")
                || member == QLatin1String("GetMachineId"))))
        return false;
    // Stays an InvalidMessage as long as no branch sets a reply, which the plain methods below use
    // as the sign of success.
    QDBusMessage reply;
    if (message.interface() == propertiesInterface) {
        reply = handleProperties(message);
    } else if ((message.interface() == interfaceName() || message.interface().isEmpty())
               && member == QLatin1String("HotKeysHeld")) {
        reply = hotKeysHeld(message);
    } else if (message.interface() == interfaceName() || message.interface().isEmpty()) {
        // Checked before the name, so an unknown method called with arguments gets InvalidArgs,
        // not UnknownMethod.
        if (!message.arguments().isEmpty())
            reply = message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("%1 takes no arguments").arg(member));
        else if (member == QLatin1String("StepUp"))
            m_controller.hotKeyUp(nullptr);
        else if (member == QLatin1String("StepDown"))
            m_controller.hotKeyDown(nullptr);
        else if (member == QLatin1String("ShowSettings"))
            m_controller.showSettingsInFront();
        else if (member == QLatin1String("About"))
            m_controller.about();
        else if (member == QLatin1String("Exit"))
            m_controller.exit();
        else
            reply = message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No method %1").arg(member));
        // The empty reply is made after the action has run: a caller of StepUp that waits for it
        // finds the step already applied.
        if (reply.type() == QDBusMessage::InvalidMessage)
            reply = message.createReply();
    } else {
        reply = message.createErrorReply(QDBusError::UnknownInterface,
                                         QStringLiteral("No interface %1").arg(message.interface()));
    }
    (void)connection.send(reply);
    return true;
}

QDBusMessage ScriptingInterface::handleProperties(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    const QString member = message.member();
    // The level as applied, a 32-bit float; the slider may hold a sum that has not been narrowed.
    // One read of the guarded pointer: read twice, the optimiser sees a null between the test and
    // the use.
    const auto level = [&] {
        const KeyRespondingSlider* slider = m_controller.bSlider.data();
        return QVariant(slider ? static_cast<double>(slider->floatValue()) : 0.0);
    };
    const bool ours = !args.isEmpty() && args[0].toString() == interfaceName();
    const auto hotKeys = [&] { return QVariant::fromValue(m_frontEnd.publishedHotKeys()); };
    // For an interface other than ours the answer is an empty map, not an error.
    if (member == QLatin1String("GetAll") && args.size() == 1) {
        QVariantMap all;
        if (ours) {
            all.insert(levelProperty, level());
            all.insert(hotKeysProperty, hotKeys());
        }
        return message.createReply(QVariant::fromValue(all));
    }
    if (ours && args.size() >= 2 && args[1].toString() == hotKeysProperty) {
        // The QDBusVariant wrapper gives the reply the signature "v" that Get must have; without
        // it the bare map would be sent.
        if (member == QLatin1String("Get") && args.size() == 2)
            return message.createReply(QVariant::fromValue(QDBusVariant(hotKeys())));
        if (member == QLatin1String("Set") && args.size() == 3)
            return message.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("HotKeys is read-only"));
    }
    // Past this check there are at least two arguments and the property is Level.
    if (!ours || args.size() < 2 || args[1].toString() != levelProperty)
        return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("No such property"));
    if (member == QLatin1String("Get") && args.size() == 2)
        return message.createReply(QVariant::fromValue(QDBusVariant(level())));
    if (member == QLatin1String("Set") && args.size() == 3) {
        // A third argument that is no D-Bus variant gives an invalid value here, which the type
        // check then refuses.
        const QVariant value = args[2].value<QDBusVariant>().variant();
        // Nothing is converted: an integer 1 is refused, 1.0 is taken.
        if (value.typeId() != QMetaType::Double)
            return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Level is a double"));
        const double requested = value.toDouble();
        // The slider ignores a NaN, so without this check the caller would be told of success
        // while the old level stayed. Finite values out of range are limited instead: with the
        // default range, 5.0 becomes 2.0.
        if (!std::isfinite(requested))
            return message.createErrorReply(QString::fromLatin1(InvalidLevelError),
                                            QStringLiteral("The level must be a finite number"));
        if (KeyRespondingSlider* slider = m_controller.bSlider) {
            // Setting the value sends no action, so sliderChanged has to be called to save and
            // apply it.
            slider->setDoubleValue(requested);
            m_controller.sliderChanged(slider);
        }
        return message.createReply();
    }
    return message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No method %1").arg(member));
}

QDBusMessage ScriptingInterface::hotKeysHeld(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    // QtDBus hands over a map still undecoded, as a QDBusArgument. Its signature is compared first
    // because the cast below reports no mismatch.
    if (args.size() != 1 || !args[0].canConvert<QDBusArgument>()
        || args[0].value<QDBusArgument>().currentSignature() != QLatin1String("a{sb}"))
        return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("HotKeysHeld takes a{sb}"));
    m_frontEnd.reportHeld(qdbus_cast<HeldMap>(args[0]));
    return message.createReply();
}

void ScriptingInterface::levelApplied(float level)
{
    // Widening a float is exact, so the signal carries the same number that Get returns for this
    // level.
    m_level = static_cast<double>(level);
    m_levelChanges.changed();
}

void ScriptingInterface::hotKeysPublished()
{
    // Sent at once and as the whole map, unlike the level, which waits for its frame.
    sendPropertyChange(hotKeysProperty, QVariant::fromValue(m_frontEnd.publishedHotKeys()));
}

void ScriptingInterface::levelShown(float level, int percent)
{
    if (!m_connection.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, interfaceName(), QStringLiteral("ShowLevel"));
    signal << static_cast<double>(level) << percent;
    (void)m_connection.send(signal);
}

void ScriptingInterface::sendPropertyChange(const QString& name, const QVariant& value)
{
    if (!m_connection.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, propertiesInterface, propertiesChanged);
    // The new value goes in the map of changed properties and the list of invalidated ones stays
    // empty, so receivers need no Get afterwards.
    signal << interfaceName() << QVariant::fromValue(QVariantMap { { name, value } }) << QStringList();
    (void)m_connection.send(signal);
}
