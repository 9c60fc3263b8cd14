#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The display services the panel operations stand on: the list of active displays, whether a
// display has a current mode, and its "brightness" float parameter.
//
// Every method may be called from any thread, also from two threads at once (the watcher reads
// while the main thread writes). No method blocks for long: a slow or absent backend fails.
class DisplayServices {
public:
    using DisplayId = std::uint32_t;

    virtual ~DisplayServices() = default;

    // Stores the identifiers of up to `capacity` active displays, in list order, into `ids` and
    // their number into `*count`. Returns false when the list cannot be had; the caller then
    // counts zero displays. Identifiers stay valid for the life of this object: a display that
    // went away in the meantime simply fails the calls below.
    virtual bool activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) = 0;

    // True when the display is on and shows a picture.
    virtual bool hasCurrentMode(DisplayId display) = 0;

    // Reads the "brightness" parameter, 0.0 (lowest) to 1.0 (full), into `*value`. False when the
    // display has no such parameter or it cannot be read now; `*value` is then left alone.
    virtual bool readBrightness(DisplayId display, float* value) = 0;

    // Writes the "brightness" parameter. The value is handed on as given; the backend maps it
    // onto what the device can do, and may leave out a write that would not change what the
    // device holds. True when the device holds the value afterwards; false when it could not be
    // written (NaN, device gone, refused).
    virtual bool writeBrightness(DisplayId display, float value) = 0;

    // What people and the preferences know a display by.
    struct Description {
        std::string model;     // the monitor's own name ("DELL U2720Q"); empty where unknown
        std::string connector; // where it is plugged in ("card0-DP-1"); empty where unknown
        // Stays the same across reconnects and runs, whatever port or bus the display is on (a
        // monitor's EDID); empty where the display has none, and then nothing is kept for it.
        std::string identity;
        // The steps of the device's own brightness scale that panel brightness 1.0 reaches, 0
        // where its range cannot be chosen (a backlight).
        std::uint16_t maximum = 0;
        std::vector<std::uint8_t> edid; // the monitor's EDID (its first block at least); empty where unknown
    };
    // Fills `*description` for a listed display. False when the backend describes none (the
    // default) or the display is gone.
    virtual bool describeDisplay(DisplayId display, Description* description)
    {
        (void)display;
        (void)description;
        return false;
    }

    // Chooses the device values that panel brightness 0.0 and 1.0 stand for on a display whose
    // Description has a maximum: later writes map linearly between them (`lowest` ≤ `highest` ≤
    // maximum; values beyond are limited to the maximum, and `lowest` to `highest`). The choice
    // belongs to the display's identity and holds across reconnects for the life of this object;
    // a value already written is written again within the new range. False where the range cannot
    // be chosen (the default) or the display is gone.
    virtual bool setBrightnessRange(DisplayId display, std::uint16_t lowest, std::uint16_t highest)
    {
        (void)display;
        (void)lowest;
        (void)highest;
        return false;
    }

    // `changed` is called, on any thread and without locks of this object held, whenever the
    // list of displays or their descriptions may have changed (a monitor plugged in or out, one
    // left out). Replaces the earlier one; an empty function sets none. Once this returns, the
    // earlier one is not called again. The default never calls it.
    virtual void setDisplaysChanged(const std::function<void()>& /*changed*/) {}

    // Asks to be told of brightness changes: from then on `announced` is called whenever a
    // display may have changed its brightness, whoever changed it (this process, another tool,
    // the driver's own hot keys). It is called on any thread, must return at once and must not
    // call into this object. False where the displays announce nothing (then it is never called)
    // and every change must be found by reading. Once per object.
    virtual bool announceChanges(const std::function<void()>& /*announced*/) { return false; }

    // The answering displays among the first `capacity` listed, in list order: with a current mode
    // and a readable brightness. False when the list cannot be had. A backend that is told of every
    // change of its devices may answer from what it found before; this one asks each display.
    virtual bool answeringDisplays(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
    {
        if (!activeDisplayList(capacity, ids, count))
            return false;
        std::uint32_t answering = 0;
        for (std::uint32_t i = 0; i < *count; ++i) {
            float scratch = 0.0f;
            if (hasCurrentMode(ids[i]) && readBrightness(ids[i], &scratch))
                ids[answering++] = ids[i];
        }
        *count = answering;
        return true;
    }
};
