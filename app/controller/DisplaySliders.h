#pragma once

#include "DisplayServices.h"
#include "PanelBrightness.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class KeyRespondingSlider;
class PreferencesStore;
class QAction;
class QFormLayout;
class QGroupBox;
class QMenu;
class QSpinBox;
class QWidgetAction;
class ScreenList;
class SolvaneAppDelegate;

// The "Displays" part of the status menu and the monitors' ranges in the settings window.
//
// Where more than one display answers, the menu shows one slider per display, on the level scale
// of the main slider, that moves only its display: the level becomes the panel brightness as the
// main slider's does, written to that display alone. Below 1.0 its screen alone is darkened, at
// the main slider's opacity for that level, where the darkening can darken screens apart and the
// screen that shows the display is known (by its connector's name or its EDID); elsewhere only its backlight is held low, and no other
// screen is ever darkened for it. A level applied through the main slider (or any source of
// sliderChanged) moves every display again, takes back every screen's own darkening, and these
// sliders follow it.
//
// A display is known by its identity (a monitor's EDID), never by its bus or list position: the
// level of its own slider and its range are kept in the preferences under that identity and come
// back when it is plugged in again. A display without an identity keeps nothing.
//
// Follows the display services' change notices (a monitor plugged in or out). Main thread only.
class DisplaySliders final : public QObject {
    Q_OBJECT

public:
    // `before` is the menu item the part goes in front of; `ranges` the settings window's box for
    // the monitors' ranges, hidden while no display offers one; `screens` tells which screen
    // shows a display. All outlive this object.
    DisplaySliders(SolvaneAppDelegate& controller, DisplayServices& displays, PreferencesStore& preferences,
                   const ScreenList& screens, QMenu& menu, QAction* before, QGroupBox& ranges);
    ~DisplaySliders() override;

    DisplaySliders(const DisplaySliders&) = delete;
    DisplaySliders& operator=(const DisplaySliders&) = delete;

    // Lists the answering displays anew and rebuilds both parts; gives each display the level
    // kept for it. Runs by itself on each change notice.
    void reload();

    struct Row {
        DisplayServices::DisplayId id = 0;
        QString name;     // as the menu shows it
        QString key;      // the preferences' name for the display; empty: nothing kept
        bool first = false; // the display whose reading the watcher follows
        QString screen;     // its screen as QScreen::name() says, empty where not known
        QPointer<KeyRespondingSlider> slider; // null while the menu part is hidden
        QPointer<QSpinBox> lowest;            // null where the display has no range
        QPointer<QSpinBox> highest;
    };
    // The displays as last listed, in list order.
    const std::vector<Row>& rows() const { return m_rows; }

    // The preferences' name of a display identity: letters and digits kept, every other byte as
    // "_" and two hex digits, so that it is one plain key.
    static QString keyFor(const std::string& identity);

private:
    void moved(const Row& row, float level, bool keep);
    void darkenScreen(const Row& row, float level);
    void followLevel(float level);
    void rangeChanged(const Row& row);
    void buildMenuPart(bool firstIsNew);
    void buildRanges(const std::vector<std::uint16_t>& maxima);

    SolvaneAppDelegate& m_controller;
    DisplayServices& m_displays;
    PanelBrightness m_panel;
    PreferencesStore& m_preferences;
    const ScreenList& m_screens;
    QMenu& m_menu;
    QAction* m_before;
    QGroupBox& m_ranges;
    QFormLayout* m_rangesForm = nullptr;
    QWidgetAction* m_item = nullptr; // the menu part, null while hidden
    std::vector<Row> m_rows;
    std::vector<std::uint16_t> m_maxima; // of m_rows: a monitor's maximum, 0 where none
    bool m_built = false;
    QHash<QString, float> m_screenOpacities; // the screens darkened apart, and how much
};
