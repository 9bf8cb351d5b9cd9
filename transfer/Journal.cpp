// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/Journal.h"

#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/Texts.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <cerrno>

namespace {

// How much of the journal's end startup reads: the last line of each drive
// lies in it unless a drive had no pass through many diskettes of the other.
constexpr qint64 kTailBytes = 1024 * 1024;

// Where the journal and the manifest lie beside the save folder (in the
// window's form), and the save folder's own name.
struct Beside
{
    QString journal;
    QString manifest;
    QString saveName;
};

Beside besideSaveFolder(const QString &saveFolder)
{
    const qsizetype cut = std::max(saveFolder.lastIndexOf(QLatin1Char('\\')), saveFolder.lastIndexOf(QLatin1Char('/')));
    Beside beside;
    beside.saveName = saveFolder.mid(cut + 1);
    beside.journal = saveFolder.left(cut) + QStringLiteral("\\") + texts::kJournalName;
    beside.manifest = saveFolder.left(cut) + QStringLiteral("\\") + beside.saveName + QStringLiteral(".sha256");
    return beside;
}

// The failure of the file at path, the journal or the manifest, told as
// that file's.
[[noreturn]] void raiseAs(const QString &path, bool manifest, const platform::Failure &failure)
{
    const QString shown = platform::shownHostPath(path);
    throw platform::Failure(failure.number(),
                            manifest ? texts::manifestFailed(shown, failure.description())
                                     : texts::journalFailed(shown, failure.description()))
        .onSide(platform::Failure::Side::Destination);
}

} // namespace

namespace journal {

QByteArray field(const QByteArray &raw)
{
    // Most names need nothing written otherwise: they are given as they are.
    qsizetype plain = 0;
    while (plain < raw.size()) {
        const unsigned char c = static_cast<unsigned char>(raw[plain]);
        if (c >= 0x80) {
            const int length = platform::utf8SequenceAt(raw, plain);
            if (length == 0)
                break;
            plain += length;
        } else if (c >= 0x20 && c != 0x7F && c != '%') {
            ++plain;
        } else {
            break;
        }
    }
    if (plain == raw.size())
        return raw;
    QByteArray text = raw.left(plain);
    text.reserve(raw.size() + 16);
    for (qsizetype at = plain; at < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[at]);
        if (c >= 0x80) {
            if (const int length = platform::utf8SequenceAt(raw, at)) {
                text.append(raw.mid(at, length));
                at += length;
                continue;
            }
        } else if (c >= 0x20 && c != 0x7F && c != '%') {
            text.append(char(c));
            ++at;
            continue;
        }
        text.append('%').append(QByteArray::number(c, 16).rightJustified(2, '0').toUpper());
        ++at;
    }
    return text;
}

QByteArray path(const QString &first, const QByteArray &below)
{
    QByteArray text = field(first.toUtf8());
    if (!below.isEmpty())
        text.append('/').append(field(below));
    return text;
}

QByteArray sumLine(const QByteArray &sha256, const QByteArray &path)
{
    return sumLineOfHex(sha256.toHex(), path);
}

QByteArray sumLineOfHex(const QByteArray &hex, const QByteArray &path)
{
    if (!path.contains('\\') && !path.contains('\n'))
        return hex + "  " + path + '\n';
    QByteArray escaped = path;
    escaped.replace('\\', "\\\\").replace('\n', "\\n");
    return '\\' + hex + "  " + escaped + '\n';
}

