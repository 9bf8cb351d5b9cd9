// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Bytes of a FAT volume as the tests that build and damage images read and
// write them: little-endian fields, and file contents drawn from a seed.

#include <QByteArray>
#include <QRandomGenerator>
#include <QtGlobal>

namespace fatbytes {

inline quint32 le16(const QByteArray &bytes, qint64 at)
{
    return quint32(uchar(bytes.at(at))) | quint32(uchar(bytes.at(at + 1))) << 8;
}

inline quint32 le32(const QByteArray &bytes, qint64 at)
{
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

inline void put16(QByteArray &bytes, qint64 at, quint32 value)
{
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8 & 0xFF);
}

inline void put32(QByteArray &bytes, qint64 at, quint32 value)
{
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

inline QByteArray bytesOf(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (char &byte : out)
        byte = char(random.bounded(256));
    return out;
}

} // namespace fatbytes
