#include "XdgAutostartLoginItems.h"

#include "AtomicFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

const QString entrySuffix = QStringLiteral(".desktop");
const QString entryGroup = QStringLiteral("[Desktop Entry]");

// The Desktop Entry quoting of one argument: in double quotes, with the four characters that
// stay special there escaped, and % doubled so that it is no field code.
QString quotedArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// The escaping of a string value in the file, applied on top of any quoting inside the value.
QString escapedValue(const QString& value)
{
    QString escaped;
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            escaped += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    if (escaped.startsWith(QLatin1Char(' ')))
        escaped.replace(0, 1, QStringLiteral("\\s"));
    return escaped;
}

// WORKAROUND: GLib and systemd's autostart generator both look for the program named in Exec
// before they turn %% into %, and systemd unescapes backslashes once more than GLib does, so no
// spelling of a path holding % or \ starts in both. Such a helper is started through a symbolic
// link beside its entry; it finds its bundle from its own executable, where the link resolves.
bool consumersCannotName(const QString& path)
{
    return path.contains(QLatin1Char('%')) || path.contains(QLatin1Char('\\'));
}

QByteArray enabledEntry(const QString& name, const QString& executable)
{
    const QString text = entryGroup + QStringLiteral("\nType=Application\nName=") + escapedValue(name)
        + QStringLiteral("\nExec=") + escapedValue(quotedArgument(executable))
        + QStringLiteral("\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

QByteArray hiddenEntry(const QString& name)
{
    const QString text = entryGroup + QStringLiteral("\nType=Application\nName=") + escapedValue(name)
        + QStringLiteral("\nHidden=true\n");
    return text.toUtf8();
}

bool removeFile(const QString& path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

bool pathExists(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), F_OK) == 0 || errno != ENOENT;
}

// A symbolic link at `link` to `target`, made under a temporary name and renamed into place.
bool linkAtomically(const QString& target, const QString& link)
{
    const QByteArray temporary = QFile::encodeName(link + QStringLiteral(".new"));
    (void)::unlink(temporary.constData());
    if (::symlink(QFile::encodeName(target).constData(), temporary.constData()) != 0)
        return false;
    if (::rename(temporary.constData(), QFile::encodeName(link).constData()) != 0) {
        (void)::unlink(temporary.constData());
        return false;
    }
    return true;
}

// The names of the entries in `directory`: nothing when it exists but cannot be read, none
// when it is not there.
std::optional<QStringList> entryNames(const QString& directory)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(QFile::encodeName(directory).constData()), ::closedir);
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR ? std::optional(QStringList()) : std::nullopt;
    QStringList names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.endsWith(entrySuffix) && name.size() > entrySuffix.size())
            names.append(name);
    }
    if (errno != 0)
        return std::nullopt;
    return names;
}

bool isTrue(const QString& value)
{
    return value == QLatin1String("true") || value == QLatin1String("1");
}

bool isFalse(const QString& value)
{
    return value == QLatin1String("false") || value == QLatin1String("0");
}

// Whether the session starts the entry at `path`: it is a desktop entry, not hidden, and not
// switched off. An entry that cannot be read is not started either.
bool entryStartsAtLogin(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool inGroup = false;
    bool sawGroup = false;
    bool starts = true;
    for (const QByteArray& rawLine : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == entryGroup;
            sawGroup = sawGroup || inGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inGroup || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Hidden") && isTrue(value))
            starts = false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && isFalse(value))
            starts = false;
    }
    return sawGroup && starts;
}

} // namespace

XdgAutostartLoginItems::XdgAutostartLoginItems(QString userDirectory, QStringList systemDirectories,
                                               std::vector<LoginHelper> helpers)
    : m_userDirectory(std::move(userDirectory))
    , m_systemDirectories(std::move(systemDirectories))
    , m_helpers(std::move(helpers))
{
}

QString XdgAutostartLoginItems::defaultUserDirectory()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are invalid and to be ignored.
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

QStringList XdgAutostartLoginItems::defaultSystemDirectories()
{
    QStringList directories;
    for (const QString& base : qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(base))
            directories.append(base + QStringLiteral("/autostart"));
    }
    if (directories.isEmpty())
        directories.append(QStringLiteral("/etc/xdg/autostart"));
    return directories;
}

bool XdgAutostartLoginItems::setLoginItemEnabled(const QString& identifier, bool enabled)
{
    for (const LoginHelper& helper : m_helpers) {
        if (helper.identifier == identifier)
            return enabled ? enable(helper) : disable(identifier);
    }
    return false;
}

bool XdgAutostartLoginItems::enable(const LoginHelper& helper)
{
    const QFileInfo executable(helper.executable);
    if (!executable.isAbsolute() || !executable.isFile() || !executable.isExecutable())
        return false;
    if (!QDir().mkpath(m_userDirectory))
        return false;

    const QString entry = m_userDirectory + QLatin1Char('/') + helper.identifier + entrySuffix;
    const QString alias = m_userDirectory + QLatin1Char('/') + helper.identifier + QStringLiteral(".launcher");
    const bool throughAlias = consumersCannotName(helper.executable);
    const bool aliasExisted = pathExists(alias);
    if (throughAlias && !linkAtomically(helper.executable, alias))
        return false;
    if (!writeFileAtomically(entry, enabledEntry(helper.name, throughAlias ? alias : helper.executable))) {
        if (throughAlias && !aliasExisted)
            (void)removeFile(alias);
        return false;
    }
    if (!throughAlias)
        (void)removeFile(alias);
    return true;
}

bool XdgAutostartLoginItems::disable(const QString& identifier)
{
    const QString entry = m_userDirectory + QLatin1Char('/') + identifier + entrySuffix;
    bool done = false;
    if (systemEntryExists(identifier)) {
        QString name = identifier;
        for (const LoginHelper& helper : m_helpers) {
            if (helper.identifier == identifier)
                name = helper.name;
        }
        done = QDir().mkpath(m_userDirectory) && writeFileAtomically(entry, hiddenEntry(name));
    } else {
        done = removeFile(entry);
    }
    // A link left behind starts nothing: it only matters while an entry names it.
    if (done)
        (void)removeFile(m_userDirectory + QLatin1Char('/') + identifier + QStringLiteral(".launcher"));
    return done;
}

bool XdgAutostartLoginItems::systemEntryExists(const QString& identifier) const
{
    for (const QString& directory : m_systemDirectories) {
        if (QFileInfo::exists(directory + QLatin1Char('/') + identifier + entrySuffix))
            return true;
    }
    return false;
}

std::optional<QList<JobDictionary>> XdgAutostartLoginItems::copyAllJobDictionaries() const
{
    QMap<QString, JobDictionary> jobs;
    QStringList directories { m_userDirectory };
    directories.append(m_systemDirectories);
    for (const QString& directory : directories) {
        const std::optional<QStringList> names = entryNames(directory);
        if (!names)
            return std::nullopt;
        for (const QString& name : *names) {
            const QString label = name.chopped(entrySuffix.size());
            // The folder read first holds the entry that counts, whatever it says.
            if (jobs.contains(label))
                continue;
            jobs.insert(label, JobDictionary {
                                   { QStringLiteral("Label"), label },
                                   { QStringLiteral("OnDemand"), entryStartsAtLogin(directory + QLatin1Char('/') + name) },
                               });
        }
    }
    return jobs.values();
}
