/*
 * Joins two sources of displays, panel backlights and external monitors, into one DisplayServices.
 * Calls about a single display go to one part, picked by the range of its id, while listings ask
 * both and put the monitors' ids right behind the panels' in the caller's array. Because the
 * panels' device events reach into the monitors, the monitors are built first and destroyed last.
 */
#include "LinuxDisplayServices.h"

#include "DdcDisplayServices.h"
#include "LibddcutilBackend.h"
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
    // The event callback below holds a plain pointer to this object. It stays valid when the
    // unique_ptr moves into the combined object, since only ownership changes hands.
    auto monitors = std::make_unique<DdcDisplayServices>(std::make_unique<LibddcutilBackend>("/sys"));
    // The monitors are found again when a DRM device changes (a monitor plugged in or out); the
    // backlights' device events bring the news.
    auto panels = std::make_unique<SysfsDisplayServices>(
        QStringLiteral("/sys"), std::move(session), SysfsDisplayServices::writeAttributeFile,
        SysfsDisplayServices::kernelDeviceEvents([ddc = monitors.get()] { ddc->redetect(); }));
    return std::make_unique<CombinedDisplayServices>(std::move(panels), std::move(monitors));
}

CombinedDisplayServices::CombinedDisplayServices(std::unique_ptr<DisplayServices> panels,
                                                 std::unique_ptr<DdcDisplayServices> monitors)
    : m_panels(std::move(panels))
    , m_monitors(std::move(monitors))
{
}

// The panels go first: their device events call into the monitors.
CombinedDisplayServices::~CombinedDisplayServices()
{
    // Left to themselves, members are destroyed in reverse order of declaration: m_monitors would
    // go first, while the panels' reader thread could still call redetect() on it.
    m_panels.reset();
}

DisplayServices& CombinedDisplayServices::partFor(DisplayId display)
{
    // Id 0 lands with the panels, whose lookup refuses it.
    return display >= DdcDisplayServices::firstId ? static_cast<DisplayServices&>(*m_monitors) : *m_panels;
}

bool CombinedDisplayServices::activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::uint32_t panels = 0;
    // A failed panel listing still leaves the monitors.
    const bool panelsListed = m_panels->activeDisplayList(capacity, ids, &panels);
    // Whatever a failed listing left in the count is dropped, so that the monitors start at ids[0]
    // with the full capacity.
    if (!panelsListed)
        panels = 0;
    std::uint32_t monitors = 0;
    // With capacity 4 and one panel, the monitors get room for 3 and write from ids[1] on. The
    // subtraction relies on the panels reporting no more than the capacity.
    const bool monitorsListed = m_monitors->activeDisplayList(capacity - panels, ids + panels, &monitors);
    *count = panels + (monitorsListed ? monitors : 0);
    return panelsListed || monitorsListed;
}

bool CombinedDisplayServices::hasCurrentMode(DisplayId display)
{
    return partFor(display).hasCurrentMode(display);
}

bool CombinedDisplayServices::readBrightness(DisplayId display, float* value)
{
    return partFor(display).readBrightness(display, value);
}

bool CombinedDisplayServices::writeBrightness(DisplayId display, float value)
{
    return partFor(display).writeBrightness(display, value);
}

bool CombinedDisplayServices::describeDisplay(DisplayId display, Description* description)
{
    return partFor(display).describeDisplay(display, description);
}

bool CombinedDisplayServices::setBrightnessRange(DisplayId display, std::uint16_t lowest, std::uint16_t highest)
{
    return partFor(display).setBrightnessRange(display, lowest, highest);
}

void CombinedDisplayServices::setDisplaysChanged(const std::function<void()>& changed)
{
    m_panels->setDisplaysChanged(changed);
    m_monitors->setDisplaysChanged(changed);
}

bool CombinedDisplayServices::announceChanges(const std::function<void()>& announced)
{
    // False when the panels have no source of device events; the callback is then not kept.
    return m_panels->announceChanges(announced);
}

bool CombinedDisplayServices::answeringDisplays(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::uint32_t panels = 0;
    const bool panelsListed = m_panels->answeringDisplays(capacity, ids, &panels);
    if (!panelsListed)
        panels = 0;
    std::uint32_t monitors = 0;
    // With capacity 1, an answering panel leaves no room, and the monitors are still called, with
    // a capacity of 0.
    const bool monitorsListed = m_monitors->answeringDisplays(capacity - panels, ids + panels, &monitors);
    *count = panels + (monitorsListed ? monitors : 0);
    return panelsListed || monitorsListed;
}
