#pragma once

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"

#include <QHash>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The file-system service over the Linux system calls. Drive paths ("A:",
// "A:\DOCS") are resolved through the drive map; every other path is a host
// path. A path on a drive is walked from the diskette's root one folder at a
// time with O_NOFOLLOW and never leaves the root's device; tree walks below
// any folder do the same, so a link is handled as the link itself and a
// mount point is never entered.
class LinuxFileSystem : public FileSystem
{
public:
    explicit LinuxFileSystem(std::shared_ptr<DriveMap> drives);
    ~LinuxFileSystem() override;

    bool DriveExists(const QString &drive) override;
    bool FolderExists(const QString &path) override;
    bool FileExists(const QString &path) override;
    QList<Item> SubFolders(const QString &folder) override;
    QList<Item> Files(const QString &folder) override;
    qint64 FolderSize(const QString &folder) override;
    qint64 FileSize(const QString &file) override;
    void CopyFolder(const QString &source, const QString &destination, bool overwrite) override;
    void CopyFile(const QString &source, const QString &destination, bool overwrite) override;
    void DeleteFolder(const QString &path, bool force) override;
    void DeleteFile(const QString &path, bool force) override;
    void CreateFolder(const QString &path) override;
    void Flush(const QString &path) override;
    void MakeWritable(const QString &drive) override;
    void Release(const QString &drive) override;

private:
    // A window path taken apart: on a drive, the diskette's root and the
    // components below it; otherwise the host path.
    struct Resolved
    {
        std::filesystem::path host;
        std::filesystem::path root;
        std::vector<std::string> parts;
        bool onDrive = false;
        bool isDriveRoot = false;
    };
    struct Opened; // an open folder and the device a walk below it stays on
    struct Place;  // an open parent folder and the name of an item in it

    Resolved resolve(const QString &path);
    std::filesystem::path driveRoot(const QString &drive);
    Opened openFolder(const Resolved &where);
    Place openParent(const Resolved &where);
    QList<Item> list(const QString &folder, bool folders);

    std::shared_ptr<DriveMap> m_drives;
    QHash<QString, std::filesystem::path> m_roots;
};

// A window path's drive name ("A:") when it starts with one, else empty.
QString driveOf(const QString &path);

} // namespace platform
