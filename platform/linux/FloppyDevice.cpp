// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/FloppyDevice.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/UdisksAnswer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QVariantMap>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

// Opens a diskette drive's device for reading, hands out byte ranges from it, and asks the kernel
// about its size, format and drive state. open() tries the device node first and turns to udisks2
// only when permission is refused; either way readDirectly() then tries to take the descriptor
// past the page cache. The outcome is held in m_sectorBytes: above zero, read() fetches whole
// aligned sectors, and at zero it goes through readCached(). Failed reads are thrown as Failure on
// the source side, while the kernel queries answer with zero, false or an empty optional.
QString udisksObjectPath(const std::string &name)
{
    QString path = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
    for (const char c : name) {
        // Unsigned, so that a byte above 127 gives two hex digits and not a negative number. A
        // D-Bus path element takes only letters, digits and underscores: "dm-0" becomes "dm_2d0".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_')
            path.append(QLatin1Char(c));
        else
            path.append(QStringLiteral("_%1").arg(u, 2, 16, QLatin1Char('0')));
    }
    return path;
}

namespace {

// Whether an error opening or reading a device means that no readable
// diskette is in it.
bool meansNoDiskette(int error)
{
    // A node that is gone counts like an empty drive. Permission errors are not in the list, so
    // open() leaves its retry loop on them and goes on to udisks2.
    return error == ENXIO || error == ENOMEDIUM || error == EIO || error == ENODEV || error == ENOENT;
}

// The device opened for reading through udisks2, for a user who may not
// open its device file: the descriptor, or -1 with *why.
int openThroughUdisks(const std::string &name, QString *why)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        *why = texts::kUdisksUnavailable;
        return -1;
    }
    const QString object = udisksObjectPath(name);
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"), object,
                                       QStringLiteral("org.freedesktop.UDisks2.Block"), QStringLiteral("OpenDevice"));
    QVariantMap options;
    // udisks2 then refuses at once where it would otherwise ask for a password; the call below
    // blocks this thread for up to a minute.
    options.insert(QStringLiteral("auth.no_user_interaction"), true);
    call << QStringLiteral("r") << options;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        *why = udisksReason(reply);
        return -1;
    }
    const auto handle = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0));
    if (!handle.isValid()) {
        *why = texts::kUdisksNoDevice;
        return -1;
    }
    // The handle closes its own descriptor when it goes out of scope, so the caller gets a
    // duplicate, which it owns.
    const int fd = ::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        *why = systemErrorText(errno);
    return fd;
}

} // namespace

FloppyDevice::~FloppyDevice()
{
    close();
}

FloppyDevice::FloppyDevice(FloppyDevice &&other) noexcept : m_fd(other.m_fd), m_sectorBytes(other.m_sectorBytes)
{
    other.m_fd = -1;
}

FloppyDevice &FloppyDevice::operator=(FloppyDevice &&other) noexcept
{
    // Moving onto itself would otherwise close the very descriptor to be kept.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_sectorBytes = other.m_sectorBytes;
        other.m_fd = -1;
    }
    return *this;
}

void FloppyDevice::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_sectorBytes = 0;
}

void FloppyDevice::readDirectly()
{
    int sector = 0;
    const int flags = ::fcntl(m_fd, F_GETFL);
    // O_DIRECT is set on the open descriptor, not at opening, so one that came from udisks2 is
    // treated the same. The size must be above zero because read() divides by it.
    if (flags >= 0 && ::ioctl(m_fd, BLKSSZGET, &sector) == 0 && sector > 0
        && ::fcntl(m_fd, F_SETFL, flags | O_DIRECT) == 0) {
        m_sectorBytes = sector;
        return;
    }
    m_sectorBytes = 0;
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_RANDOM);
}

FloppyDevice::Opened FloppyDevice::open(const fs::path &node, const std::string &name, QString *why)
{
    close();
    // The first opening of a kernel floppy drive after its diskette was
    // changed may fail once as if the drive were empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) {
            readDirectly();
            return Opened::Yes;
        }
        if (!meansNoDiskette(errno))
            break;
    }
    // errno is still that of the last failed opening; nothing that could change it may come
    // between.
    if (errno != EACCES && errno != EPERM)
        return meansNoDiskette(errno) ? Opened::NoDiskette : Opened::NotAllowed;
    // Taken as text now, since the D-Bus calls below may overwrite errno.
    const QString denied = systemErrorText(errno);
    QString udisks;
    m_fd = openThroughUdisks(name, &udisks);
    if (m_fd >= 0) {
        readDirectly();
        return Opened::Yes;
    }
    *why = texts::deviceRefused(denied, udisks);
    return Opened::NotAllowed;
}

