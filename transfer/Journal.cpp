// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/Journal.h"

#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/Texts.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>

namespace {

// The lines of the copies are written together, a few times a second at
// most, rather than one write for every file: a diskette of a thousand small
// files would otherwise spend more on its journal than on its copies. The
// pass writes them all before the copies are flushed, and so before any
// erase.
constexpr qint64 kHoldMs = 2000;
constexpr qsizetype kHoldBytes = 256 * 1024;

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

} // namespace journal

void Journal::begin(platform::FileSystem &files, const QString &saveFolder)
{
    m_files = &files;
    const qsizetype cut = std::max(saveFolder.lastIndexOf(QLatin1Char('\\')), saveFolder.lastIndexOf(QLatin1Char('/')));
    m_saveName = saveFolder.mid(cut + 1);
    m_saveBytes = platform::bytesOfName(m_saveName);
    m_saveField = journal::field(m_saveName.toUtf8());
    m_path = saveFolder.left(cut) + QStringLiteral("\\") + texts::kJournalName;
    m_manifestPath = saveFolder.left(cut) + QStringLiteral("\\") + m_saveName + QStringLiteral(".sha256");
    try {
        if (cut < 0)
            throw platform::Failure(EINVAL, QStringLiteral("у папки сохранения нет папки, где лежать журналу"));
        m_files->AppendToFile(m_path, line(texts::kJournalStart.toUtf8()));
    } catch (...) {
        raise(m_path);
    }
    m_open = true;
}

// A journal line for every file and link of the copy: where it was on the
// diskette, where its copy is in the save folder (a name kept beside another
// shows here), its size, its SHA-256, and whether it was written or found
// there already the same; a manifest line for every file.
void Journal::copied(const QString &topName, const platform::CopyRecord &record)
{
    static const QByteArray kFile = texts::kJournalFile.toUtf8();
    static const QByteArray kLink = texts::kJournalLink.toUtf8();
    static const QByteArray kFound = texts::kJournalFound.toUtf8();
    static const QByteArray kWritten = texts::kJournalWritten.toUtf8();
    const QByteArray top = platform::bytesOfName(topName);
    QByteArray lines;
    QByteArray sums;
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
        fields.append('\t').append(entry.found ? kFound : kWritten);
        lines.append(line(fields));
        // A link's sum is of its target's name, which sha256sum does not read.
        if (!link)
            sums.append(journal::sumLineOfHex(hex, m_saveBytes + '/' + entry.saved));
    }
    if (lines.isEmpty())
        return;
    if (m_held.isEmpty() && m_heldSums.isEmpty())
        m_heldSince.start();
    m_held.append(lines);
    m_heldSums.append(sums);
    if (m_held.size() >= kHoldBytes || m_heldSince.hasExpired(kHoldMs))
        writeHeld();
}

void Journal::writeHeld()
{
    append(m_path, m_held);
    writeSums();
}

QStringList Journal::written() const
{
    if (m_sumsWritten)
        return {m_path, m_manifestPath};
    return {m_path};
}

void Journal::writeSums()
{
    if (m_heldSums.isEmpty())
        return;
    append(m_manifestPath, m_heldSums);
    m_sumsWritten = true;
}

void Journal::end(const QString &outcome, const QString &message)
{
    if (!m_open)
        return;
    m_open = false;
    QByteArray fields = texts::kJournalEnd.toUtf8() + '\t' + journal::field(outcome.toUtf8());
    if (!message.isEmpty())
        fields.append('\t').append(journal::field(message.toUtf8()));
    append(m_path, m_held, line(fields));
    writeSums();
}

// Writes the lines held for the file at path, then the text given, in one
// write; the held ones stay held when it fails.
void Journal::append(const QString &path, QByteArray &held, const QByteArray &text)
{
    if (held.isEmpty() && text.isEmpty())
        return;
    try {
        m_files->AppendToFile(path, held + text);
    } catch (...) {
        raise(path);
    }
    held.clear();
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

// Raises the failure being handled again, told as the failure of the file at
// path, the journal or the manifest.
void Journal::raise(const QString &path) const
{
    const platform::Failure failure = platform::Failure::current();
    const QString shown = platform::shownHostPath(path);
    throw platform::Failure(failure.number(),
                            path == m_manifestPath ? texts::manifestFailed(shown, failure.description())
                                                   : texts::journalFailed(shown, failure.description()))
        .onSide(platform::Failure::Side::Destination);
}
