// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QTemporaryDir>

// A disk that fills up: a tmpfs of a set size mounted on path(), for a save
// folder that runs out of room (writes then fail with ENOSPC). Needs root.
// tmpfs counts whole pages, so the room is the size rounded up to 4 KiB, and
// every file that is not empty takes whole pages of it.
//
//     QString why;
//     if (!SmallDisk::available(&why))
//         QSKIP(qPrintable(why));
//     SmallDisk disk;
//     QVERIFY2(disk.mount(64 * 1024), qPrintable(disk.error()));
//
// The destructor unmounts it, also when the test failed half-way.
class SmallDisk
{
public:
    // Whether a small disk can be mounted here; when not, *why says why.
    // Tries a real mount once and keeps the answer.
    static bool available(QString *why = nullptr);

    SmallDisk() = default;
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mount(qint64 bytes);
    void unmount();
    bool isMounted() const { return m_mounted; }

    // Fills the disk with a file of its own (".filler" at its root) so that
    // exactly pages pages of 4 KiB are left free; then one more byte past
    // them fails with ENOSPC. Answers false (error() tells why) when the
    // disk cannot be brought to that.
    bool leaveRoom(qint64 pages);
    // Removes the filler: the room is back.
    bool freeRoom();

    QString path() const { return m_dir.path(); }
    QString error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_error;
};
