/*
 * Plays the server side of the X session protocol inside the test's own event loop. Socket
 * notifiers on the listeners lead to accept(), which adds a client record; a notifier on that
 * connection then leads to process(), where libICE reads messages and libSM calls back into
 * Callbacks. The callbacks only update the client records and the counters or send replies, while
 * connections are torn down in drop(), after message processing has returned. Nothing advances
 * unless Qt events are processed.
 */
#include "FakeSessionManager.h"

#include <QSocketNotifier>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <algorithm>
#include <cstdlib>

// libICE's transport layer: turns a transport off for the listeners made after it. Exported by
// libICE and used so by session managers, but declared in no installed header.
extern "C" int _IceTransNoListen(const char* protocol); // NOLINT(bugprone-reserved-identifier)

// One accepted ICE connection. It exists before libSM knows the client: sms stays null until
// newClient() runs, and registered turns true only after an id has been sent.
struct FakeSessionManager::Client {
    IceConn ice = nullptr;
    SmsConn sms = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    bool registered = false;
    // Set by the CloseConnection callback, which runs inside IceProcessMessages while the
    // connection is still in use; process() does the drop afterwards.
    bool closing = false;
    QMap<QByteArray, Property> properties;
};

namespace {

// The pointer is the `this` given to SmsInitialize, handed back by libSM and passed on with each
// callback.
FakeSessionManager* manager(SmPointer data)
{
    return static_cast<FakeSessionManager*>(data);
}

// libICE's default ends the process on a broken connection: here the client simply left.
void ignoreIoError(IceConn) { }

// Local sockets only, whose peer is a process of this machine.
Bool acceptLocalHost(char*)
{
    return True;
}

} // namespace

// libSM's callbacks, with access to the manager.
struct FakeSessionManager::Callbacks {
    static Status newClient(SmsConn sms, SmPointer data, unsigned long* mask, SmsCallbacks* callbacks, char**)
    {
        FakeSessionManager* self = manager(data);
        // libSM brings its own connection handle, so the record made in accept() is found through
        // the ICE connection that both share.
        for (const auto& client : self->m_clients) {
            if (client->ice == SmsGetIceConnection(sms))
                client->sms = sms;
        }
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask
            | SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask
            | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask
            | SmsGetPropertiesProcMask;
        callbacks->register_client = { &registerClient, data };
        // Interaction is granted at once, without queueing clients against each other.
        callbacks->interact_request = { [](SmsConn conn, SmPointer, int) { SmsInteract(conn); }, data };
        callbacks->interact_done = { [](SmsConn, SmPointer, Bool) {}, data };
        callbacks->save_yourself_request = { [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}, data };
        callbacks->save_yourself_phase2_request = { [](SmsConn conn, SmPointer) { SmsSaveYourselfPhase2(conn); }, data };
        callbacks->save_yourself_done = { &saveYourselfDone, data };
        callbacks->close_connection = { &closeConnection, data };
        callbacks->set_properties = { &setProperties, data };
        callbacks->delete_properties = { &deleteProperties, data };
        // Answers with an empty list whatever the client has set; the recorded properties are for
        // the test to read through properties().
        callbacks->get_properties = { [](SmsConn conn, SmPointer) { SmsReturnProperties(conn, 0, nullptr); }, data };
        return 1;
    }

    // A new client gets an id and, as from any session manager, the SaveYourself that has it set
    // its properties.
    static Status registerClient(SmsConn sms, SmPointer data, char* previousId)
    {
        // libSM hands over ownership of the string. A former id is not looked up: the client gets
        // a new one, and free() accepts null.
        std::free(previousId);
        Client* client = manager(data)->clientOf(sms);
        char* id = SmsGenerateClientID(sms);
        static int serial = 0;
        // Used when libSM cannot generate an id. The serial keeps these distinct within the
        // process: "1solvanetest1", then "1solvanetest2".
        QByteArray fallback = "1solvanetest" + QByteArray::number(++serial);
        if (!client || !SmsRegisterClientReply(sms, id ? id : fallback.data())) {
            std::free(id);
            return 0;
        }
        std::free(id);
        client->registered = true;
        // The client answers this one with SaveYourselfDone as well, so savesDone() already counts
        // it before a test sends its own; compare against a value read beforehand.
        SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
        return 1;
    }

    static void saveYourselfDone(SmsConn, SmPointer data, Bool success)
    {
        FakeSessionManager* self = manager(data);
        ++self->m_savesDone;
        self->m_lastSaveSucceeded = success != 0;
    }

    static void closeConnection(SmsConn sms, SmPointer data, int count, char** reasons)
    {
        SmFreeReasons(count, reasons);
        if (Client* client = manager(data)->clientOf(sms))
            client->closing = true;
    }

    static void setProperties(SmsConn sms, SmPointer data, int count, SmProp** props)
    {
        Client* client = manager(data)->clientOf(sms);
        for (int i = 0; i < count; ++i) {
            if (client) {
                Property property { QByteArray(props[i]->type), {} };
                for (int v = 0; v < props[i]->num_vals; ++v) {
                    // Copied by length, so binary values with zero bytes stay whole, and copied
                    // before SmFreeProperty releases the originals.
                    property.values.append(
                        QByteArray(static_cast<const char*>(props[i]->vals[v].value), props[i]->vals[v].length));
                }
                client->properties.insert(QByteArray(props[i]->name), property);
            }
            // The callback owns the array and its entries, so they are freed even when no client
            // record matches.
            SmFreeProperty(props[i]);
        }
        std::free(props);
    }

    static void deleteProperties(SmsConn sms, SmPointer data, int count, char** names)
    {
        Client* client = manager(data)->clientOf(sms);
        for (int i = 0; i < count; ++i) {
            if (client)
                client->properties.remove(QByteArray(names[i]));
            std::free(names[i]);
        }
        std::free(names);
    }
};

