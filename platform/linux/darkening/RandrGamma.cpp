/*
 * Darkens by scaling the gamma ramps of the CRTCs through RandR and puts the original ramps back
 * afterwards. Opacity changes pass through the pacer to draw() and apply(), which reads the
 * originals into m_kept on first use and writes scaled copies. Scaling starts from m_kept each
 * time, so successive changes do not add up. The originals go to a state file before the first
 * write that darkens, so that recover() can bring them back after a killed run. restore() writes
 * m_kept back and removes the file once that has worked or the connection has failed.
 */
#include "RandrGamma.h"

#include "AtomicFileWriter.h"
#include "X11Support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <xcb/randr.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// First line of a state file; readState() rejects a file that starts otherwise. Four lines follow
// for each CRTC: its id and ramp size, then the red, green and blue values separated by spaces.
constexpr char stateHeader[] = "solvane-gamma-ramps 1";

// xcb hands out replies allocated with malloc(), which the caller must release with free().
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

bool randrOffersGamma(xcb_connection_t* connection)
{
    if (!connection || !xcb_get_extension_data(connection, &xcb_randr_id)->present)
        return false;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // CRTCs and their gamma requests exist since RandR 1.2, so 1.1 fails here while 1.2 and 2.0
    // pass.
    return version && (version->major_version > 1 || version->minor_version >= 2);
}

QString rampLine(const std::vector<uint16_t>& ramp)
{
    QString line;
    // Six characters hold the longest value, 65535, and its space.
    line.reserve(static_cast<qsizetype>(ramp.size()) * 6);
    for (const uint16_t value : ramp) {
        line += QString::number(value);
        line += QLatin1Char(' ');
    }
    return line.trimmed();
}

bool parseRamp(const QString& line, size_t size, std::vector<uint16_t>& ramp)
{
    const QStringList values = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A line cut short fails here, and since this comes before the resize, a damaged size in the
    // head line allocates nothing.
    if (static_cast<size_t>(values.size()) != size)
        return false;
    ramp.resize(size);
    for (size_t i = 0; i < size; ++i) {
        bool ok = false;
        // toUInt() accepts 32-bit numbers, so 70000 parses well but is refused below as too large
        // for a ramp entry.
        const uint value = values[static_cast<qsizetype>(i)].toUInt(&ok);
        if (!ok || value > 0xFFFFu)
            return false;
        ramp[i] = static_cast<uint16_t>(value);
    }
    return true;
}

// The ramps of a state file; empty when it is missing or damaged.
std::vector<RandrGamma::Ramps> readState(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    if (in.readLine() != QLatin1String(stateHeader))
        return {};
    std::vector<RandrGamma::Ramps> all;
    while (!in.atEnd()) {
        const QStringList head = in.readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (head.isEmpty())
            continue;
        bool idOk = false;
        bool sizeOk = false;
        RandrGamma::Ramps ramps;
        ramps.crtc = head.size() == 2 ? head[0].toUInt(&idOk) : 0;
        const uint size = head.size() == 2 ? head[1].toUInt(&sizeOk) : 0;
        // The conditions run from left to right, which reads the three ramp lines in the order
        // saveState() wrote them. One bad entry rejects the whole file, including the entries read
        // before it.
        if (!idOk || !sizeOk || size == 0 || !parseRamp(in.readLine(), size, ramps.red)
            || !parseRamp(in.readLine(), size, ramps.green) || !parseRamp(in.readLine(), size, ramps.blue))
            return {};
        all.push_back(std::move(ramps));
    }
    return all;
}

// The gamma size of every CRTC of `root`; CRTC id and size, size 0 included.
std::vector<std::pair<uint32_t, uint16_t>> gammaSizes(xcb_connection_t* connection, xcb_window_t root)
{
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
    if (!resources)
        return {};
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    // All requests are sent before the first reply is awaited, which costs about one round trip
    // instead of one for each CRTC. The replies are matched to the CRTCs by position.
    std::vector<xcb_randr_get_crtc_gamma_size_cookie_t> cookies;
    cookies.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_randr_get_crtc_gamma_size(connection, crtcs[i]));
    std::vector<std::pair<uint32_t, uint16_t>> sizes;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_randr_get_crtc_gamma_size_reply_t> size(
            xcb_randr_get_crtc_gamma_size_reply(connection, cookies[static_cast<size_t>(i)], nullptr));
        // A CRTC that does not answer counts as one without gamma.
        sizes.emplace_back(crtcs[i], size ? size->size : uint16_t { 0 });
    }
    return sizes;
}