QByteArray FloppyDevice::read(qint64 offset, qint64 size)
{
    if (m_sectorBytes <= 0 || size <= 0)
        return readCached(offset, size);
    // Whole sectors around what is asked for, into memory aligned as the
    // device wants it.
    const qint64 sector = m_sectorBytes;
    // With 512-byte sectors, offset 700 and size 400 give from 512 and end 1536: two sectors, of
    // which the answer starts 188 bytes in.
    const qint64 from = offset / sector * sector;
    const qint64 end = (offset + size + sector - 1) / sector * sector;
    const size_t alignment = std::max<size_t>(size_t(sector), 4096);
    const size_t length = size_t(end - from);
    // aligned_alloc wants a length that is a multiple of the alignment, so 1024 bytes are rounded
    // up to 4096.
    const std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::aligned_alloc(alignment, (length + alignment - 1) / alignment * alignment)),
        &std::free);
    if (!buffer)
        throw Failure::fromErrno(ENOMEM).onSide(Failure::Side::Source);
    qint64 done = 0;
    while (done < end - from) {
        const ssize_t got = ::pread(m_fd, buffer.get() + done, size_t(end - from - done), off_t(from + done));
        if (got < 0 && errno == EINTR)
            continue;
        // Only a refusal of the first read is taken this way. With m_sectorBytes at zero, later
        // calls go straight to readCached(); EINVAL after some bytes have arrived is an ordinary
        // failure.
        if (got < 0 && errno == EINVAL && done == 0) {
            // The device will not be read past the cache after all.
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_DIRECT);
            m_sectorBytes = 0;
            ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_RANDOM);
            return readCached(offset, size);
        }
        if (got < 0)
            throw Failure::fromErrno(errno).onSide(Failure::Side::Source);
        if (got == 0)
            break; // the device's end: enough when what was asked for is in
        done += got;
    }
    // The rounded-up tail may be missing: in the example above, 588 bytes from 512 on are enough
    // to reach 1100.
    if (from + done < offset + size)
        throw Failure(EIO, texts::kDisketteShorter).onSide(Failure::Side::Source);
    return QByteArray(buffer.get() + (offset - from), size);
}

QByteArray FloppyDevice::readCached(qint64 offset, qint64 size) const
{
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd, bytes.data() + done, size_t(size - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Failure::fromErrno(errno).onSide(Failure::Side::Source);
        // Nothing beyond the request is asked for here, so reaching the end early always means
        // missing bytes.
        if (got == 0)
            throw Failure(EIO, texts::kDisketteShorter).onSide(Failure::Side::Source);
        done += got;
    }
    return bytes;
}

qint64 FloppyDevice::size() const
{
    unsigned long long bytes = 0;
    if (::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0)
        return 0;
    return qint64(bytes);
}

std::optional<FloppyDevice::Format> FloppyDevice::kernelFormat() const
{
    floppy_struct now = {};
    if (::ioctl(m_fd, FDGETPRM, &now) != 0)
        return std::nullopt;
    // A 1.44 MB diskette gives 2880 sectors in all: 18 per track, 2 heads, 80 tracks.
    return Format{qint64(now.size), int(now.sect), int(now.head), int(now.track)};
}

bool setKernelFormat(const fs::path &node, const FloppyDevice::Format &format, QString *why)
{
    // Opened for the driver's settings alone: neither read nor written
    // through, so a write-protected diskette does not refuse it.
    const int fd = ::open(node.c_str(), O_ACCMODE | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = systemErrorText(errno);
        return false;
    }
    floppy_struct wanted = {};
    // The present settings are read first so that the fields Format does not carry go back to the
    // driver unchanged.
    bool done = ::ioctl(fd, FDGETPRM, &wanted) == 0;
    if (done) {
        wanted.size = unsigned(format.sectors);
        wanted.sect = unsigned(format.sectorsPerTrack);
        wanted.head = unsigned(format.heads);
        wanted.track = unsigned(format.tracks);
        done = ::ioctl(fd, FDSETPRM, &wanted) == 0;
    }
    // Must come before the descriptor is closed, which may change errno.
    if (!done)
        *why = systemErrorText(errno);
    ::close(fd);
    return done;
}

namespace {

std::optional<KernelDriveState> askDriver(int fd)
{
    floppy_drive_struct state = {};
    // This request has the driver poll the drive, so the change flags are not merely those of the
    // last access.
    if (::ioctl(fd, FDPOLLDRVSTAT, &state) != 0)
        return std::nullopt;
    return KernelDriveState{state.generation, (state.flags & (FD_DISK_CHANGED | FD_DISK_NEWCHANGE)) != 0};
}

} // namespace

std::optional<KernelDriveState> kernelDriveState(const fs::path &node)
{
    // O_NONBLOCK lets the opening succeed with no diskette in the drive.
    const int fd = ::open(node.c_str(), O_ACCMODE | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::optional<KernelDriveState> state = askDriver(fd);
    ::close(fd);
    return state;
}

std::optional<KernelDriveState> FloppyDevice::driveState() const
{
    // Uses the descriptor already held, so the node is not opened a second time.
    return m_fd >= 0 ? askDriver(m_fd) : std::nullopt;
}

qint64 sysfsDeviceBytes(const fs::path &sysfs, const std::string &name)
{
    QFile file(QFile::decodeName((sysfs / "class/block" / name / "size").c_str()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 sectors = file.readAll().trimmed().toLongLong(&ok);
    // sysfs counts in units of 512 bytes whatever the device's own sector size: 2880 gives
    // 1474560. Text that is not a number gives 0, like a missing file.
    return ok ? sectors * 512 : 0;
}

} // namespace platform
