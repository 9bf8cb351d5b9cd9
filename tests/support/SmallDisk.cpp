// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/SmallDisk.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr qint64 kPage = 4096;

// Mounts a real disk of 64 KiB, which the probe's destructor unmounts again on return. Its error
// text becomes the reason, so a refused mount is explained in the skipped test.
QString whyUnavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("a small disk needs root to mount a tmpfs");
    SmallDisk probe;
    if (!probe.mount(64 * 1024))
        return probe.error();
    return {};
}

} // namespace

bool SmallDisk::available(QString *why)
{
    static const QString reason = whyUnavailable();
    if (why)
        *why = reason;
    return reason.isEmpty();
}

SmallDisk::~SmallDisk()
{
    unmount();
}

// One object holds one mount at a time: a second call without unmount() between is refused, as it
// would cover the first disk with another.
bool SmallDisk::mount(qint64 bytes)
{
    m_error.clear();
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
        return false;
    }
    if (m_mounted) {
        m_error = QStringLiteral("already mounted");
        return false;
    }
    const QByteArray where = QFile::encodeName(m_dir.path());
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("ostrivel-smalldisk", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        m_error = QStringLiteral("mounting a tmpfs of %1 bytes on %2 is refused: %3")
                      .arg(bytes)
                      .arg(m_dir.path(), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_mounted = true;
    return true;
}

// Does nothing when nothing is mounted, so the destructor may follow an explicit call. After a
// failure m_mounted stays true, so a later call tries again and mount() keeps refusing.
void SmallDisk::unmount()
{
    if (!m_mounted)
        return;
    const QByteArray where = QFile::encodeName(m_dir.path());
    if (::umount2(where.constData(), MNT_DETACH) != 0) {
        // Removing the folder now would remove what is on the disk, not the folder.
        m_dir.setAutoRemove(false);
        qWarning("SmallDisk: %s could not be unmounted: %s", where.constData(), std::strerror(errno));
        return;
    }
    m_mounted = false;
}

// Fills the disk, cuts the filler back and then measures the result. On a disk of 64 KiB with 2
// pages wanted, 65536 bytes are written, the file is cut to 57344, and 8192 bytes are free.
// O_TRUNC empties an earlier filler first, so the call can be repeated with another number.
bool SmallDisk::leaveRoom(qint64 pages)
{
    m_error.clear();
    if (!m_mounted) {
        m_error = QStringLiteral("not mounted");
        return false;
    }
    const QByteArray filler = QFile::encodeName(path() + QStringLiteral("/.filler"));
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        m_error = QStringLiteral("cannot create the filler: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Written until the disk refuses, then cut back by the room wanted.
    const QByteArray block(kPage, 'f');
    qint64 written = 0;
    int error = 0;
    for (;;) {
        // A write may take only part of the block, so what was really written is added up and the
        // loop ends only at an error.
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n < 0) {
            error = errno;
            break;
        }
        written += n;
    }
    // A page partly filled still takes a whole one, so the count is brought down to a page
    // boundary before whole pages are given back.
    written -= written % kPage;
    // Only a full disk counts, not some other write error. The size check keeps the new length
    // from going below zero: 20 pages cannot be left on a disk that took 16.
    const bool cut = error == ENOSPC && written >= pages * kPage && ::ftruncate(fd, written - pages * kPage) == 0;
    ::close(fd);
    struct statvfs st = {};
    if (!cut || ::statvfs(QFile::encodeName(path()).constData(), &st) != 0) {
        m_error = QStringLiteral("the disk did not fill up to %1 free pages (%2 bytes written, then: %3)")
                      .arg(pages)
                      .arg(written)
                      .arg(QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    const qint64 free = qint64(st.f_bavail) * qint64(st.f_bsize);
    // The file system's own count decides, since it shows whether the cut really freed the pages
    // wanted.
    if (free != pages * kPage) {
        m_error = QStringLiteral("%1 bytes free, %2 pages wanted").arg(free).arg(pages);
        return false;
    }
    return true;
}

bool SmallDisk::freeRoom()
{
    m_error.clear();
    const QByteArray filler = QFile::encodeName(path() + QStringLiteral("/.filler"));
    // A filler that is not there counts as removed, so this may be called without leaveRoom()
    // before it.
    if (::unlink(filler.constData()) != 0 && errno != ENOENT) {
        m_error = QStringLiteral("cannot remove the filler: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}
