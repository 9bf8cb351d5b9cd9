// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DriveFinder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libudev.h>
#include <linux/netlink.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::string unescape(std::string_view field)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2])
            && octal(field[i + 3])) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> splitBlanks(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at >= line.size())
            break;
        const size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

template <typename Number>
bool toNumber(std::string_view text, Number &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool parseDevice(std::string_view text, unsigned &major, unsigned &minor)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && toNumber(text.substr(0, colon), major)
        && toNumber(text.substr(colon + 1), minor);
}

std::optional<std::string> readSmallFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string firstLine(const fs::path &path)
{
    const std::optional<std::string> text = readSmallFile(path);
    if (!text)
        return {};
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// KEY=VALUE lines, as in a uevent file.
std::map<std::string, std::string> keyValues(const std::string &text, std::string_view prefix = {})
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        line.erase(0, prefix.size());
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// "fd12" -> 12; anything else -> nullopt.
std::optional<unsigned> kernelFloppyNumber(const std::string &name)
{
    if (name.size() < 3 || name.compare(0, 2, "fd") != 0)
        return std::nullopt;
    unsigned number = 0;
    if (!toNumber(std::string_view(name).substr(2), number))
        return std::nullopt;
    return number;
}

// Splits a text into runs of digits and runs of other characters, so that
// "1-1.10" sorts after "1-1.9" and "sdaa" after "sdz".
struct NaturalKey
{
    std::vector<std::pair<unsigned long long, std::string>> parts;

    explicit NaturalKey(std::string_view text)
    {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = at;
            const bool digits = std::isdigit(static_cast<unsigned char>(text[at])) != 0;
            while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0) == digits)
                ++end;
            const std::string_view run = text.substr(at, end - at);
            if (digits) {
                unsigned long long value = 0;
                toNumber(run, value);
                parts.emplace_back(value, std::string());
            } else {
                // Words sort after numbers, and a shorter word first: "sdz" before "sdaa".
                parts.emplace_back((1ULL << 63) + run.size(), std::string(run));
            }
            at = end;
        }
    }

    friend bool operator<(const NaturalKey &a, const NaturalKey &b) { return a.parts < b.parts; }
};

struct UsbPlace
{
    std::string port; // "1-1.2"
    std::string unit; // the SCSI logical unit: "0"
    std::string interfaceClass;
    std::string interfaceSubClass;
};

// Walks from a block device up its device path to the USB interface it
// hangs on, if any.
std::optional<UsbPlace> usbPlace(const fs::path &sysfs, const fs::path &blockDir)
{
    std::error_code error;
    const fs::path root = fs::canonical(sysfs, error);
    if (error)
        return std::nullopt;
    fs::path at = fs::canonical(blockDir, error);
    if (error)
        return std::nullopt;
    std::string unit;
    while (at.has_relative_path() && at != root && at.parent_path() != at) {
        const std::string name = at.filename().string();
        // A SCSI device: host:channel:target:lun.
        if (unit.empty() && std::count(name.begin(), name.end(), ':') == 3)
            unit = name.substr(name.rfind(':') + 1);
        if (fs::exists(at / "bInterfaceClass", error)) {
            UsbPlace place;
            place.port = at.parent_path().filename().string();
            place.unit = unit.empty() ? "0" : unit;
            place.interfaceClass = firstLine(at / "bInterfaceClass");
            place.interfaceSubClass = firstLine(at / "bInterfaceSubClass");
            return place;
        }
        at = at.parent_path();
    }
    return std::nullopt;
}

struct Found
{
    FloppyDrive drive;
    unsigned number = 0; // of a kernel drive
};

// The folder is there. A mount point whose diskette was taken out while its
// file system stayed mounted answers even for itself with an error (an I/O
// error, no medium): it is still there, only its diskette is not.
bool folderIsThere(const fs::path &path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    return errno != ENOENT && errno != ENOTDIR;
}

// Where each drive's diskette is mounted now, with its whole file system;
// for a folder, whether anything is mounted on it.
void markMounted(std::vector<FloppyDrive> &drives, const std::vector<MountEntry> &mounts)
{
    for (FloppyDrive &drive : drives) {
        if (drive.kind == FloppyDrive::Kind::Folder) {
            const fs::path wanted = drive.folder.lexically_normal();
            for (const MountEntry &mount : mounts) {
                if (mount.mountPoint.lexically_normal() == wanted)
                    drive.mountedAt = mount.mountPoint;
            }
            continue;
        }
        for (const MountEntry &mount : mounts) {
            if (mount.major == drive.major && mount.minor == drive.minor && mount.root == "/") {
                drive.mountedAt = mount.mountPoint;
                drive.mountedType = mount.fsType;
                drive.mountedOptions = mount.superOptions;
                break;
            }
        }
    }
}

} // namespace