std::vector<RandrGamma::Ramps> readCrtcs(xcb_connection_t* connection, const std::vector<uint32_t>& crtcs)
{
    std::vector<xcb_randr_get_crtc_gamma_cookie_t> cookies;
    cookies.reserve(crtcs.size());
    for (const uint32_t crtc : crtcs)
        cookies.push_back(xcb_randr_get_crtc_gamma(connection, crtc));
    std::vector<RandrGamma::Ramps> all;
    for (size_t i = 0; i < crtcs.size(); ++i) {
        Reply<xcb_randr_get_crtc_gamma_reply_t> gamma(xcb_randr_get_crtc_gamma_reply(connection, cookies[i], nullptr));
        // CRTCs without an answer are left out, so the result can be shorter than the list asked
        // for; callers go by the id in each entry, not by position.
        if (!gamma || gamma->size == 0)
            continue;
        const size_t size = gamma->size;
        const uint16_t* red = xcb_randr_get_crtc_gamma_red(gamma.get());
        const uint16_t* green = xcb_randr_get_crtc_gamma_green(gamma.get());
        const uint16_t* blue = xcb_randr_get_crtc_gamma_blue(gamma.get());
        // The arrays lie inside the reply, which is freed at the end of this turn, so they are
        // copied.
        all.push_back({ crtcs[i], { red, red + size }, { green, green + size }, { blue, blue + size } });
    }
    return all;
}

std::vector<uint32_t> crtcsWithGamma(const std::vector<std::pair<uint32_t, uint16_t>>& sizes)
{
    std::vector<uint32_t> crtcs;
    for (const auto& [crtc, size] : sizes) {
        if (size > 0)
            crtcs.push_back(crtc);
    }
    return crtcs;
}

} // namespace

RandrGamma::RandrGamma(xcb_connection_t* connection, xcb_window_t root, QString stateFile, QString stateProblem)
    : m_connection(connection)
    , m_root(root)
    , m_stateFile(std::move(stateFile))
    , m_stateProblem(std::move(stateProblem))
    , m_available(randrOffersGamma(connection))
    , m_pacer([this] { return draw(); }, &FramePacer::primaryScreenFrame)
{
}

// Restores directly rather than through hide(), so m_afterUse is not called here.
RandrGamma::~RandrGamma()
{
    (void)restore();
}

void RandrGamma::show()
{
    m_shown = true;
    // Draws without waiting for the frame, and applies whatever opacity was set while hidden.
    m_pacer.drawNow();
}

void RandrGamma::hide()
{
    m_shown = false;
    // Drops a redraw still waiting before the ramps are restored, so that none follows the
    // restoring.
    m_pacer.cancel();
    // Nothing was applied since the last restore, so there is nothing to write back and m_afterUse
    // is not called.
    if (!m_active)
        return;
    (void)restore();
    if (m_afterUse)
        m_afterUse();
}

void RandrGamma::setScreenOpacity(const QString& screen, std::optional<float> opacity)
{
    // No value removes the screen's own opacity, and the screen follows the desktop's again.
    if (opacity)
        m_screenOpacities[screen] = *opacity;
    else
        m_screenOpacities.erase(screen);
    if (m_shown)
        m_pacer.request();
}

// Maps each kept CRTC to the names of the outputs it drives, which is how an opacity set for a
// screen name finds its ramps. It works from m_kept and so must run again whenever that list
// changes.
void RandrGamma::readOutputNames()
{
    m_outputNames.clear();
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    crtcCookies.reserve(m_kept.size());
    for (const Ramps& kept : m_kept)
        crtcCookies.push_back(xcb_randr_get_crtc_info(m_connection, kept.crtc, XCB_CURRENT_TIME));
    for (size_t i = 0; i < m_kept.size(); ++i) {
        Reply<xcb_randr_get_crtc_info_reply_t> info(
            xcb_randr_get_crtc_info_reply(m_connection, crtcCookies[i], nullptr));
        // A CRTC without an answer gets no entry, and opacityOf() gives it the desktop's opacity.
        if (!info)
            continue;
        const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(info.get());
        const int count = xcb_randr_get_crtc_info_outputs_length(info.get());
        std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
        outputCookies.reserve(static_cast<size_t>(std::max(count, 0)));
        for (int j = 0; j < count; ++j)
            outputCookies.push_back(xcb_randr_get_output_info(m_connection, outputs[j], XCB_CURRENT_TIME));
        std::vector<QString>& names = m_outputNames[m_kept[i].crtc];
        for (const xcb_randr_get_output_info_cookie_t cookie : outputCookies) {
            Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(m_connection, cookie, nullptr));
            if (!output)
                continue;
            const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get()));
            // The name in the reply has no terminating zero, so its length must be passed along.
            names.push_back(QString::fromUtf8(name, xcb_randr_get_output_info_name_length(output.get())));
        }
    }
}

