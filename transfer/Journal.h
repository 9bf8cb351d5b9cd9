// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/FileStore.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// The record of what was saved, beside the save folder, in the folder that
// holds it, so that it is none of the saved things. Two files:
// - the journal: for every diskette a line when its copying began, a line
//   for every file and link of a checked copy once it was read back, a line
//   when its erase begins, and one for how it ended; a line of its own for
//   a diskette refused at the probe. Lines are UTF-8 text, fields apart by
//   tabs: the time, the drive, then the line's own fields;
// - the manifest, named for the save folder ("Сохраненное.sha256"): a line
//   for every file copied and read back, its SHA-256 and its path from the
//   folder holding the save folder, as `sha256sum -c` reads them there.
// Both only grow. Every failure raised is told as the file's that failed and
// lies on the save disk's side.
class Journal
{
public:
    explicit Journal(const QString &drive) : m_drive(drive), m_driveBytes(drive.toUtf8()) {}

    // Finds the journal and the manifest beside the save folder (in the
    // window's form), through the files given. Writes nothing.
    void open(platform::FileStore &files, const QString &saveFolder);
    // The diskette's first line.
    void begin();
    // The line of a diskette refused at the probe, with the reason the user
    // was told.
    void refused(const QString &reason);
    // The last line of the drive's pass that the program did not end (a
    // power cut, a kill), as the journal's tail told at startup: whether
    // its erase had begun, and what the drive holds now.
    void brokenOff(bool erasing, const QString &found);
    // Holds the lines of a checked copy of the top-level item named, until
    // the copies are read back.
    void copied(const QString &topName, const platform::CopyRecord &record);
    // The copies were read back from the disk as they were read: their
    // lines are written, "записан" or "уже был", with their manifest lines.
    // On a failure they stay held, for end().
    void writeChecked();
    // The line that the erase begins.
    void eraseBegins();
    // Puts what was written since the last flush on the disk. Only the files
    // are touched: it may run away from the window's thread.
    void flush();
    // The diskette's last line: how it ended, and the reason: the message
    // the window showed, or what else tells why, if anything. Lines still
    // held go first; held lines not read back say so ("не проверен") and
    // have no manifest line. Nothing when the diskette's first line was not
    // written or its last one already was.
    void end(const QString &outcome, const QString &reason = QString());

    // The journal's path in the window's form, once open() found it.
    const QString &path() const { return m_path; }

private:
    // A copy's line, held until its copy is read back: all its fields but
    // the last, and its manifest line (none for a link).
    struct Held
    {
        QByteArray fields;
        bool found = false;
        QByteArray sum;
    };

    void append(const QString &path, const QByteArray &text);
    void writeHeld(bool checked, const QByteArray &after = QByteArray());
    QByteArray line(const QByteArray &fields);
    [[noreturn]] void raise(const QString &path) const;

    QString m_drive;
    // What every line of a copy takes, as bytes, worked out once.
    QByteArray m_driveBytes; // the drive's name, as the lines give it
    QByteArray m_saveBytes;  // the save folder's own name, as it is on the disk
    QByteArray m_saveField;  // and as a path's first name
    platform::FileStore *m_files = nullptr;
    QString m_path;
    QString m_manifestPath;
    QString m_saveName;  // the save folder's own name, as the lines give it
    bool m_open = false; // this diskette's first line is in it, its last not yet
    QList<Held> m_held;  // lines of copies not written yet
    bool m_heldChecked = false;
    QByteArray m_heldSums; // manifest lines of checked copies not written yet
    bool m_journalUnflushed = false;
    bool m_manifestUnflushed = false;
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

// The passes the journal began and never ended, by drive, each with whether
// its erase had begun.
using BrokenOff = QMap<QString, bool>;

// What the end of a journal or a manifest tells.
struct Tail
{
    // The last line has no line's end: a power cut left it half written,
    // or as NUL bytes.
    bool torn = false;
    // Of a journal: the drives whose last line that counts is of a pass
    // (its first line, a file's, the erase's) and not its last one or a
    // refusal. Lines that are torn, hold NUL bytes or have no kind are
    // passed over.
    BrokenOff brokenOff;
};

// Reads the last bytes of a file; whole says they are all it holds, else
// the first line may be cut and is passed over.
Tail readTail(const QByteArray &tail, bool whole);

// At startup, with the save folder held: a torn last line of the journal
// and of the manifest beside the save folder is ended, so that the next
// line starts on its own; nothing there is rewritten. Answers the passes
// the journal's tail tells were never ended.
BrokenOff closeTail(platform::FileStore &files, const QString &saveFolder);

} // namespace journal
