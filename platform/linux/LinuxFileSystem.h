#pragma once

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"

#include <QHash>

#include <filesystem>
#include <memory>

namespace platform {

// The file-system service over the Linux system calls. Drive paths ("A:",
// "A:\DOCS") are resolved through the drive map; every other path is a host
// path. Tree walks open each folder relative to its parent with O_NOFOLLOW
// and stay on the device they started on.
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
    void Release(const QString &drive) override;

    // The host path a window path stands for (mounting the drive if needed).
    std::filesystem::path hostPath(const QString &path);

private:
    struct Resolved
    {
        std::filesystem::path host;
        bool isDriveRoot = false;
    };
    Resolved resolve(const QString &path);
    std::filesystem::path driveRoot(const QString &drive);
    QList<Item> list(const QString &folder, bool folders);

    std::shared_ptr<DriveMap> m_drives;
    QHash<QString, std::filesystem::path> m_roots;
};

// A window path's drive name ("A:") when it starts with one, else empty.
QString driveOf(const QString &path);

} // namespace platform
