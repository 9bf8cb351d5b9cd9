// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DriveScan.h"

#include "platform/linux/KernelFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <libudev.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

// KEY=VALUE lines, as in a uevent file.
std::map<std::string, std::string> keyValues(const std::string &text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        // A line without "=" is skipped, so an empty text gives an empty map.
        if (equals == std::string::npos)
            continue;
        // The first "=" splits the line, so a value may hold more of them: "A=b=c" gives "A" ->
        // "b=c". A key that comes twice keeps its last value.
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// "fd12" -> 12; anything else -> nullopt.
std::optional<unsigned> kernelFloppyNumber(const std::string &name)
{
    // "fd0" is the shortest name that passes; a bare "fd" has no number to read.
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
    // One pair for each run: a number with an empty text, or a word's rank with the word itself.
    // "sd10" becomes (2^63 + 2, "sd"), (10, "").
    std::vector<std::pair<unsigned long long, std::string>> parts;

    explicit NaturalKey(std::string_view text)
    {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = at;
            // The cast matters: isdigit is undefined for a negative char, which a byte above 127
            // can be.
            const bool digits = std::isdigit(static_cast<unsigned char>(text[at])) != 0;
            // The first character matches its own class, so each run has at least one character
            // and the outer loop moves on.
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

    // Pairs are compared from the left, and a key that is the beginning of another comes first:
    // "1-1" before "1-1.2".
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
    // Both paths are made canonical: an entry in sysfs's block folder can be a link into the
    // device tree, and only the real path has the USB interface among its parents. The root must
    // be in the same form for the walk to stop at it.
    const fs::path root = fs::canonical(sysfs, error);
    if (error)
        return std::nullopt;
    fs::path at = fs::canonical(blockDir, error);
    if (error)
        return std::nullopt;
    std::string unit;
    // The walk ends at the sysfs root; comparing a path with its parent also ends it at the top of
    // the file system.
    while (at.has_relative_path() && at != root && at.parent_path() != at) {
        const std::string name = at.filename().string();
        // A SCSI device: host:channel:target:lun.
        if (unit.empty() && std::count(name.begin(), name.end(), ':') == 3)
            unit = name.substr(name.rfind(':') + 1);
        // An error here reads as "not there", and the walk goes on upwards.
        if (fs::exists(at / "bInterfaceClass", error)) {
            UsbPlace place;
            // The interface's folder lies in that of its USB device, which is named by the port:
            // "1-1.2/1-1.2:1.0" gives "1-1.2".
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

// Where each drive's diskette is mounted now, with its whole file system;
// for a folder, whether anything is mounted on it.
void markMounted(std::vector<FloppyDrive> &drives, const std::vector<MountEntry> &mounts)
{
    for (FloppyDrive &drive : drives) {
        if (drive.kind == FloppyDrive::Kind::Folder) {
            // The paths are compared as text alone, so a dead mount cannot make the comparison
            // fail.
            const fs::path wanted = drive.folder.lexically_normal();
            // There is no early exit: of several mounts on one folder, the last in the table is
            // kept.
            for (const MountEntry &mount : mounts) {
                if (mount.mountPoint.lexically_normal() == wanted)
                    drive.mountedAt = mount.mountPoint;
            }
            continue;
        }
        for (const MountEntry &mount : mounts) {
            // A root other than "/" is a mount of only a part of the file system, such as a bind
            // mount of one folder, and is passed over.
            if (mount.major == drive.major && mount.minor == drive.minor && mount.root == "/") {
                drive.mountedAt = mount.mountPoint;
                drive.mountedType = mount.fsType;
                drive.mountedOptions = mount.superOptions;
                break;
            }
        }
    }
}

// The block device in sysfs as a floppy drive; nothing when it is no floppy
// drive.
std::optional<Found> floppyOf(const DriveSources &sources, const fs::path &dir)
{
    FloppyDrive drive;
    drive.name = dir.filename().string();
    // The number is needed both to ask udev and to find the mount, so an entry without a readable
    // one is dropped.
    if (!parseDeviceNumber(firstLine(dir / "dev"), drive.major, drive.minor))
        return std::nullopt;
    const std::optional<std::string> uevent = readSmallFile(dir / "uevent");
    const auto ueventValues = keyValues(uevent.value_or(std::string()));
    const auto devName = ueventValues.find("DEVNAME");
    // Without a uevent file or its DEVNAME, the node is named after the sysfs entry: "sdb" gives
    // "/dev/sdb".
    drive.node = sources.dev / (devName != ueventValues.end() ? devName->second : drive.name);

    // The name alone settles a kernel drive, before udev or the USB path is asked.
    if (const std::optional<unsigned> number = kernelFloppyNumber(drive.name)) {
        drive.kind = FloppyDrive::Kind::Kernel;
        drive.identity = "kernel:" + drive.name;
        return Found{std::move(drive), *number};
    }

    // An empty function is allowed as the udev source; then only the USB interface can mark a
    // drive as a floppy.
    const bool udevFloppy = sources.udev && sources.udev(drive.major, drive.minor, "ID_DRIVE_FLOPPY") == "1";

    const std::optional<UsbPlace> place = usbPlace(sources.sysfs, dir);
    const bool ufi = place && place->interfaceClass == "08" && place->interfaceSubClass == "04";
    if (!ufi && !udevFloppy)
        return std::nullopt;
    // The kind follows from where the drive hangs, not from which test accepted it: one that only
    // udev marked is still Usb when it has a USB interface. The unit keeps two drives on one port
    // apart, as "usb:1-1.2:0" and "usb:1-1.2:1".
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
        // A folder that is missing stays in the list with present false, so the position of each
        // folder does not shift.
        drive.present = folderIsThere(folder);
        drive.identity = "folder:" + folder.string();
        drives.push_back(std::move(drive));
    }
    return drives;
}

} // namespace

bool folderIsThere(const fs::path &path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Only these two errors say that nothing is there; any other, such as EIO, counts as a folder
    // that exists.
    return errno != ENOENT && errno != ENOTDIR;
}

UdevProperty systemUdev()
{
    // One libudev context for the lookups of one finder; it reads what udev
    // recorded for a device when asked, so a new drive is seen at once.
    std::shared_ptr<udev> context(udev_new(), [](udev *context) {
        // A shared_ptr calls its deleter even for a null pointer, which udev_new gives on failure.
        if (context)
            udev_unref(context);
    });
    // Copies of the returned function share the context, and the last one to go releases it.
    return [context](unsigned major, unsigned minor, const std::string &key) -> std::string {
        if (!context)
            return {};
        udev_device *device = udev_device_new_from_devnum(context.get(), 'b', makedev(major, minor));
        if (!device)
            return {};
        const char *value = udev_device_get_property_value(device, key.c_str());
        // The value belongs to the device object, so it is copied before the device is released.
        std::string result = value ? value : "";
        udev_device_unref(device);
        return result;
    };
}

std::vector<FloppyDrive> findFloppyDevices(const DriveSources &sources)
{
    std::vector<Found> kernel;
    std::vector<Found> usb;
    std::vector<Found> other;

    std::error_code error;
    // The error overloads keep the scan from throwing: a missing block folder gives no devices,
    // and a failure midway keeps those already found. The folder's order is unspecified, hence the
    // sorting below.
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

    // By number, not by name, so that fd2 comes before fd10.
    std::sort(kernel.begin(), kernel.end(), [](const Found &a, const Found &b) { return a.number < b.number; });
    std::sort(usb.begin(), usb.end(), [](const Found &a, const Found &b) {
        // The port decides first; the identity, which ends in the unit, orders drives that share a
        // port.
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

std::vector<FloppyDrive> withMounts(const DriveSources &sources, const std::vector<FloppyDrive> &devices,
                                    const std::vector<MountEntry> &mounts)
{
    // The devices are copied, so the caller's list stays unmarked and can be used again with a
    // newer mount table.
    std::vector<FloppyDrive> drives = devices.empty() ? folderDrives(sources) : devices;
    markMounted(drives, mounts);
    return drives;
}

std::vector<FloppyDrive> findFloppyDrives(const DriveSources &sources)
{
    return withMounts(sources, findFloppyDevices(sources), readMountInfo(sources.mountInfo));
}

} // namespace platform