float RandrGamma::opacityOf(uint32_t crtc, float desktop) const
{
    if (m_screenOpacities.empty())
        return desktop;
    const auto names = m_outputNames.find(crtc);
    if (names == m_outputNames.end())
        return desktop;
    // Ramps belong to the CRTC, so mirrored outputs share one opacity, and the first name with its
    // own value decides. If a CRTC drives DP-1 and HDMI-1 and only HDMI-1 has a value, 0.4, both
    // are darkened by 0.4.
    for (const QString& name : names->second) {
        const auto own = m_screenOpacities.find(name);
        if (own != m_screenOpacities.end())
            return own->second;
    }
    return desktop;
}

void RandrGamma::setOpacity(float opacity)
{
    // draw() reads this value when it runs, so requests merged by the pacer show the newest
    // opacity. m_opacity, by contrast, is the one last given to apply().
    m_wanted = opacity;
    if (m_shown)
        m_pacer.request();
}

QString RandrGamma::problem() const
{
    if (!m_available)
        return QCoreApplication::translate("Darkening", "The display has no gamma ramps either.");
    // Without a place for the copy of the originals, apply() refuses to touch the ramps, so the
    // reason for the missing file is the problem to report.
    if (m_stateFile.isEmpty())
        return m_stateProblem;
    return {};
}

bool RandrGamma::draw()
{
    if (!m_shown || !m_available)
        return false;
    (void)apply(m_wanted);
    if (m_afterUse)
        m_afterUse();
    // Reported as a redraw even if apply() failed, so the pacer waits a frame before it tries
    // again.
    return true;
}

std::vector<RandrGamma::Ramps> RandrGamma::readAll(xcb_connection_t* connection, xcb_window_t root)
{
    if (!connection)
        return {};
    return readCrtcs(connection, crtcsWithGamma(gammaSizes(connection, root)));
}

bool RandrGamma::writeAll(xcb_connection_t* connection, const std::vector<Ramps>& ramps)
{
    if (!connection)
        return false;
    // All requests first, then the checks: one round trip for every CRTC together.
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(ramps.size());
    for (const Ramps& r : ramps) {
        // Only the length of red is sent, so green and blue must be as long; readCrtcs() and
        // readState() both build them that way.
        cookies.push_back(xcb_randr_set_crtc_gamma_checked(
            connection, r.crtc, static_cast<uint16_t>(r.red.size()), r.red.data(), r.green.data(), r.blue.data()));
    }
    bool all = true;
    // The check stands to the left of the &&, so each cookie is still checked after an earlier one
    // has failed.
    for (const xcb_void_cookie_t cookie : cookies)
        all = X11Support::succeeded(connection, cookie) && all;
    return all;
}

RandrGamma::Ramps RandrGamma::scaled(const Ramps& kept, float opacity)
{
    // The exact factor rather than the overlay's 8-bit alpha step: 16-bit ramps can show it.
    const double factor = 1.0 - static_cast<double>(std::clamp(opacity, 0.0f, 1.0f));
    auto scale = [factor](const std::vector<uint16_t>& ramp) {
        std::vector<uint16_t> out(ramp.size());
        // At opacity 0.25 the factor is 0.75 and 65535 becomes 49151. Opacity 0 returns the ramps
        // unchanged, and 1 makes them all zero.
        std::transform(ramp.begin(), ramp.end(), out.begin(), [factor](uint16_t value) {
            return static_cast<uint16_t>(std::lround(static_cast<double>(value) * factor));
        });
        return out;
    };
    return { kept.crtc, scale(kept.red), scale(kept.green), scale(kept.blue) };
}

