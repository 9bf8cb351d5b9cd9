// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveAccess.h"
#include "platform/DriveMap.h"
#include "platform/FileStore.h"
#include "platform/linux/FileTree.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

// The drive access and the file store over the drive map and the
// folder-tree library, one object for both: they share the drives held for
// a pass. This is where the window's paths are read: "A:" and "A:\DOCS" are
// on a drive, every other path is a host path.
//
// A pass over a drive holds the drive open from its probe (FolderExists of
// the drive itself) to its Release: the diskette's root is found, mounted
// when needed, and opened once, and every later path on that drive is walked
// from that open root one folder at a time, never through a link and never
// onto another device. While a drive is open, the host folders the pass
// works in (the save folder) are opened once as well. Release closes all of
// it and lets the drive map unmount what it mounted for the pass; between
// passes nothing stays open. What the drive map alone knows of a drive (is
// it there, is its diskette the same, checked, gone) the map answers.
class DriveFileSystem : public DriveAccess, public FileStore
{
public:
    explicit DriveFileSystem(std::shared_ptr<DriveMap> drives);
    ~DriveFileSystem() override;

    // The drive access.
    bool DriveExists(const QString &drive) override;
    bool KnownAbsent(const QString &drive) override;
    void MakeWritable(const QString &drive) override;
    bool SameDiskette(const QString &drive) override;
    std::optional<QString> Unchecked(const QString &drive) override;
    void Release(const QString &drive) override;
    bool Holds(const QString &drive) override;
    Gone WhatIsGone(const QString &drive) override;
    void BeginPoll() override;
    void EndPoll() override;

    // The file store.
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

    // Looks for a readable diskette in the drive and holds it open for the
    // pass. False when no diskette is in or its root cannot be opened.
    bool probe(const QString &drive);

private:
    // The folders of a window path above its last name, taken apart: once
    // for all the paths in the same folder (the pass names every item of the
    // diskette and of the save folder by such a path).
    struct Folders
    {
        std::vector<std::string> parts; // below the drive's root or below "/"
        std::string host;               // the host path, for a host path
    };
    // A window path taken apart: the drive ("A:") or empty for a host path,
    // its folders, and its last name, none for a drive's root or "/".
    struct Path
    {
        QString drive;
        std::shared_ptr<const Folders> folders;
        std::string name;
        QString text; // as given, for messages

        bool isDriveRoot() const { return !drive.isEmpty() && name.empty(); }
        bool hasName() const { return !name.empty(); }
        std::string host() const;                                       // the host path, for a host path
        const std::string &parentHost() const { return folders->host; } // of its folder
    };
    struct Place; // an open folder and the name of an item in it
    // All that is kept of a drive from its probe to its release.
    struct HeldDrive
    {
        tree::Folder root;                  // the diskette's root, held open
        std::optional<tree::Origin> origin; // of the whole diskette, once asked for
        std::optional<bool> keepsInodes;    // of its file system, once asked for
        bool readOnly = false;              // mounted so: nothing on it changes while it is held
        // What its root holds, once listed while it is mounted read-only.
        std::optional<std::vector<tree::Entry>> rootEntries;
    };

    Path parse(const QString &path) const;
    std::shared_ptr<const Folders> foldersOf(QStringView folder, qsizetype from, const QString &path) const;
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
    // The entries of a held drive's root: listed once while nothing on it
    // can change, afresh each time otherwise. A root that holds nothing is
    // told to the drive map.
    std::vector<tree::Entry> rootEntries(const QString &drive);

    std::shared_ptr<DriveMap> m_drives;
    std::map<QString, HeldDrive> m_held;            // drives held for their pass, by name
    std::map<std::string, tree::Folder> m_hostOpen; // host folders opened while a drive is held
    // The folders of the paths parsed, by their text (up to the last name).
    struct TextOrder
    {
        using is_transparent = void;
        bool operator()(QStringView a, QStringView b) const { return a < b; }
    };
    mutable std::map<QString, std::shared_ptr<const Folders>, TextOrder> m_folders;
    // Drives whose diskette the map knows empty at this probe: nothing of
    // it is mounted or held, and its root lists nothing.
    std::set<QString> m_knownEmpty;
};

// A window path's drive name ("A:") when it starts with one, else empty.
QString driveOf(const QString &path);

} // namespace platform