Tail readTail(const QByteArray &tail, bool whole)
{
    Tail read;
    read.torn = !tail.isEmpty() && !tail.endsWith('\n');
    QList<QByteArray> lines = tail.split('\n');
    // What follows the last line's end: nothing, or the torn line.
    lines.removeLast();
    if (!whole && !lines.isEmpty())
        lines.removeFirst();
    const QByteArray start = texts::kJournalStart.toUtf8();
    const QByteArray file = texts::kJournalFile.toUtf8();
    const QByteArray link = texts::kJournalLink.toUtf8();
    const QByteArray erasing = texts::kJournalErasing.toUtf8();
    const QByteArray end = texts::kJournalEnd.toUtf8();
    const QByteArray refused = texts::kJournalRefused.toUtf8();
    // From the last line back, the first line of each drive that tells
    // decides; an erase's line on the way says the erase had begun.
    QSet<QString> decided;
    QSet<QString> erased;
    for (qsizetype at = lines.size() - 1; at >= 0; --at) {
        const QByteArray &line = lines[at];
        if (line.contains('\0'))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 3)
            continue;
        const QString drive = QString::fromUtf8(fields[1]);
        if (decided.contains(drive))
            continue;
        const QByteArray &kind = fields[2];
        if (kind == erasing) {
            erased.insert(drive);
        } else if (kind == end || kind == refused) {
            decided.insert(drive);
        } else if (kind == start || kind == file || kind == link) {
            decided.insert(drive);
            read.brokenOff.insert(drive, erased.contains(drive));
        }
    }
    // An erase whose pass began before the bytes read.
    for (const QString &drive : std::as_const(erased)) {
        if (!decided.contains(drive))
            read.brokenOff.insert(drive, true);
    }
    return read;
}

BrokenOff closeTail(platform::FileStore &files, const QString &saveFolder)
{
    const Beside beside = besideSaveFolder(saveFolder);
    Tail journal;
    try {
        const QByteArray tail = files.ReadFileTail(beside.journal, kTailBytes);
        journal = readTail(tail, tail.size() < kTailBytes);
        if (journal.torn)
            files.AppendToFile(beside.journal, "\n");
    } catch (...) {
        raiseAs(beside.journal, false, platform::Failure::current());
    }
    try {
        // Its last byte tells.
        if (readTail(files.ReadFileTail(beside.manifest, 1), false).torn)
            files.AppendToFile(beside.manifest, "\n");
    } catch (...) {
        raiseAs(beside.manifest, true, platform::Failure::current());
    }
    return journal.brokenOff;
}

} // namespace journal

void Journal::open(platform::FileStore &files, const QString &saveFolder)
{
    m_files = &files;
    const Beside beside = besideSaveFolder(saveFolder);
    m_path = beside.journal;
    m_manifestPath = beside.manifest;
    m_saveName = beside.saveName;
    m_saveBytes = platform::bytesOfName(m_saveName);
    m_saveField = journal::field(m_saveName.toUtf8());
    if (!saveFolder.contains(QLatin1Char('\\')) && !saveFolder.contains(QLatin1Char('/')))
        raiseAs(m_path, false, platform::Failure(EINVAL, texts::kNoFolderForJournal));
}

void Journal::begin()
{
    append(m_path, line(texts::kJournalStart.toUtf8()));
    m_open = true;
}

void Journal::refused(const QString &reason)
{
    append(m_path, line(texts::kJournalRefused.toUtf8() + '\t' + journal::field(reason.toUtf8())));
}

void Journal::brokenOff(bool erasing, const QString &found)
{
    const QString &outcome = erasing ? texts::kJournalBrokenOffErasing : texts::kJournalBrokenOffCopying;
    append(m_path,
           line(texts::kJournalEnd.toUtf8() + '\t' + journal::field(outcome.toUtf8()) + '\t'
                + journal::field(found.toUtf8())));
}

