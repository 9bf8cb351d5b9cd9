// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveMap.h"

#include <QMap>
#include <QStringList>

#include <filesystem>
#include <initializer_list>
#include <vector>

namespace platform {

// A fixed map from drive names to folders: the drive exists when its folder
// does (also when the folder is a mount point that answers only with errors,
// a diskette taken out), and a diskette is in when a file system is mounted
// on that folder (its device differs from its parent's) and the folder can
// be read.
// With requireMount off, any readable folder counts as a diskette: the
// tests map drives to plain temporary folders this way.
class FolderDriveMap : public DriveMap
{
public:
    struct Entry
    {
        QString drive;
        std::filesystem::path folder;
    };

    explicit FolderDriveMap(std::initializer_list<Entry> entries, bool requireMount = true);

    bool exists(const QString &drive) override;
    std::optional<std::filesystem::path> mediaRoot(const QString &drive) override;
    void makeWritable(const QString &drive) override;
    void release(const QString &drive) override;
    bool sameDiskette(const QString &drive) override { return !changed.contains(drive); }
    std::optional<QString> unchecked(const QString &drive) const override
    {
        const auto why = uncheckedWhy.constFind(drive);
        return why == uncheckedWhy.constEnd() ? std::nullopt : std::optional<QString>(*why);
    }

    // The drives whose diskette counts as changed for another since the probe.
    QStringList changed;
    // The drives whose diskette counts as one that could not be checked
    // before it was mounted, with why.
    QMap<QString, QString> uncheckedWhy;
    Gone whatIsGone(const QString &drive) override { return gone.value(drive, Gone::Nothing); }
    // What counts as missing from a drive once it is let go.
    QMap<QString, Gone> gone;

    void setFolder(const QString &drive, std::filesystem::path folder);

private:
    const Entry *find(const QString &drive) const;

    std::vector<Entry> m_entries;
    bool m_requireMount;
};

} // namespace platform
