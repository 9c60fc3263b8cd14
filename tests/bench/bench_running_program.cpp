// The real program, started exactly as app/main.cpp starts it (applicationMain, the real
// MainMenu, the real platform services), with a probe on the menu slider that times every
// slider event on the main thread. Driven by drag.py on the test desktop; not a test.
//
// What is timed: from the moment a mouse move reaches the slider's track (an event filter on the
// track, which Qt calls before the track handles the event) to the moment the slider's action
// has been served (a slot on KeyRespondingSlider::action connected after the controller's, so Qt
// calls it right after the controller's sliderChanged returns). That is sliderChanged with its
// store update, panel write and overlay change, plus the track's own handling of the move (a
// position from the pixel, a value set, the signal sent), which is small and counted against
// us. Moves that change no level send no action and are not counted.
//
// The times, in nanoseconds, are kept in memory and written out when the mouse button is
// released on the track: one line per drag to the file named by SOLVANE_BENCH_TIMES, appended.

#include "ApplicationMain.h"
#include "KeyRespondingSlider.h"
#include "DesktopServices.h"
#include "MainMenu.h"
#include "SolvaneAppDelegate.h"

#include <QEvent>
#include <QFile>
#include <QObject>
#include <QSlider>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class SliderProbe : public QObject {
public:
    SliderProbe(KeyRespondingSlider& slider, QString path)
        : m_path(std::move(path))
    {
        m_times.reserve(4096);
        slider.track()->installEventFilter(this);
        // After MainMenu::instantiate has connected the controller: called after it.
        QObject::connect(&slider, &KeyRespondingSlider::action, this, [this] {
            if (!m_moveStart)
                return;
            const auto elapsed = std::chrono::steady_clock::now() - *m_moveStart;
            m_times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
            m_moveStart.reset();
        });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove)
            m_moveStart = std::chrono::steady_clock::now();
        else if (event->type() == QEvent::MouseButtonRelease)
            writeOut();
        return false;
    }

private:
    void writeOut()
    {
        m_moveStart.reset();
        QFile file(m_path);
        if (!m_path.isEmpty() && file.open(QIODevice::Append)) {
            QByteArray line;
            for (const std::int64_t ns : m_times)
                line += QByteArray::number(static_cast<qlonglong>(ns)) + ' ';
            file.write(line.trimmed() + '\n');
        }
        m_times.clear();
    }

    QString m_path;
    std::optional<SteadyTime> m_moveStart;
    std::vector<std::int64_t> m_times;
};

// MainMenu as the program loads it, with the probe put on its slider once it is connected.
class ProbedMainMenu final : public InterfaceDefinition {
public:
    explicit ProbedMainMenu(PlatformServices services)
        : m_menu(std::move(services))
    {
    }

    void initializeClasses() override { m_menu.initializeClasses(); }
    void instantiate() override
    {
        m_menu.instantiate();
        if (KeyRespondingSlider* slider = m_menu.controller()->bSlider)
            m_probe = std::make_unique<SliderProbe>(*slider, qEnvironmentVariable("SOLVANE_BENCH_TIMES"));
    }
    void awakeFromNib() override { m_menu.awakeFromNib(); }
    void applicationWillTerminate() override { m_menu.applicationWillTerminate(); }

private:
    MainMenu m_menu;
    std::unique_ptr<SliderProbe> m_probe;
};

} // namespace

int main(int argc, char** argv)
{
    return applicationMain(argc, argv, [] { return std::make_unique<ProbedMainMenu>(makeDesktopServices()); });
}
