#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` with `contents`, complete or not at all: a new file of a unique
// name beside the target, written and flushed to the disk, renamed over the target, the
// directory flushed. A process killed at any moment, or two processes writing at once, leave
// either the old file or a complete new one, never a torn or empty one.
//
// A symbolic link at `path` is followed (link chains, relative targets) and stays a link; a
// link loop fails. An existing file keeps its permission bits; a new one gets `newFileMode` less
// the umask. Missing directories above the file are made. Anything but a regular file at the
// target (a directory, a device) fails and is left alone.
//
// Blocking (it waits for the disk): call it from a worker thread where the caller must not
// wait. Any thread; touches nothing but the file system. False when any step failed (errno
// tells which); the old file is then unchanged and no temporary file is left.
bool writeFileAtomically(const QString& path, const QByteArray& contents, unsigned newFileMode = 0666);
