#include "LinuxDisplayServices.h"

#include "LogindSessionBrightness.h"
#include "SysfsDisplayServices.h"

#include <QDBusConnection>

std::unique_ptr<DisplayServices> makeLinuxDisplayServices()
{
    // Connected once here; when the bus is not there now, it is not looked for again later.
    const QDBusConnection bus = QDBusConnection::systemBus();
    std::unique_ptr<SessionBrightness> session;
    if (bus.isConnected())
        session = std::make_unique<LogindSessionBrightness>(bus);
    else
        session = std::make_unique<NoSessionBrightness>();
    return std::make_unique<SysfsDisplayServices>(QStringLiteral("/sys"), std::move(session),
                                                  SysfsDisplayServices::writeAttributeFile,
                                                  SysfsDisplayServices::kernelDeviceEvents());
}
