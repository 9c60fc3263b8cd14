// Where the copy of the gamma ramps that brings them back after a crash is kept: in a folder of
// the program's own that only the user may enter, never at a relative path or the root, and a
// reason for the user when no such folder can be had. The test runs as root in CI, so it can
// give folders to another user.

#include "RandrGamma.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

// What stands at <runtime>/solvane or <temp>/solvane-<uid> before the look.
enum class Prepared { nothing, ownFolder, otherUsersFolder, openFolder, fileInItsPlace, linkToOwnFolder };

struct LocationCase {
    const char* name;
    const char* runtime; // "" unset; "@" the temporary runtime folder; anything else as it is
    Prepared inRuntime;
    Prepared inTemp;
    // Where the file must be: "runtime", "temp", or "" for none.
    const char* where;
    // The words the reason must hold when there is none.
    const char* reason;
};

const LocationCase locationCases[] = {
    { "theRuntimeFolder", "@", Prepared::nothing, Prepared::nothing, "runtime", nullptr },
    { "anOwnFolderAlreadyThere", "@", Prepared::ownFolder, Prepared::nothing, "runtime", nullptr },
    { "noRuntimeFolderTheTemporaryOne", "", Prepared::nothing, Prepared::nothing, "temp", nullptr },
    { "aRelativeRuntimeFolderIsPassedOver", "run/user", Prepared::nothing, Prepared::nothing, "temp", nullptr },
    { "theRootIsPassedOver", "/", Prepared::nothing, Prepared::nothing, "temp", nullptr },
    { "anotherUsersFolderIsPassedOver", "@", Prepared::otherUsersFolder, Prepared::nothing, "temp", nullptr },
    { "aFolderOpenToOthersIsPassedOver", "@", Prepared::openFolder, Prepared::nothing, "temp", nullptr },
    { "aLinkIsPassedOver", "@", Prepared::linkToOwnFolder, Prepared::nothing, "temp", nullptr },
    { "noneCanBeHad", "@", Prepared::otherUsersFolder, Prepared::fileInItsPlace, "", "another user" },
};

void PrintTo(const LocationCase& c, std::ostream* os)
{
    *os << c.name;
}

struct StateLocation : testing::TestWithParam<LocationCase> {};

void prepare(const QString& path, Prepared what, const QString& scratch)
{
    const QByteArray name = QFile::encodeName(path);
    switch (what) {
    case Prepared::nothing:
        return;
    case Prepared::ownFolder:
        ASSERT_EQ(mkdir(name.constData(), 0700), 0);
        return;
    case Prepared::otherUsersFolder:
        ASSERT_EQ(mkdir(name.constData(), 0700), 0);
        ASSERT_EQ(chown(name.constData(), 65534, 65534), 0) << "the test needs root to give a folder away";
        return;
    case Prepared::openFolder:
        ASSERT_EQ(mkdir(name.constData(), 0700), 0);
        ASSERT_EQ(chmod(name.constData(), 0755), 0);
        return;
    case Prepared::fileInItsPlace: {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        return;
    }
    case Prepared::linkToOwnFolder:
        // A folder that would pass every other check.
        ASSERT_EQ(mkdir(QFile::encodeName(scratch).constData(), 0700), 0);
        ASSERT_EQ(symlink(QFile::encodeName(scratch).constData(), name.constData()), 0);
        return;
    }
}

TEST_P(StateLocation, isAPrivateFolderOfTheProgramsOwn)
{
    const LocationCase& c = GetParam();
    QTemporaryDir runtimeRoot;
    QTemporaryDir tempRoot;
    ASSERT_TRUE(runtimeRoot.isValid() && tempRoot.isValid());
    const QString runtime = QString::fromLatin1(c.runtime) == QLatin1String("@") ? runtimeRoot.path()
                                                                                : QString::fromLatin1(c.runtime);
    const QString runtimeFolder = runtimeRoot.path() + QStringLiteral("/solvane");
    const QString tempFolder = tempRoot.path() + QStringLiteral("/solvane-%1").arg(geteuid());
    prepare(runtimeFolder, c.inRuntime, runtimeRoot.filePath(QStringLiteral("elsewhere")));
    prepare(tempFolder, c.inTemp, tempRoot.filePath(QStringLiteral("elsewhere")));

    const RandrGamma::StateLocation location
        = RandrGamma::stateLocationIn(runtime, tempRoot.path(), QStringLiteral("gamma-1.0"));
    const std::string where(c.where);
    if (where.empty()) {
        EXPECT_TRUE(location.file.isEmpty()) << location.file.toStdString();
        EXPECT_TRUE(location.problem.contains(QLatin1String(c.reason))) << location.problem.toStdString();
        return;
    }
    const QString folder = where == "runtime" ? runtimeFolder : tempFolder;
    EXPECT_EQ(location.file, folder + QStringLiteral("/gamma-1.0"));
    EXPECT_TRUE(location.problem.isEmpty()) << location.problem.toStdString();
    struct stat status {};
    ASSERT_EQ(lstat(QFile::encodeName(folder).constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/solvane")) && runtime == QLatin1String("/")) << "made at the root";
}

INSTANTIATE_TEST_SUITE_P(Table, StateLocation, testing::ValuesIn(locationCases),
    [](const testing::TestParamInfo<LocationCase>& param) { return std::string(param.param.name); });

} // namespace
