// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A faulty diskette for tests: runs ostrivel_faultfs over backing() and mounts
// it on mountPoint(), both in a temporary folder of its own. Put the files in
// backing() (before or after start()); the program under test sees them at
// mountPoint(), on a file system of its own (its own st_dev).
//
// Paths given to the setters are from the diskette's root, "/" or "\" between
// the parts: "DOCS/A.TXT", "\DOCS\A.TXT" and "/DOCS/A.TXT" name the same file.
// Every setter answers whether the file system took it; error() tells why not.
//
//     QString why;
//     if (!FaultFsMount::available(&why))
//         QSKIP(qPrintable(why));
//     FaultFsMount diskette;
//     QVERIFY2(diskette.start(), qPrintable(diskette.error()));
//     QVERIFY(diskette.setBadRead("DOCS/A.TXT", 4096));
//
// The destructor unmounts, also when the test failed half-way.
//
// As a save folder that lies, mounted where the program looks for it, over a
// backing folder of its own that holds what was really stored:
//
//     FaultFsMount save(program + "/Сохраненное");
//     QVERIFY2(save.start({"zeros-past 4096"}), qPrintable(save.error()));
//     // ... a pass copies into it; save.backing() shows what was stored
class FaultFsMount
{
public:
    // Whether a test file system can be mounted here; when not, *why says
    // what is missing. Tries a real mount once and keeps the answer.
    static bool available(QString *why = nullptr);

    FaultFsMount();
    // Mounts on mountPoint (made when missing, left in place when done)
    // rather than on a folder of its own; the backing folder is its own.
    explicit FaultFsMount(const QString &mountPoint);
    ~FaultFsMount();
    FaultFsMount(const FaultFsMount &) = delete;
    FaultFsMount &operator=(const FaultFsMount &) = delete;

    // Mounts, with faults set from the start: each a command as the setters
    // send it, e.g. "bad-read 4096 /A.TXT" or "refuse-deletes on".
    bool start(const QStringList &faults = {});
    // Unmounts and ends the file system; the destructor does it too.
    void stop();
    bool isMounted() const;

    QString backing() const;
    QString mountPoint() const;
    QString error() const { return m_error; }

    // Reads of path that reach bytes offset..offset+length-1 fail with EIO; a
    // read that starts before them stops short at offset.
    bool setBadRead(const QString &path, qint64 offset, qint64 length = 512);
    // Listing the folder fails with EIO (opening it still works).
    bool setBadListing(const QString &folder);
    // The diskette is taken out at the (operations+1)-th operation from now;
    // with op (e.g. "read", "unlink", "opendir") only those count, with path
    // only those on it or under it. Every later call fails with the errno of
    // setGoneErrno(), EIO unless set.
    bool takeOutAfter(quint64 operations, const QString &op = {}, const QString &path = {});
    bool takeOutNow();
    // The diskette is in again and the take-out rule dropped.
    bool putBack();
    // The counters start from 0 again, the diskette is in again; the take-out
    // rule stays armed and counts afresh.
    bool resetCount();
    // Operations since the start or the last resetCount(); -1 on failure.
    qint64 operationCount();
    // Bytes that reads gave back since the start, resetCount() or
    // clearFaults(); -1 on failure.
    qint64 bytesRead();
    bool setGoneErrno(int error);
    // unlink and rmdir fail with EROFS.
    bool setRefuseDeletes(bool refuse);
    // Every change to the diskette fails with EROFS.
    bool setReadOnly(bool readOnly);
    // Reads are served at this many bytes a second; 0 for full speed.
    bool setReadRate(quint64 bytesPerSecond);
    // No faults at all, counters at 0.
    bool clearFaults();

    // A disk that lies (see Faults.h for exactly what each does).
    // Reads give the byte at offset XOR 0xFF, of every file or of those at
    // or under path.
    bool setFlipByte(qint64 offset, const QString &path = {});
    // Bytes read at or past offset of any file are zeros.
    bool setZerosPast(qint64 offset);
    // A file written here is cut to length bytes when the handle that wrote
    // it is closed or fsync'ed; it still shows the size written, zeros past
    // the cut.
    bool setTruncateOnFlush(qint64 length = 0);

    // Files that never end: reads past the size of path go on for ever.
    bool setEndless(const QString &path);
    // Every getattr of path reports step bytes more than the last.
    bool setGrowing(const QString &path, qint64 step = 1000);
    // The folder holds LOOP, itself under the same inode.
    bool setLoop(const QString &folder);
    // An entry name of any folder of backing() shows as shown, a name that
    // may be longer than a name in backing() can be.
    bool setLongName(const QByteArray &name, const QByteArray &shown);

    // Ends one kind of fault, e.g. "flip-byte" or "loop".
    bool turnOff(const QString &fault);

    // Sends one command; *answer gets the file system's answer line.
    bool command(const QString &line, QString *answer = nullptr);

private:
    static QString rootPath(const QString &path);

    QTemporaryDir m_dir;
    QString m_root;
    QString m_mountPoint;
    QProcess m_process;
    QString m_error;
};
