// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/linux/FileTree.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The file-system service over the drive map and the folder-tree library.
// This is where the window's paths are read: "A:" and "A:\DOCS" are on a
// drive, every other path is a host path.
//
// A pass over a drive holds the drive open from its probe (FolderExists of
// the drive itself) to its Release: the diskette's root is found, mounted
// when needed, and opened once, and every later path on that drive is walked
// from that open root one folder at a time, never through a link and never
// onto another device. While a drive is open, the host folders the pass
// works in (the save folder) are opened once as well. Release closes all of
// it and lets the drive map unmount what it mounted for the pass; between
// passes nothing stays open.
class DriveFileSystem : public FileSystem
{
public:
    explicit DriveFileSystem(std::shared_ptr<DriveMap> drives);
    ~DriveFileSystem() override;

    bool DriveExists(const QString &drive) override;
    bool FolderExists(const QString &path) override;
    bool FileExists(const QString &path) override;
    QList<Item> SubFolders(const QString &folder) override;
    QList<Item> Files(const QString &folder) override;
    qint64 FolderSize(const QString &folder) override;
    qint64 FileSize(const QString &file) override;
    CopyRecord CopyFolder(const QString &source, const QString &destination) override;
    CopyRecord CopyFile(const QString &source, const QString &destination) override;
    void VerifyCopy(const QString &destination, const CopyRecord &record) override;
    qint64 CopySize(const QString &destination, const CopyRecord &record) override;
    void AppendToFile(const QString &path, const QByteArray &text) override;
    QByteArray ReadFileTail(const QString &path, qint64 bytes) override;
    void DeleteCopied(const QString &path, const CopyRecord &record) override;
    void CreateFolder(const QString &path) override;
    void DeleteLeftoverParts(const QString &folder) override;
    Overlap Overlapping(const QString &drive, const QString &folder) override;
    void Flush(const QString &path) override;
    void MakeWritable(const QString &drive) override;
    bool SameDiskette(const QString &drive) override;
    std::optional<QString> Unchecked(const QString &drive) override;
    void Release(const QString &drive) override;
    Gone WhatIsGone(const QString &drive) override;
    bool Holds(const QString &drive) override;
    bool KnownAbsent(const QString &drive) override;
    void BeginPoll() override;
    void EndPoll() override;

    // Looks for a readable diskette in the drive and holds it open for the
    // pass. False when no diskette is in or its root cannot be opened.
    bool probe(const QString &drive);

private:
    // A window path taken apart: the drive ("A:") or empty for a host path,
    // and the components below the drive's root or below "/".
    struct Path
    {
        QString drive;
        std::vector<std::string> parts;
        QString text; // as given, for messages

        bool isDriveRoot() const { return !drive.isEmpty() && parts.empty(); }
        std::string host() const;       // the host path, for a host path
        std::string parentHost() const; // the host path of its folder
    };
    struct Place; // an open folder and the name of an item in it
    // All that is kept of a drive from its probe to its release.
    struct HeldDrive
    {
        tree::Folder root;                  // the diskette's root, held open
        std::optional<tree::Origin> origin; // of the whole diskette, once asked for
        std::optional<bool> keepsInodes;    // of its file system, once asked for
    };

    Path parse(const QString &path) const;
    Path itemToDelete(const QString &path) const;
    // The one place a drive is taken hold of, and the one place it is let go.
    HeldDrive &hold(const QString &drive, const std::filesystem::path &root);
    void letGo(const QString &drive);
    // The drive's record, held from the root the map finds when not held yet.
    HeldDrive &heldDrive(const QString &drive);
    const tree::Folder &driveRoot(const QString &drive);
    // The tree a copy from the path reads: the whole diskette for a path on
    // a drive, the folder itself for a host path.
    tree::Origin originOf(const Path &where, int folderFd);
    bool keepsInodes(const Path &where, int folderFd);
    static tree::PartRecord partRecordFor(const Path &destination);
    tree::Folder openFolder(const Path &where);
    Place openParent(const Path &where);
    const tree::Folder *hostFolder(const std::string &host);
    QList<Item> list(const QString &folder, bool folders);

    std::shared_ptr<DriveMap> m_drives;
    std::map<QString, HeldDrive> m_held;            // drives held for their pass, by name
    std::map<std::string, tree::Folder> m_hostOpen; // host folders opened while a drive is held
};

// A window path's drive name ("A:") when it starts with one, else empty.
QString driveOf(const QString &path);

} // namespace platform