// A journal line for every file and link of the copy: where it was on the
// diskette, where its copy is in the save folder (a name kept beside another
// shows here), its size, its SHA-256, and whether it was written or found
// there already the same; a manifest line for every file. The time is the
// copy's.
void Journal::copied(const QString &topName, const platform::CopyRecord &record)
{
    static const QByteArray kFile = texts::kJournalFile.toUtf8();
    static const QByteArray kLink = texts::kJournalLink.toUtf8();
    const QByteArray top = platform::bytesOfName(topName);
    QByteArray fields;
    for (const platform::CopiedEntry &entry : record) {
        if (entry.type == platform::CopiedEntry::Type::Folder)
            continue;
        const bool link = entry.type == platform::CopiedEntry::Type::Link;
        fields.clear();
        fields.append(link ? kLink : kFile).append('\t').append(m_driveBytes).append('/');
        fields.append(journal::field(entry.path.isEmpty() ? top : top + '/' + entry.path));
        fields.append('\t').append(m_saveField).append('/').append(journal::field(entry.saved));
        const QByteArray hex = entry.sha256.toHex();
        fields.append('\t').append(QByteArray::number(entry.size));
        fields.append("\tSHA256:").append(hex);
        Held held{line(fields), entry.found, {}};
        held.fields.chop(1); // its line's end comes after its last field
        // A link's sum is of its target's name, which sha256sum does not read.
        if (!link)
            held.sum = journal::sumLineOfHex(hex, m_saveBytes + '/' + entry.saved);
        m_held.append(std::move(held));
    }
}

void Journal::writeChecked()
{
    m_heldChecked = true;
    writeHeld(true);
}

void Journal::eraseBegins()
{
    writeHeld(m_heldChecked, line(texts::kJournalErasing.toUtf8()));
}

void Journal::flush()
{
    if (m_journalUnflushed) {
        try {
            m_files->Flush(m_path);
        } catch (...) {
            raise(m_path);
        }
        m_journalUnflushed = false;
    }
    if (m_manifestUnflushed) {
        try {
            m_files->Flush(m_manifestPath);
        } catch (...) {
            raise(m_manifestPath);
        }
        m_manifestUnflushed = false;
    }
}

void Journal::end(const QString &outcome, const QString &reason)
{
    if (!m_open)
        return;
    m_open = false;
    QByteArray fields = texts::kJournalEnd.toUtf8() + '\t' + journal::field(outcome.toUtf8());
    if (!reason.isEmpty())
        fields.append('\t').append(journal::field(reason.toUtf8()));
    writeHeld(m_heldChecked, line(fields));
}

// Writes the lines held, each with its last field, and the text after them,
// in one write, then the manifest lines of checked copies in another; what
// fails stays held.
void Journal::writeHeld(bool checked, const QByteArray &after)
{
    QByteArray lines;
    QByteArray sums;
    static const QByteArray kNotReadBack = texts::kJournalNotReadBack.toUtf8();
    static const QByteArray kFound = texts::kJournalFound.toUtf8();
    static const QByteArray kWritten = texts::kJournalWritten.toUtf8();
    for (const Held &held : std::as_const(m_held)) {
        const QByteArray &word = !checked ? kNotReadBack : held.found ? kFound : kWritten;
        lines.append(held.fields).append('\t').append(word).append('\n');
        if (checked)
            sums.append(held.sum);
    }
    append(m_path, lines + after);
    m_held.clear();
    m_heldSums.append(sums);
    if (!m_heldSums.isEmpty()) {
        append(m_manifestPath, m_heldSums);
        m_heldSums.clear();
    }
}

// Writes the text at the end of the file at path in one write.
void Journal::append(const QString &path, const QByteArray &text)
{
    if (text.isEmpty())
        return;
    try {
        m_files->AppendToFile(path, text);
    } catch (...) {
        raise(path);
    }
    (path == m_manifestPath ? m_manifestUnflushed : m_journalUnflushed) = true;
}

// One line: the time, the drive, then the fields given.
QByteArray Journal::line(const QByteArray &fields)
{
    // The local time is worked out once a second: lines of the same second
    // share it.
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != m_second) {
        const QDateTime now = QDateTime::fromSecsSinceEpoch(second);
        m_time = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate).toUtf8();
        m_second = second;
    }
    QByteArray text;
    text.reserve(m_time.size() + m_driveBytes.size() + fields.size() + 3);
    return text.append(m_time).append('\t').append(m_driveBytes).append('\t').append(fields).append('\n');
}

// Raises the failure being handled again, told as the failure of the file
// at path.
void Journal::raise(const QString &path) const
{
    raiseAs(path, path == m_manifestPath, platform::Failure::current());
}
