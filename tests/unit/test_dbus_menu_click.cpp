// A clicked entry of the tray's exported menu, on a session bus that stops answering: the action
// still runs, and the event loop is never held while the bus is waited for.
#include "DBusMenu.h"
#include "PrivateBus.h"

#include <QAction>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(DBusMenuClick, runsTheActionWithoutHoldingTheEventLoopOnABusThatDoesNotAnswer)
{
    for (const bool stopped : { false, true }) {
        SCOPED_TRACE(stopped ? "the bus does not answer" : "the bus answers");
        PrivateBus bus;
        ASSERT_TRUE(bus.error().isEmpty()) << bus.error().toStdString();
        QDBusConnection connection = bus.connection();
        ASSERT_TRUE(connection.isConnected());
        DBusMenu menu;
        ASSERT_TRUE(menu.exportOn(connection));
        QAction quit(QStringLiteral("Quit"));
        bool triggered = false;
        QObject::connect(&quit, &QAction::triggered, [&] { triggered = true; });
        menu.setActions({ &quit });
        bus.setStopped(stopped);

        // A timer due well before the bus's bound: it fires while the action waits, unless the
        // wait holds the event loop.
        bool loopRan = false;
        bool ranBeforeTheAction = false;
        QTimer::singleShot(100, [&] {
            loopRan = true;
            ranBeforeTheAction = !triggered;
        });
        menu.Event(1, QStringLiteral("clicked"), QDBusVariant(QVariant()), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return triggered; }, 5000)) << "the action never ran";
        EXPECT_TRUE(QTest::qWaitFor([&] { return loopRan; }, 5000));
        if (stopped) {
            EXPECT_TRUE(ranBeforeTheAction) << "the event loop was held while the bus was waited for";
        }
        bus.setStopped(false);
    }
}

} // namespace
