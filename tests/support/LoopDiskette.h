// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/LinuxDriveMap.h"
#include "platform/linux/MountTable.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <vector>

// Real diskettes for tests that run as root: a 1.44 MB image of a file
// system made from a folder tree, attached to a loop device, and a recorded
// sysfs in which that loop device is the machine's one floppy drive, fd0, so
// that a LinuxDriveMap finds it as "A:" and mounts it with the mount system
// call (not through udisks2, which would mount it elsewhere).
//
//     QString why;
//     if (!LoopDiskette::available(&why))
//         QSKIP(qPrintable(why));
//     LoopDiskette loops(folder);
//     QVERIFY2(loops.makeImage("ext2", content, image), qPrintable(loops.error()));
//     const LoopDiskette::Loop loop = loops.attach(image, false);
//     QVERIFY2(loop.valid(), qPrintable(loops.error()));
//     loops.pointDriveAt(loop);
//     auto map = loops.makeMap("ext2");
//
// Everything goes below the folder given. The destructor unmounts whatever is
// still mounted below it and detaches the loop devices it attached, also when
// the test failed half-way.
class LoopDiskette
{
public:
    struct Loop
    {
        QString device;
        unsigned major = 0;
        unsigned minor = 0;

        bool valid() const { return !device.isEmpty(); }
    };

    // Whether loop devices can be attached and mounted here; when not, *why
    // says why. Tries once and keeps the answer.
    static bool available(QString *why = nullptr);
    // The full path of a system tool, also from /usr/sbin and /sbin; empty
    // when it is not installed.
    static QString tool(const QString &name);
    // Why images of the file system ("vfat", "ext2") cannot be made here, if
    // they cannot.
    static QString missingTools(const QString &fileSystem);

    explicit LoopDiskette(std::filesystem::path folder);
    ~LoopDiskette();
    LoopDiskette(const LoopDiskette &) = delete;
    LoopDiskette &operator=(const LoopDiskette &) = delete;

    // A 1.44 MB image of the file system holding the tree below content. FAT
    // short names are written in code page 866, as on a Russian diskette;
    // ext2 gets the lost+found folder mke2fs makes.
    bool makeImage(const QString &fileSystem, const std::filesystem::path &content, const std::filesystem::path &image);
    // The image on a free loop device, read-only for a write-protected diskette.
    Loop attach(const std::filesystem::path &image, bool readOnly);
    // A loop device with nothing attached: a drive without a medium.
    Loop freeLoop();
    // The recorded sysfs now shows the loop device as the machine's fd0.
    void pointDriveAt(const Loop &loop);
    // A drive map over the recorded sysfs that mounts with the system call
    // into mountFolder(), FAT with long names in UTF-8 and short ones in
    // code page 866.
    // mountRecord: where the map notes its mounts (MountRecord); empty: nowhere.
    std::shared_ptr<platform::LinuxDriveMap>
    makeMap(const QString &fileSystem,
            const std::filesystem::path &mountRecord = platform::MountRecord::defaultFile()) const;
    // Where the loop device is mounted now, from the running system's mountinfo.
    std::vector<platform::MountEntry> mountsOf(const Loop &loop) const;
    std::filesystem::path mountFolder() const { return m_folder / "run"; }

    QString error() const { return m_error; }

private:
    bool run(const QString &program, const QStringList &arguments, const QStringList &environment = {});
    Loop loopOf(const QString &device) const;

    std::filesystem::path m_folder;
    QStringList m_attached;
    QString m_error;
};

// The whole text of a file; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path &path);
