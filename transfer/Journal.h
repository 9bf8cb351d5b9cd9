// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/FileSystem.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

// The record of what was saved, beside the save folder, in the folder that
// holds it, so that it is none of the saved things. Two files:
// - the journal: for every diskette a line when its copying began, a line
//   for every file and link of a checked copy, and one for how it ended.
//   Lines are UTF-8 text, fields apart by tabs: the time, the drive, then
//   the line's own fields;
// - the manifest, named for the save folder ("Сохраненное.sha256"): a line
//   for every file copied, its SHA-256 and its path from the folder holding
//   the save folder, as `sha256sum -c` reads them there.
// Both only grow. Every failure raised is told as the file's that failed and
// lies on the save disk's side.
class Journal
{
public:
    explicit Journal(const QString &drive) : m_drive(drive), m_driveBytes(drive.toUtf8()) {}

    // Finds the journal and the manifest beside the save folder (in the
    // window's form) and writes the diskette's first line to the journal,
    // through the files given.
    void begin(platform::FileSystem &files, const QString &saveFolder);
    // Holds the lines of a checked copy of the top-level item named; writes
    // them with the ones held before once enough are held or they were held
    // long enough.
    void copied(const QString &topName, const platform::CopyRecord &record);
    // Writes the lines still held. On a failure they stay held, for end().
    void writeHeld();
    // The diskette's last line: how it ended, and the message the window
    // showed, if any; the lines still held go first. Nothing when the
    // diskette's first line was not written or its last one already was.
    void end(const QString &outcome, const QString &message = QString());

    // The journal's path in the window's form, once begin() found it.
    const QString &path() const { return m_path; }
    // The files written since begin(), to be flushed with the copies.
    QStringList written() const;

private:
    void append(const QString &path, QByteArray &held, const QByteArray &text = QByteArray());
    void writeSums();
    QByteArray line(const QByteArray &fields);
    [[noreturn]] void raise(const QString &path) const;

    QString m_drive;
    // What every line of a copy takes, as bytes, worked out once.
    QByteArray m_driveBytes; // the drive's name, as the lines give it
    QByteArray m_saveBytes;  // the save folder's own name, as it is on the disk
    QByteArray m_saveField;  // and as a path's first name
    platform::FileSystem *m_files = nullptr;
    QString m_path;
    QString m_manifestPath;
    QString m_saveName;    // the save folder's own name, as the lines give it
    bool m_open = false;   // this diskette's first line is in it, its last not yet
    QByteArray m_held;     // journal lines of copies not written yet
    QByteArray m_heldSums; // manifest lines not written yet
    bool m_sumsWritten = false;
    QElapsedTimer m_heldSince;
    qint64 m_second = -1; // the second the time of the lines was last worked out for
    QByteArray m_time;    // that time, as the lines give it
};

namespace journal {

// A field of a journal line: UTF-8 text as it is, and as "%XX" every byte
// that would break the line or its reading: control characters (the tab
// between fields and the line's end among them), "%" itself, and bytes that
// are no UTF-8 text (a name from an old diskette's code page).
QByteArray field(const QByteArray &raw);

// A path of a journal line: the first name as the window shows it ("A:",
// the save folder's name), then each of the raw names below, "/" before
// each.
QByteArray path(const QString &first, const QByteArray &below);

// A manifest line: the SHA-256 in hex, two blanks, the path's bytes as they
// are. A path holding "\" or a line's end is written as sha256sum writes it:
// the line begins with "\", and they stand as "\\" and "\n".
QByteArray sumLine(const QByteArray &sha256, const QByteArray &path);
// The same, with the SHA-256 in hex already.
QByteArray sumLineOfHex(const QByteArray &hex, const QByteArray &path);

} // namespace journal
