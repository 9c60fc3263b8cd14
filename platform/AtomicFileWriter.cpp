#include "AtomicFileWriter.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    std::size_t left = static_cast<std::size_t>(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

QByteArray directoryOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

// The file a chain of symbolic links at `path` ends in (itself when it is none, the named
// path when the last link dangles); empty for a loop. The new contents go there, so a link
// kept by a dotfile set-up stays a link.
QByteArray linkTarget(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer);
        if (n < 0)
            return path;
        QByteArray next(buffer, n);
        if (!next.startsWith('/'))
            next = directoryOf(path) + '/' + next;
        path = next;
    }
    return {};
}

// A new file beside `target` under a name no other writer uses; `mode` less the umask.
int createTemporary(const QByteArray& target, QByteArray* name, unsigned mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = target + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& contents, unsigned newFileMode)
{
    const QByteArray target = linkTarget(QFile::encodeName(path));
    if (target.isEmpty()) {
        errno = ELOOP;
        return false;
    }
    const QByteArray directory = directoryOf(target);
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    QByteArray temporary;
    int fd = createTemporary(target, &temporary, newFileMode);
    if (fd < 0 && errno == ENOENT && QDir().mkpath(QFile::decodeName(directory)))
        fd = createTemporary(target, &temporary, newFileMode);
    if (fd < 0)
        return false;
    bool ok = (!exists || ::fchmod(fd, existing.st_mode & 07777) == 0) && writeAll(fd, contents)
        && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        errno = error;
        return false;
    }
    const int dirFd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    ok = ::fsync(dirFd) == 0;
    const int error = errno;
    ::close(dirFd);
    errno = error;
    return ok;
}