UdevProperty systemUdev()
{
    // One libudev context for the lookups of one finder; it reads what udev
    // recorded for a device when asked, so a new drive is seen at once.
    std::shared_ptr<udev> context(udev_new(), [](udev *context) {
        if (context)
            udev_unref(context);
    });
    return [context](unsigned major, unsigned minor, const std::string &key) -> std::string {
        if (!context)
            return {};
        udev_device *device = udev_device_new_from_devnum(context.get(), 'b', makedev(major, minor));
        if (!device)
            return {};
        const char *value = udev_device_get_property_value(device, key.c_str());
        std::string result = value ? value : "";
        udev_device_unref(device);
        return result;
    };
}

bool MountEntry::readOnly() const
{
    return mountOptions == "ro" || mountOptions.compare(0, 3, "ro,") == 0;
}

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    std::vector<MountEntry> entries;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::vector<std::string_view> fields = splitBlanks(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 7 || dash - fields.begin() < 6 || fields.end() - dash < 3)
            continue;
        MountEntry entry;
        if (!toNumber(fields[0], entry.id) || !toNumber(fields[1], entry.parent)
            || !parseDevice(fields[2], entry.major, entry.minor))
            continue;
        entry.root = unescape(fields[3]);
        entry.mountPoint = unescape(fields[4]);
        entry.mountOptions = unescape(fields[5]);
        entry.fsType = unescape(dash[1]);
        entry.source = unescape(dash[2]);
        if (fields.end() - dash >= 4)
            entry.superOptions = unescape(dash[3]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountEntry> readMountInfo(const fs::path &path)
{
    const std::optional<std::string> text = readSmallFile(path);
    return text ? parseMountInfo(*text) : std::vector<MountEntry>();
}

namespace {

// The block device in sysfs as a floppy drive; nothing when it is no floppy
// drive.
std::optional<Found> floppyOf(const DriveSources &sources, const fs::path &dir)
{
    FloppyDrive drive;
    drive.name = dir.filename().string();
    if (!parseDevice(firstLine(dir / "dev"), drive.major, drive.minor))
        return std::nullopt;
    const std::optional<std::string> uevent = readSmallFile(dir / "uevent");
    const auto ueventValues = keyValues(uevent.value_or(std::string()));
    const auto devName = ueventValues.find("DEVNAME");
    drive.node = sources.dev / (devName != ueventValues.end() ? devName->second : drive.name);

    if (const std::optional<unsigned> number = kernelFloppyNumber(drive.name)) {
        drive.kind = FloppyDrive::Kind::Kernel;
        drive.identity = "kernel:" + drive.name;
        return Found{std::move(drive), *number};
    }

    const bool udevFloppy = sources.udev && sources.udev(drive.major, drive.minor, "ID_DRIVE_FLOPPY") == "1";

    const std::optional<UsbPlace> place = usbPlace(sources.sysfs, dir);
    const bool ufi = place && place->interfaceClass == "08" && place->interfaceSubClass == "04";
    if (!ufi && !udevFloppy)
        return std::nullopt;
    if (place) {
        drive.kind = FloppyDrive::Kind::Usb;
        drive.port = place->port;
        drive.identity = "usb:" + place->port + ":" + place->unit;
    } else {
        drive.kind = FloppyDrive::Kind::Other;
        drive.identity = "block:" + drive.name;
    }
    return Found{std::move(drive), 0};
}

// The interim folders, one for each letter, on a machine without a floppy device.
std::vector<FloppyDrive> folderDrives(const DriveSources &sources)
{
    std::vector<FloppyDrive> drives;
    for (const fs::path &folder : sources.folders) {
        FloppyDrive drive;
        drive.kind = FloppyDrive::Kind::Folder;
        drive.folder = folder;
        drive.present = folderIsThere(folder);
        drive.identity = "folder:" + folder.string();
        drives.push_back(std::move(drive));
    }
    return drives;
}

// The floppy devices that sysfs shows, in the finder's order, mounts not yet
// marked.
std::vector<FloppyDrive> findDevices(const DriveSources &sources)
{
    std::vector<Found> kernel;
    std::vector<Found> usb;
    std::vector<Found> other;

    std::error_code error;
    for (fs::directory_iterator it(sources.sysfs / "block", error), end; !error && it != end; it.increment(error)) {
        std::optional<Found> found = floppyOf(sources, it->path());
        if (!found)
            continue;
        switch (found->drive.kind) {
        case FloppyDrive::Kind::Kernel:
            kernel.push_back(std::move(*found));
            break;
        case FloppyDrive::Kind::Usb:
            usb.push_back(std::move(*found));
            break;
        default:
            other.push_back(std::move(*found));
            break;
        }
    }

    std::sort(kernel.begin(), kernel.end(), [](const Found &a, const Found &b) { return a.number < b.number; });
    std::sort(usb.begin(), usb.end(), [](const Found &a, const Found &b) {
        return std::make_pair(NaturalKey(a.drive.port), NaturalKey(a.drive.identity))
            < std::make_pair(NaturalKey(b.drive.port), NaturalKey(b.drive.identity));
    });
    std::sort(other.begin(), other.end(),
              [](const Found &a, const Found &b) { return NaturalKey(a.drive.name) < NaturalKey(b.drive.name); });

    std::vector<FloppyDrive> drives;
    for (auto *group : {&kernel, &usb, &other}) {
        for (Found &found : *group)
            drives.push_back(std::move(found.drive));
    }
    return drives;
}

// The devices found, or the interim folders when there are none, with where
// each is mounted.
std::vector<FloppyDrive> withMounts(const DriveSources &sources, const std::vector<FloppyDrive> &devices,
                                    const std::vector<MountEntry> &mounts)
{
    std::vector<FloppyDrive> drives = devices.empty() ? folderDrives(sources) : devices;
    markMounted(drives, mounts);
    return drives;
}

// The kernel's announcements of new, gone and changed block devices and of
// changes to the mount table.
class KernelDriveChanges : public DriveChanges
{
public:
    explicit KernelDriveChanges(const DriveSources &sources)
    {
        if (isFileSystem(sources.sysfs, kSysfsMagic))
            watchDevices();
        const int fd = ::open(sources.mountInfo.c_str(), O_RDONLY | O_CLOEXEC);
        struct statfs fileSystem = {};
        if (fd >= 0 && ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == kProcMagic)
            m_mountInfo = fd;
        else if (fd >= 0)
            ::close(fd);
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
            // "ACTION@DEVPATH", then "KEY=VALUE" fields, each ending in a zero.
            std::string_view action, subsystem, type, path;
            for (size_t at = 0; at < static_cast<size_t>(n);) {
                const std::string_view field(buffer.data() + at, strnlen(buffer.data() + at, n - at));
                at += field.size() + 1;
                const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
                    if (field.size() > key.size() && field.compare(0, key.size(), key) == 0)
                        return field.substr(key.size());
                    return std::nullopt;
                };
                if (const auto v = value("ACTION="))
                    action = *v;
                else if (const auto v = value("SUBSYSTEM="))
                    subsystem = *v;
                else if (const auto v = value("DEVTYPE="))
                    type = *v;
                else if (const auto v = value("DEVPATH="))
                    path = *v;
            }
            if (subsystem != "block" || type != "disk")
                continue;
            const std::string_view name = path.substr(path.rfind('/') + 1);
            if (action != "change" || std::find(floppies.begin(), floppies.end(), name) != floppies.end())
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

std::vector<FloppyDrive> findFloppyDrives(const DriveSources &sources)
{
    return withMounts(sources, findDevices(sources), readMountInfo(sources.mountInfo));
}

DriveFinder::DriveFinder(DriveSources sources)
    : m_sources(std::move(sources))
    , m_changes(m_sources.changes ? m_sources.changes : kernelDriveChanges(m_sources))
{
}

const std::vector<FloppyDrive> &DriveFinder::find(bool afresh)
{
    std::vector<std::string> floppies;
    for (const FloppyDrive &drive : m_devices)
        floppies.push_back(drive.name);
    // Asked first, so that whatever changes while this look-up reads is
    // told at the next one.
    DriveChangeSet changed = m_changes->sinceLastAsked(floppies);
    if (afresh || !m_read)
        changed = DriveChangeSet{};
    if (changed.devices)
        m_devices = findDevices(m_sources);
    if (changed.mounts)
        m_mounts = readMountInfo(m_sources.mountInfo);
    m_read = true;
    if (changed.devices || changed.mounts) {
        m_drives = withMounts(m_sources, m_devices, m_mounts);
    } else {
        for (FloppyDrive &drive : m_drives) {
            if (drive.kind == FloppyDrive::Kind::Folder)
                drive.present = folderIsThere(drive.folder);
        }
    }
    return m_drives;
}

void DriveLetters::update(const std::vector<FloppyDrive> &found)
{
    std::vector<bool> placed(found.size(), false);
    for (std::optional<FloppyDrive> &slot : m_slots) {
        if (!slot)
            continue;
        const auto same = std::find_if(found.begin(), found.end(),
                                       [&](const FloppyDrive &drive) { return drive.identity == slot->identity; });
        if (same == found.end()) {
            slot.reset();
            continue;
        }
        slot = *same; // the same drive, perhaps under a new device name
        placed[static_cast<size_t>(same - found.begin())] = true;
    }
    // A drive that comes back takes its former letter when that is free.
    for (size_t i = 0; i < found.size(); ++i) {
        if (placed[i])
            continue;
        for (int letter = 0; letter < kLetters; ++letter) {
            if (!m_slots[letter] && m_lastIdentity[letter] == found[i].identity) {
                m_slots[letter] = found[i];
                placed[i] = true;
                break;
            }
        }
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (placed[i])
            continue;
        for (int letter = 0; letter < kLetters; ++letter) {
            if (!m_slots[letter]) {
                m_slots[letter] = found[i];
                placed[i] = true;
                break;
            }
        }
    }
    for (int letter = 0; letter < kLetters; ++letter) {
        if (m_slots[letter])
            m_lastIdentity[letter] = m_slots[letter]->identity;
    }
}

const FloppyDrive *DriveLetters::drive(const QString &letter) const
{
    if (letter.size() != 2 || letter[1] != QLatin1Char(':'))
        return nullptr;
    const int index = letter[0].toUpper().unicode() - 'A';
    if (index < 0 || index >= kLetters || !m_slots[index])
        return nullptr;
    return &*m_slots[index];
}

} // namespace platform
