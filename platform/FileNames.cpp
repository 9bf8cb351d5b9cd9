// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileNames.h"

#include <algorithm>

namespace platform {

namespace {

constexpr char16_t kEscape = 0xDC00;    // + the byte
constexpr char16_t kBackslash = 0xDC5C; // a "\" in a name

// The length of the well-formed UTF-8 sequence at the start of bytes and
// its code point; 0 when the sequence there is not one (a stray byte, a cut
// sequence, an overlong form, a surrogate, a point past U+10FFFF).
int sequenceAt(QByteArrayView bytes, qsizetype at, char32_t *point)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *point = value;
    return length;
}

bool isEscape(char16_t c)
{
    return c == kBackslash || (c >= kEscape + 0x80 && c <= kEscape + 0xFF);
}

} // namespace

int utf8SequenceAt(QByteArrayView bytes, qsizetype at)
{
    char32_t point = 0;
    return sequenceAt(bytes, at, &point);
}

QString nameFromBytes(QByteArrayView bytes)
{
    // Most names are whole UTF-8 text with no "\" in it: they are decoded in
    // one go, and only the others character by character.
    bool plain = true;
    for (qsizetype at = 0; plain && at < bytes.size();) {
        char32_t point = 0;
        const int length = sequenceAt(bytes, at, &point);
        plain = length != 0 && point != '\\';
        at += length;
    }
    if (plain)
        return QString::fromUtf8(bytes);
    QString name;
    name.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        char32_t point = 0;
        const int length = sequenceAt(bytes, at, &point);
        if (length == 0) {
            name.append(QChar(char16_t(kEscape + static_cast<unsigned char>(bytes[at]))));
            at += 1;
            continue;
        }
        if (point == '\\') {
            name.append(QChar(kBackslash));
        } else if (QChar::requiresSurrogates(point)) {
            name.append(QChar(QChar::highSurrogate(point)));
            name.append(QChar(QChar::lowSurrogate(point)));
        } else {
            name.append(QChar(char16_t(point)));
        }
        at += length;
    }
    return name;
}

qsizetype characterCut(QByteArrayView bytes, qsizetype most)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        char32_t point = 0;
        const qsizetype next = at + std::max(sequenceAt(bytes, at, &point), 1);
        if (next > most)
            break;
        at = next;
    }
    return at;
}

QByteArray bytesOfName(QStringView name)
{
    // A name with no surrogate in it is plain text: UTF-8 gives its bytes.
    if (std::none_of(name.begin(), name.end(), [](QChar c) { return c.isSurrogate(); }))
        return name.toUtf8();
    QByteArray bytes;
    bytes.reserve(name.size() * 3);
    for (qsizetype at = 0; at < name.size();) {
        const char16_t c = name[at].unicode();
        if (QChar::isHighSurrogate(c) && at + 1 < name.size() && QChar::isLowSurrogate(name[at + 1].unicode())) {
            // A character beyond the first plane, whose second half may look like an escape.
            bytes.append(name.mid(at, 2).toUtf8());
            at += 2;
        } else if (isEscape(c)) {
            bytes.append(c == kBackslash ? '\\' : static_cast<char>(c - kEscape));
            ++at;
        } else if (QChar::isSurrogate(c)) {
            // Any other lone surrogate comes from no name; it goes as UTF-8
            // gives it (U+FFFD).
            bytes.append(name.mid(at, 1).toUtf8());
            ++at;
        } else {
            // A run of plain characters goes in one piece.
            qsizetype end = at + 1;
            while (end < name.size() && !name[end].isSurrogate())
                ++end;
            bytes.append(name.mid(at, end - at).toUtf8());
            at = end;
        }
    }
    return bytes;
}

QString shownName(QStringView name)
{
    QString shown;
    shown.reserve(name.size());
    for (qsizetype at = 0; at < name.size(); ++at) {
        const char16_t c = name[at].unicode();
        if (QChar::isHighSurrogate(c) && at + 1 < name.size() && QChar::isLowSurrogate(name[at + 1].unicode())) {
            shown.append(name.mid(at, 2));
            ++at;
        } else if (c == kBackslash) {
            shown.append(QLatin1Char('\\'));
        } else if (isEscape(c)) {
            shown.append(QChar(QChar::ReplacementCharacter));
        } else {
            shown.append(QChar(c));
        }
    }
    return shown;
}

QString shownHostPath(QStringView path)
{
    // A "\" of a name is carried as an escape, so every "\" here is a separator.
    QString host = path.toString();
    host.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return shownName(host);
}

} // namespace platform