bool RandrGamma::apply(float opacity)
{
    if (!m_available || m_stateFile.isEmpty())
        return false;
    // The originals are read only while none are held: once apply() has written, the CRTCs hold
    // scaled ramps, and reading those would darken them a second time.
    if (!m_active) {
        m_kept = readAll(m_connection, m_root);
        // Ramps that a killed run saved and that could not be written back since are the
        // user's; what the CRTCs hold now may be that run's darkening.
        const std::vector<Ramps> saved = readState(m_stateFile);
        for (Ramps& kept : m_kept) {
            // The size must match as well as the id, because a ramp of another length does not fit
            // the CRTC.
            const auto found = std::find_if(saved.begin(), saved.end(),
                [&kept](const Ramps& r) { return r.crtc == kept.crtc && r.red.size() == kept.red.size(); });
            if (found != saved.end())
                kept = *found;
        }
        readOutputNames();
        m_active = true;
        m_saved = false;
    }
    m_opacity = opacity;
    std::vector<Ramps> out;
    out.reserve(m_kept.size());
    bool darkens = false;
    for (const Ramps& kept : m_kept) {
        const float own = opacityOf(kept.crtc, opacity);
        // Without any opacity above 0 the originals are written back as they are, and no state
        // file is needed for that.
        darkens = darkens || own > 0.0f;
        out.push_back(scaled(kept, own));
    }
    if (darkens && !m_saved) {
        // The file must be complete before the first darkened ramp is written; otherwise a run
        // killed in between would leave the screen dark with no copy to restore. If saving fails,
        // the ramps are left alone.
        if (!saveState())
            return false;
        m_saved = true;
    }
    return writeAll(m_connection, out);
}

bool RandrGamma::restore()
{
    if (!m_active)
        return true;
    // A CRTC gone meanwhile answers with an error; the others still take their ramps.
    const bool all = writeAll(m_connection, m_kept);
    // Removed also when the server is gone: its ramps went with it, and a stale file would be
    // written to the next server.
    if (all || xcb_connection_has_error(m_connection))
        QFile::remove(m_stateFile);
    // The kept ramps are dropped even if a CRTC failed. A state file that was saved then stays,
    // and the next apply() takes that CRTC's originals from it.
    m_kept.clear();
    m_outputNames.clear();
    m_active = false;
    m_saved = false;
    return all;
}

// Brings m_kept in line with the CRTCs that exist now, then darkens them again. CRTCs that are
// gone drop out, and new ones are read.
void RandrGamma::screenChanged()
{
    // While nothing is held there is nothing to update, as the next apply() reads the CRTCs
    // itself.
    if (!m_active)
        return;
    const std::vector<std::pair<uint32_t, uint16_t>> sizes = gammaSizes(m_connection, m_root);
    std::vector<Ramps> kept;
    std::vector<uint32_t> fresh;
    for (const auto& [crtc, size] : sizes) {
        if (size == 0)
            continue;
        // A CRTC that was dimmed holds our ramps now, not its own: it keeps the ones read first.
        const auto known
            = std::find_if(m_kept.begin(), m_kept.end(), [crtc = crtc](const Ramps& r) { return r.crtc == crtc; });
        // With another size the old originals no longer fit, so the CRTC is read again like a new
        // one. Moving out of m_kept is fine here, as the whole list is replaced below.
        if (known != m_kept.end() && known->red.size() == size)
            kept.push_back(std::move(*known));
        else
            fresh.push_back(crtc);
    }
    for (Ramps& read : readCrtcs(m_connection, fresh))
        kept.push_back(std::move(read));
    m_kept = std::move(kept);
    readOutputNames();
    // The file is rewritten before apply() darkens the new CRTCs, so that it holds their originals
    // too. If nothing was saved yet, apply() saves when it first darkens.
    if (m_saved)
        (void)saveState();
    (void)apply(m_opacity);
}

bool RandrGamma::saveState() const
{
    QByteArray bytes;
    QTextStream out(&bytes);
    out << stateHeader << '\n';
    for (const Ramps& r : m_kept) {
        out << r.crtc << ' ' << r.red.size() << '\n'
            << rampLine(r.red) << '\n'
            << rampLine(r.green) << '\n'
            << rampLine(r.blue) << '\n';
    }
    // QTextStream buffers its output, so without this the end of the text could be missing from
    // bytes.
    out.flush();
    // The folder is the user's own (0700), so the file needs no wider bits than the owner's.
    return out.status() == QTextStream::Ok && writeFileAtomically(m_stateFile, bytes, 0600);
}

