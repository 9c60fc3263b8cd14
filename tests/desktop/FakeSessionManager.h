#pragma once

// A small X session manager for tests, on the server side of libSM and libICE: it listens on
// local ICE sockets only (no TCP), answers a client's registration as session managers do (a
// client id, then the first SaveYourself of type Local that makes the client set its
// properties), records what the client sets, and sends SaveYourself and Die when told to.
//
// Main thread only: the sockets are watched with QSocketNotifiers, so the manager works while
// the test waits with DesktopSupport::waitFor. One manager per process: libSM's server side
// keeps its callbacks in globals. Clients authenticate by host (local connections only); the
// client should be given ICEAUTHORITY pointing at a file that does not exist, so that no
// cookie of the user's is offered. Nothing here asserts; failures show in the results.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <vector>

class QSocketNotifier;

class FakeSessionManager {
public:
    // A property as the client set it last: its type (SmCARD8, SmARRAY8, SmLISTofARRAY8) and
    // its values.
    struct Property {
        QByteArray type;
        QList<QByteArray> values;
    };

    // Listens once constructed; listening() is false when libSM or libICE refused.
    FakeSessionManager();
    ~FakeSessionManager();
    FakeSessionManager(const FakeSessionManager&) = delete;
    FakeSessionManager& operator=(const FakeSessionManager&) = delete;

    bool listening() const { return !m_address.isEmpty(); }
    // The value of SESSION_MANAGER for clients: the local network ids, comma-separated.
    QString address() const { return m_address; }
    // The error libSM or libICE gave when listening failed.
    QString error() const { return m_error; }

    // Clients that registered and are still connected.
    int clients() const;
    // The properties the newest client set, by name (SmRestartStyleHint, ...).
    QMap<QByteArray, Property> properties() const;
    // SaveYourselfDone messages received from any client, and the success flag of the last.
    int savesDone() const { return m_savesDone; }
    bool lastSaveSucceeded() const { return m_lastSaveSucceeded; }
    // Clients whose connection closed (a CloseConnection message or the socket going away).
    int closedConnections() const { return m_closed; }

    // Sends SaveYourself to every registered client (SmSaveLocal/Global/Both, SmInteractStyle*).
    void saveYourself(int saveType, bool shutdown, int interactStyle, bool fast);
    // Sends Die to every registered client.
    void die();

private:
    struct Client;
    struct Callbacks;
    friend struct Callbacks;

    void accept(int listener);
    void process(Client* client);
    void drop(Client* client, bool fromItsNotifier);
    Client* clientOf(void* smsConn) const;

    QString m_address;
    QString m_error;
    int m_listenCount = 0;
    void* m_listenObjects = nullptr;
    std::vector<std::unique_ptr<QSocketNotifier>> m_listenNotifiers;
    std::vector<std::unique_ptr<Client>> m_clients;
    int m_savesDone = 0;
    bool m_lastSaveSucceeded = false;
    int m_closed = 0;
};