FakeSessionManager::FakeSessionManager()
{
    // Applies to the whole process. Once the handler returns, IceProcessMessages reports the I/O
    // error as its status, and process() drops the client.
    IceSetIOErrorHandler(&ignoreIoError);
    char error[256] = {};
    // An early return here or below leaves m_address empty, which is what listening() tests.
    if (!SmsInitialize("SolvaneTest", "1.0", &Callbacks::newClient, this, &acceptLocalHost, sizeof error, error)) {
        m_error = QString::fromLocal8Bit(error);
        return;
    }
    // Local sockets only: the tests make no network traffic.
    (void)_IceTransNoListen("tcp");
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&m_listenCount, &listeners, sizeof error, error)) {
        m_error = QString::fromLocal8Bit(error);
        return;
    }
    m_listenObjects = listeners;
    for (int i = 0; i < m_listenCount; ++i) {
        // ICE authenticates the connection and the session protocol separately, so the same check
        // is given here and to SmsInitialize.
        IceSetHostBasedAuthProc(listeners[i], &acceptLocalHost);
        auto notifier
            = std::make_unique<QSocketNotifier>(IceGetListenConnectionNumber(listeners[i]), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, i] { accept(i); });
        m_listenNotifiers.push_back(std::move(notifier));
    }
    char* ids = IceComposeNetworkIdList(m_listenCount, listeners);
    m_address = QString::fromLocal8Bit(ids);
    std::free(ids);
}

FakeSessionManager::~FakeSessionManager()
{
    // drop() erases the record, which ends the loop. No notifier signal is running here, hence
    // false.
    while (!m_clients.empty())
        drop(m_clients.back().get(), false);
    // The notifiers go before the listeners, so that none is left watching a closed descriptor.
    m_listenNotifiers.clear();
    if (m_listenObjects)
        IceFreeListenObjs(m_listenCount, static_cast<IceListenObj*>(m_listenObjects));
}

void FakeSessionManager::accept(int listener)
{
    IceAcceptStatus status = IceAcceptFailure;
    IceConn ice = IceAcceptConnection(static_cast<IceListenObj*>(m_listenObjects)[listener], &status);
    if (!ice || status != IceAcceptSuccess)
        return;
    auto client = std::make_unique<Client>();
    client->ice = ice;
    // The record lives on the heap, so this pointer stays valid when the vector grows; the lambda
    // uses it until drop() disables the notifier.
    Client* raw = client.get();
    client->notifier = std::make_unique<QSocketNotifier>(IceConnectionNumber(ice), QSocketNotifier::Read);
    QObject::connect(client->notifier.get(), &QSocketNotifier::activated, [this, raw] { process(raw); });
    m_clients.push_back(std::move(client));
}

void FakeSessionManager::process(Client* client)
{
    const IceProcessMessagesStatus status = IceProcessMessages(client->ice, nullptr, nullptr);
    const IceConnectStatus connection = IceConnectionStatus(client->ice);
    // A connection whose setup is still pending matches none of these and is kept for its next
    // messages. After drop() the client pointer is dangling.
    if (status != IceProcessMessagesSuccess || client->closing || connection == IceConnectRejected
        || connection == IceConnectIOError)
        drop(client, true);
}

void FakeSessionManager::drop(Client* client, bool fromItsNotifier)
{
    // Counts connections that never registered, too.
    ++m_closed;
    // From inside its own notifier's signal the notifier may only go once that has returned.
    if (fromItsNotifier) {
        client->notifier->setEnabled(false);
        // Released from the record, or erasing the record below would delete the notifier in the
        // middle of its own signal.
        client->notifier.release()->deleteLater();
    }
    // The session layer goes first, because its cleanup still uses the ICE connection.
    if (client->sms)
        SmsCleanUp(client->sms);
    // Without negotiation the close takes effect at once instead of waiting for the peer to agree.
    IceSetShutdownNegotiation(client->ice, False);
    (void)IceCloseConnection(client->ice);
    std::erase_if(m_clients, [client](const std::unique_ptr<Client>& c) { return c.get() == client; });
}

// Null for a handle with no record, which the callbacks check before use. The void pointer keeps
// libSM's types out of the header.
FakeSessionManager::Client* FakeSessionManager::clientOf(void* smsConn) const
{
    for (const auto& client : m_clients) {
        if (client->sms == smsConn)
            return client.get();
    }
    return nullptr;
}

int FakeSessionManager::clients() const
{
    return static_cast<int>(std::count_if(
        m_clients.begin(), m_clients.end(), [](const std::unique_ptr<Client>& c) { return c->registered; }));
}

QMap<QByteArray, FakeSessionManager::Property> FakeSessionManager::properties() const
{
    // Records are appended as connections are accepted, so the search from the back finds the
    // registered client that connected last. The map is empty when nobody has registered.
    for (auto client = m_clients.rbegin(); client != m_clients.rend(); ++client) {
        if ((*client)->registered)
            return (*client)->properties;
    }
    return {};
}

void FakeSessionManager::saveYourself(int saveType, bool shutdown, int interactStyle, bool fast)
{
    for (const auto& client : m_clients) {
        // Registration implies that sms is set, so this check also guards the call. Replies are
        // counted in saveYourselfDone() once events are processed.
        if (client->registered)
            SmsSaveYourself(client->sms, saveType, shutdown ? True : False, interactStyle, fast ? True : False);
    }
}

void FakeSessionManager::die()
{
    // Sending Die removes no record: a client leaves the list, and closedConnections() rises, only
    // when its connection ends.
    for (const auto& client : m_clients) {
        if (client->registered)
            SmsDie(client->sms);
    }
}
