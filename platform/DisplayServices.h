#pragma once

#include <cstdint>
#include <functional>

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
