// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/MediumMark.h"

#include "platform/linux/KernelFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// A number that makes a whole file of sysfs.
template <typename Number>
bool numberIn(const fs::path &path, Number &value)
{
    return toNumber(firstLine(path), value);
}

// Whether the kernel asks the drive for media changes by itself, every few
// seconds: the device tells such changes, and its polling interval (or, at
// -1, the kernel's default for all devices) is set.
bool kernelWatches(const fs::path &block, const fs::path &sysfs)
{
    if (firstLine(block / "events").find("media_change") == std::string::npos)
        return false;
    long interval = 0;
    if (!numberIn(block / "events_poll_msecs", interval))
        return false;
    if (interval == -1 && !numberIn(sysfs / "module/block/parameters/events_dfl_poll_msecs", interval))
        return false;
    return interval > 0;
}

// Whether this user may not open the device file at all: udisks2 is asked then.
bool closedToUser(const FloppyDrive &drive)
{
    return ::access(drive.node.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// An opening of the device for reading that udisks2 makes for this user.
std::optional<FloppyDevice> openedByUdisks(const FloppyDrive &drive)
{
    FloppyDevice device;
    QString why;
    if (device.open(drive.node, drive.name, &why) != FloppyDevice::Opened::Yes)
        return std::nullopt;
    return device;
}

// Has the kernel ask the drive whether its medium changed, as every opening
// of a removable disk does (O_NONBLOCK: an empty drive opens too, and
// nothing is read); true when it did, or when the kernel asks by itself.
bool askedForChange(const FloppyDrive &drive, const fs::path &block, const fs::path &sysfs, const FloppyDevice *device)
{
    if (device && device->isOpen())
        return true;
    const int fd = ::open(drive.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (kernelWatches(block, sysfs))
        return true;
    return closedToUser(drive) && openedByUdisks(drive).has_value();
}

std::optional<KernelDriveState> driverSays(const FloppyDrive &drive, const FloppyDevice *device)
{
    if (device && device->isOpen())
        return device->driveState();
    if (std::optional<KernelDriveState> state = kernelDriveState(drive.node))
        return state;
    if (!closedToUser(drive))
        return std::nullopt;
    const std::optional<FloppyDevice> opened = openedByUdisks(drive);
    return opened ? opened->driveState() : std::nullopt;
}

} // namespace

std::optional<MediumMark> mediumMark(const FloppyDrive &drive, const fs::path &sysfs, const FloppyDevice *device)
{
    if (drive.kind == FloppyDrive::Kind::Folder || drive.node.empty() || drive.name.empty())
        return std::nullopt;
    const fs::path block = sysfs / "block" / drive.name;
    MediumMark mark;
    if (drive.kind == FloppyDrive::Kind::Kernel) {
        const std::optional<KernelDriveState> state = driverSays(drive, device);
        if (!state || state->changed)
            return std::nullopt;
        mark.generation = state->generation;
    } else if (!askedForChange(drive, block, sysfs, device) || !numberIn(block / "diskseq", mark.sequence)
               || mark.sequence == 0) {
        return std::nullopt;
    }
    // Fields 5 and 7 of the block layer's counters: writes done, sectors written.
    std::istringstream stat(readSmallFile(block / "stat").value_or(std::string()));
    quint64 fields[7] = {};
    for (quint64 &field : fields)
        stat >> field;
    if (!stat || !numberIn(block / "size", mark.sectors) || mark.sectors <= 0)
        return std::nullopt;
    mark.writes = fields[4];
    mark.written = fields[6];
    return mark;
}

} // namespace platform
