#pragma once

#include "Darkening.h"
#include "FramePacer.h"

#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Darkening through the gamma ramps of the X screen's CRTCs (RandR 1.2), for sessions where no
// compositing manager could blend a translucent window.
//
// The ramps change global display state that outlives the process: whatever is written stays
// on the monitors after a crash. So the lifecycle is: the first apply() reads and keeps the
// ramps of every CRTC and saves them to the state file before it writes anything; restore()
// writes them back and removes the file; a later start finds a file left by a killed process
// and hands it to recover(). It never writes ramps it did not derive from the kept ones, and
// never touches a CRTC without gamma (size 0).
//
// As a way to darken: show() darkens the ramps by the opacity, hide() writes the kept ones
// back. Works on a connection it does not own; every request that can fail is checked. Main
// thread only (or whichever thread owns the connection's use).
class RandrGamma final : public Darkening {
public:
    struct Ramps {
        uint32_t crtc = 0;
        std::vector<uint16_t> red, green, blue;
    };

    // `stateFile`: where the kept ramps are saved while they are changed (its directory must
    // exist); empty when no place for it could be had, and then the ramps are never changed
    // (a crash would leave them dark for good) and `stateProblem` says why. Nothing is read or
    // written until apply().
    RandrGamma(xcb_connection_t* connection, xcb_window_t root, QString stateFile, QString stateProblem = {});
    // Writes the kept ramps back.
    ~RandrGamma() override;

    // `afterUse` runs after every use of the connection by the Darkening operations (events
    // that came meanwhile wait in xcb's queue, where its owner's socket notifier cannot see
    // them).
    void setAfterUse(std::function<void()> afterUse) { m_afterUse = std::move(afterUse); }

    // The gamma ramps have no frame: they darken every CRTC of the X screen.
    void setFrame(const QRectF&) override { }
    // The ramps carry the opacity from now on (apply()), until hide(), which restores them.
    void show() override;
    void hide() override;
    bool isShown() const override { return m_shown && m_active; }
    // Shown exactly, paced once a frame while shown.
    void setOpacity(float opacity) override;
    float opacity() const override { return m_wanted; }
    // A screen is the RandR output its CRTC drives; a CRTC that drives several (a clone) takes
    // the first of them darkened apart. Paced like setOpacity().
    void setScreenOpacity(const QString& screen, std::optional<float> opacity) override;
    bool darkensScreensApart() const override { return way() != Way::none; }
    Way way() const override { return m_available && !m_stateFile.isEmpty() ? Way::gammaRamps : Way::none; }
    QString problem() const override;

    // Whether the server offers gamma ramps (RandR 1.2 or later).
    bool available() const { return m_available; }

    // Shows `opacity` (0.0 clear to 1.0 black, clamped) as every kept ramp scaled by
    // (1 - opacity), in double precision, rounded to the nearest step; a CRTC whose screen is
    // darkened apart by its own opacity instead. The first call after
    // construction or restore() reads and keeps the ramps (those of a state file that is still
    // there, whose ramps were never written back, in place of what the CRTCs hold); the state
    // file is written before the first ramp that differs from the kept ones. False when a write
    // was refused or the state file could not be written (then nothing is changed).
    bool apply(float opacity);
    // Writes the kept ramps back unchanged, removes the state file and forgets the ramps; does
    // nothing when none are kept. True when every CRTC that is still there took its ramps.
    bool restore();
    // Whether ramps are kept now (between the first apply and restore).
    bool active() const { return m_active; }
    // The CRTCs changed (RandR screen or CRTC change): CRTCs that appeared are read and kept,
    // those gone are dropped, one whose gamma size changed is read again; the darkening is
    // written again to all of them. Nothing when no ramps are kept.
    void screenChanged();

    // Writes the ramps saved in `stateFile` by a process that ended without restoring them to
    // the CRTCs of `root`, then removes it. Missing file: nothing. A CRTC that is gone or whose
    // size changed is skipped; a damaged file is removed. A file whose ramps could not be
    // written (the server refused them or did not answer) stays, for the next try. True when
    // ramps were written.
    static bool recover(xcb_connection_t* connection, xcb_window_t root, const QString& stateFile);

    // Where the kept ramps wait while they are changed: `file`, or an empty one and the
    // `problem` (a sentence for the user) when no place can be had.
    struct StateLocation {
        QString file;
        QString problem;
    };
    // The state file of this X screen, gamma-<display>.<screen>, in a folder of the program's
    // own that only the user may enter: solvane in $XDG_RUNTIME_DIR, else solvane-<uid> in the
    // temporary folder ($TMPDIR, /tmp). A folder is made with mode 0700 and taken only when it
    // is a directory (not a link) owned by the user with no access for group or others; a
    // parent that is not an absolute path, or is the root, is passed over.
    static StateLocation sessionStateLocation();
    static StateLocation stateLocationIn(const QString& runtimeDir, const QString& tempDir, const QString& fileName);
    // sessionStateLocation().file.
    static QString sessionStateFile();

    // What the CRTCs of `root` hold now, those with gamma only (tests and benchmarks).
    static std::vector<Ramps> readAll(xcb_connection_t* connection, xcb_window_t root);
    // Writes every ramp set of `ramps`, checked; true when all were taken.
    static bool writeAll(xcb_connection_t* connection, const std::vector<Ramps>& ramps);
    // `kept` scaled by (1 - opacity) as apply() writes it.
    static Ramps scaled(const Ramps& kept, float opacity);

private:
    bool saveState() const;
    bool draw();
    void readOutputNames();
    float opacityOf(uint32_t crtc, float desktop) const;

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    QString m_stateFile;
    QString m_stateProblem;
    bool m_available = false;
    bool m_active = false;
    bool m_saved = false;
    float m_opacity = 0.0f;
    std::vector<Ramps> m_kept;
    // The names of the outputs each kept CRTC drives, read with the ramps.
    std::map<uint32_t, std::vector<QString>> m_outputNames;
    std::map<QString, float> m_screenOpacities;
    // As a way to darken: shown, and the opacity wanted.
    bool m_shown = false;
    float m_wanted = 0.0f;
    std::function<void()> m_afterUse;
    FramePacer m_pacer;
};
