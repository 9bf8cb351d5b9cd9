// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A folder, with everything in it, that this process cannot write while the
// object lives: closed with chmod for a user, a read-only bind mount of
// itself for root, whom chmod does not stop.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    // What a write into it fails with (EACCES, EROFS); 0 when it could not
    // be closed here.
    int error() const { return m_error; }

private:
    QByteArray m_path;
    QStringList m_closed;
    bool m_mounted = false;
    int m_error = 0;
};