// Finds or makes a folder that only this user can enter and returns the file's path in it, trying
// the runtime folder first and the temporary one second. If neither will do, the path is empty and
// the problem lists why each was refused.
RandrGamma::StateLocation RandrGamma::stateLocationIn(
    const QString& runtimeDir, const QString& tempDir, const QString& fileName)
{
    const std::pair<QString, QString> candidates[] = {
        { runtimeDir, QStringLiteral("solvane") },
        { tempDir, QStringLiteral("solvane-%1").arg(geteuid()) },
    };
    QStringList refused;
    for (const auto& [parent, name] : candidates) {
        // An unset, relative or root path is passed over without a reason in the list.
        if (parent.isEmpty() || !QDir::isAbsolutePath(parent) || QDir::cleanPath(parent) == QLatin1String("/"))
            continue;
        const QString folder = QDir::cleanPath(parent) + QLatin1Char('/') + name;
        const QByteArray path = QFile::encodeName(folder);
        // A folder that is already there is accepted at this point; the checks below decide
        // whether it will do.
        if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
            refused << QCoreApplication::translate("Darkening", "%1 cannot be made (%2)")
                           .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            continue;
        }
        struct stat status {};
        // lstat() looks at a symbolic link itself rather than its target, so even a link to a
        // folder is refused.
        if (lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            refused << QCoreApplication::translate("Darkening", "%1 is no folder").arg(folder);
            continue;
        }
        if (status.st_uid != geteuid()) {
            refused << QCoreApplication::translate("Darkening", "%1 belongs to another user").arg(folder);
            continue;
        }
        // Any permission bit for group or others refuses the folder: 0755 leaves 055 and fails,
        // 0700 leaves 0 and passes.
        if ((status.st_mode & 077) != 0) {
            refused << QCoreApplication::translate("Darkening", "%1 is open to other users").arg(folder);
            continue;
        }
        return { folder + QLatin1Char('/') + fileName, {} };
    }
    // Reached with an empty list only when both candidates were passed over for their path.
    if (refused.isEmpty())
        refused << QCoreApplication::translate("Darkening", "neither XDG_RUNTIME_DIR nor the temporary folder is an absolute path");
    return { {},
        QCoreApplication::translate("Darkening",
            "The gamma ramps are not darkened either: there is no private folder for the copy of them that "
            "brings them back after a crash (%1).")
            .arg(refused.join(QStringLiteral("; "))) };
}

RandrGamma::StateLocation RandrGamma::sessionStateLocation()
{
    // The display key in the name gives displays with different keys separate files.
    return stateLocationIn(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(),
        QStringLiteral("gamma-") + QString::fromStdString(X11Support::displayKey()));
}

QString RandrGamma::sessionStateFile()
{
    return sessionStateLocation().file;
}

// Writes the ramps a killed run left in its state file back to the CRTCs. Returns true only if at
// least one saved entry still fitted and all that did were written.
bool RandrGamma::recover(xcb_connection_t* connection, xcb_window_t root, const QString& stateFile)
{
    if (!connection || !QFile::exists(stateFile))
        return false;
    std::vector<Ramps> saved = readState(stateFile);
    const std::vector<std::pair<uint32_t, uint16_t>> sizes = gammaSizes(connection, root);
    // Entries whose CRTC is gone or now has another ramp size cannot be written and are dropped.
    std::erase_if(saved, [&sizes](const Ramps& r) {
        return std::none_of(sizes.begin(), sizes.end(),
            [&r](const auto& crtc) { return crtc.first == r.crtc && crtc.second == r.red.size(); });
    });
    // Also true for a readable file in which no entry fits the present CRTCs. When the server
    // lists no CRTCs at all, nothing can be judged and the file stays.
    const bool damaged = saved.empty() && !sizes.empty();
    const bool written = !saved.empty() && writeAll(connection, saved);
    // Kept until the ramps are back: removing it after a failed write would lose them for good.
    if (written || damaged)
        QFile::remove(stateFile);
    return written;
}
