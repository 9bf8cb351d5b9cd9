// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ReadOnlyFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Closes a folder for as long as the object lives, by mode bits for a user and by a read-only bind
// mount for root, and undoes in the destructor what the constructor did.
ReadOnlyFolder::ReadOnlyFolder(const QString &path) : m_path(QFile::encodeName(path))
{
    if (::geteuid() != 0) {
        m_closed = QStringList{path};
        // The whole list is gathered before the first chmod; the destructor walks the same list.
        for (QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); it.hasNext();)
            m_closed << it.next();
        m_error = EACCES;
        for (const QString &folder : std::as_const(m_closed)) {
            // One refusal is enough to report the folder as not closed.
            if (::chmod(QFile::encodeName(folder).constData(), 0555) != 0)
                m_error = 0;
        }
        return;
    }
    if (::mount(m_path.constData(), m_path.constData(), nullptr, MS_BIND, nullptr) != 0)
        return;
    m_mounted = true;
    // The first mount call ignores MS_RDONLY for a bind, so a remount has to set it. If that
    // fails, m_error stays 0 but the mount is still undone later.
    if (::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
        m_error = EROFS;
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (m_mounted)
        ::umount2(m_path.constData(), MNT_DETACH);
    for (const QString &folder : std::as_const(m_closed))
        ::chmod(QFile::encodeName(folder).constData(), 0755);
}
