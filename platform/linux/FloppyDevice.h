// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The kernel floppy driver's word on its drive: how many diskettes the
// driver has taken up so far, and whether the drive says its diskette was
// changed since.
struct KernelDriveState
{
    int generation = 0;
    bool changed = false;
};

// A diskette's device, opened for reading its sectors without any file
// system: to look at its boot sector and its FAT before the kernel mounts
// it. Nothing here ever writes to the diskette.
//
// The sectors are read past the system's cache (O_DIRECT), each one asked
// for and no other: a read through the cache would bring in up to the
// device's read-ahead (128 KB on a floppy drive) with every sector asked
// for, most of it files' data that the copy reads again through the files.
// Nothing is lost by it: the cache of a device does not outlive the mount
// that follows, which sets the device's block size to the sector's and
// drops what was read in before. Where the device refuses O_DIRECT, it is
// read through the cache without read-ahead.
class FloppyDevice
{
public:
    enum class Opened {
        Yes,
        NoDiskette, // the drive is empty, or the diskette cannot be read at all
        NotAllowed, // neither the device file nor udisks2 lets this user read it
    };

    FloppyDevice() = default;
    ~FloppyDevice();
    FloppyDevice(FloppyDevice &&other) noexcept;
    FloppyDevice &operator=(FloppyDevice &&other) noexcept;
    FloppyDevice(const FloppyDevice &) = delete;
    FloppyDevice &operator=(const FloppyDevice &) = delete;

    // Opens the device read-only: its device file, or, where this user may
    // not open that, through udisks2's OpenDevice for the block object of
    // that kernel name. *why says what refused it when NotAllowed.
    Opened open(const std::filesystem::path &node, const std::string &name, QString *why);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Reads size bytes at the offset (past the cache, in whole sectors of
    // the device); raises Failure (the source's) when the device gives fewer.
    QByteArray read(qint64 offset, qint64 size);
    // The device's size in bytes as the kernel reads it now.
    qint64 size() const;

    // The kernel floppy driver's current format: what it takes the diskette
    // for. std::nullopt when the device is no kernel floppy drive or the
    // driver knows no format yet.
    struct Format
    {
        qint64 sectors = 0;
        int sectorsPerTrack = 0;
        int heads = 0;
        int tracks = 0;
    };
    std::optional<Format> kernelFormat() const;
    // The kernel floppy driver's word on the drive (kernelDriveState), asked
    // through this opening of it.
    std::optional<KernelDriveState> driveState() const;

private:
    // Past the cache from now on where the device allows it, else without
    // read-ahead.
    void readDirectly();
    QByteArray readCached(qint64 offset, qint64 size) const;

    int m_fd = -1;
    int m_sectorBytes = 0; // the device's logical sector, while it is read past the cache
};

// Sets the kernel floppy driver's format for the diskette now in the drive
// to the one given, as the tools for FAT diskettes do after reading the
// boot sector; the driver keeps it until the diskette is changed. Opens
// the device file for that itself (it needs the right to write to the
// device file, not to the diskette). False with *why when it cannot.
bool setKernelFormat(const std::filesystem::path &node, const FloppyDevice::Format &format, QString *why);

// The kernel floppy driver's word on its drive (FDPOLLDRVSTAT), asked
// without opening the diskette for reading or writing: an opening would have
// the driver take up a changed diskette, and then write to it what was meant
// for the one before. std::nullopt when the device is no kernel floppy drive
// or cannot be asked (this user may not open its device file).
std::optional<KernelDriveState> kernelDriveState(const std::filesystem::path &node);

// The object path udisks2 gives a block device: its kernel name with every
// character other than a letter, digit or "_" written as "_" and two hex digits.
QString udisksObjectPath(const std::string &name);

// The size in bytes of a block device, from sysfs, which anyone may read;
// 0 when it cannot be read.
qint64 sysfsDeviceBytes(const std::filesystem::path &sysfs, const std::string &name);

} // namespace platform
