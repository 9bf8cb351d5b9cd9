#include "tests/support/SmallDisk.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace {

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
