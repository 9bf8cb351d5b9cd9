// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DriveWatcher.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The fields of a kernel device event that tell what it is about.
struct Uevent
{
    std::string_view action, subsystem, type, path;

    // "ACTION@DEVPATH", then "KEY=VALUE" fields, each ending in a zero.
    static Uevent parse(std::string_view message)
    {
        Uevent event;
        for (size_t at = 0; at < message.size();) {
            const std::string_view field(message.data() + at, strnlen(message.data() + at, message.size() - at));
            at += field.size() + 1;
            const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
                if (field.size() > key.size() && field.compare(0, key.size(), key) == 0)
                    return field.substr(key.size());
                return std::nullopt;
            };
            if (const auto v = value("ACTION="))
                event.action = *v;
            else if (const auto v = value("SUBSYSTEM="))
                event.subsystem = *v;
            else if (const auto v = value("DEVTYPE="))
                event.type = *v;
            else if (const auto v = value("DEVPATH="))
                event.path = *v;
        }
        return event;
    }
};

// The kernel's announcements of new, gone and changed block devices and of
// changes to the mount table.
class KernelDriveChanges : public DriveChanges
{
public:
    explicit KernelDriveChanges(const DriveSources &sources)
    {
        if (isFileSystem(sources.sysfs, kSysfsMagic))
            watchDevices();
        watchMountTable(sources.mountInfo);
    }

    ~KernelDriveChanges() override
    {
        if (m_udevMonitor)
            udev_monitor_unref(m_udevMonitor);
        if (m_udev)
            udev_unref(m_udev);
        for (const int fd : {m_kernelEvents, m_mountInfo}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    KernelDriveChanges(const KernelDriveChanges &) = delete;
    KernelDriveChanges &operator=(const KernelDriveChanges &) = delete;

    // One poll(2) for all of it; what it cannot tell counts as changed.
    DriveChangeSet sinceLastAsked(const std::vector<std::string> &floppies) override
    {
        std::array<pollfd, 3> fds = {};
        nfds_t count = 0;
        const auto add = [&](int fd, short events) {
            if (fd < 0)
                return -1;
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        const int kernelAt = add(m_kernelEvents, POLLIN);
        const int udevAt = add(m_udevMonitor ? udev_monitor_get_fd(m_udevMonitor) : -1, POLLIN);
        const int mountAt = add(m_mountInfo, POLLPRI);
        if (count == 0 || ::poll(fds.data(), count, 0) < 0)
            return {};
        DriveChangeSet changed{kernelAt < 0 || udevAt < 0, mountAt < 0};
        if (kernelAt >= 0 && fds[kernelAt].revents != 0 && takeKernelEvents(floppies))
            changed.devices = true;
        if (udevAt >= 0 && fds[udevAt].revents != 0 && takeUdevEvents())
            changed.devices = true;
        if (mountAt >= 0 && fds[mountAt].revents != 0)
            changed.mounts = true;
        return changed;
    }

private:
    static constexpr long kSysfsMagic = 0x62656572;
    static constexpr long kProcMagic = 0x9fa0;

    static bool isFileSystem(const fs::path &path, long magic)
    {
        struct statfs fileSystem = {};
        return ::statfs(path.c_str(), &fileSystem) == 0 && fileSystem.f_type == magic;
    }

    // mountinfo reports a change of the mount table only when it is the
    // kernel's own file, in /proc.
    void watchMountTable(const fs::path &mountInfo)
    {
        const int fd = ::open(mountInfo.c_str(), O_RDONLY | O_CLOEXEC);
        struct statfs fileSystem = {};
        if (fd >= 0 && ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == kProcMagic)
            m_mountInfo = fd;
        else if (fd >= 0)
            ::close(fd);
    }

    // The kernel's own device events, read straight from its netlink group:
    // every device of every subsystem is told there (a file system's backing
    // device at each mount, say), and most are passed over by a glance at
    // their fields. And udev's, through libudev, which come after udev has
    // recorded a device's properties (that a drive is a floppy drive), and
    // which the kernel itself filters to whole block disks.
    void watchDevices()
    {
        m_kernelEvents = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl address = {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1; // the kernel's events
        if (m_kernelEvents >= 0
            && ::bind(m_kernelEvents, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_kernelEvents);
            m_kernelEvents = -1;
        }
        m_udev = udev_new();
        if (!m_udev)
            return;
        m_udevMonitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (m_udevMonitor
            && (udev_monitor_filter_add_match_subsystem_devtype(m_udevMonitor, "block", "disk") < 0
                || udev_monitor_enable_receiving(m_udevMonitor) < 0)) {
            udev_monitor_unref(m_udevMonitor);
            m_udevMonitor = nullptr;
        }
    }

    // Takes every kernel event waiting, so that the next call tells only of
    // what comes after the look-up this one leads to; true when one of them
    // counts: a whole block disk that came or went, or a floppy drive that
    // changed. Partitions are not listed in sysfs's block folder.
    bool takeKernelEvents(const std::vector<std::string> &floppies)
    {
        bool counts = false;
        std::array<char, 8192> buffer;
        for (int taken = 0; taken < 10000; ++taken) {
            sockaddr_nl sender = {};
            socklen_t senderSize = sizeof sender;
            const ssize_t n = ::recvfrom(m_kernelEvents, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&sender), &senderSize);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ENOBUFS) { // events were lost
                    counts = true;
                    continue;
                }
                return counts || errno != EAGAIN;
            }
            if (sender.nl_pid != 0)
                continue; // not from the kernel
            const Uevent event = Uevent::parse(std::string_view(buffer.data(), static_cast<size_t>(n)));
            if (event.subsystem != "block" || event.type != "disk")
                continue;
            const std::string_view name = event.path.substr(event.path.rfind('/') + 1);
            if (event.action != "change" || std::find(floppies.begin(), floppies.end(), name) != floppies.end())
                counts = true;
        }
        return true;
    }

    // Takes every udev event waiting; any of them counts, as udev may have
    // marked the disk a floppy drive or taken the mark away.
    bool takeUdevEvents()
    {
        bool counts = false;
        for (int taken = 0; taken < 10000; ++taken) {
            udev_device *device = udev_monitor_receive_device(m_udevMonitor);
            if (!device)
                return counts || errno == ENOBUFS; // ENOBUFS: events were lost
            counts = true;
            udev_device_unref(device);
        }
        return true;
    }

    int m_kernelEvents = -1;
    udev *m_udev = nullptr;
    udev_monitor *m_udevMonitor = nullptr;
    int m_mountInfo = -1;
};

} // namespace

std::unique_ptr<DriveChanges> kernelDriveChanges(const DriveSources &sources)
{
    return std::make_unique<KernelDriveChanges>(sources);
}

} // namespace platform
