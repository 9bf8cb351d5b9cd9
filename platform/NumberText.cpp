// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/NumberText.h"

#include "platform/Failure.h"
#include "platform/Texts.h"

#include <climits>
#include <cmath>

namespace platform {

namespace {

Failure typeMismatch()
{
    return Failure(kTypeMismatch, texts::kTypeMismatch);
}

Failure overflow()
{
    return Failure(kOverflow, texts::kOverflow);
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

QLocale numberFormat()
{
    return QLocale();
}

bool isNumber(const QString &text)
{
    bool ok = false;
    const double value = numberFormat().toDouble(text, &ok);
    // "inf" and "nan" read as numbers to Qt, but no interval can be made of them.
    return ok && std::isfinite(value);
}

double toNumber(const QString &text)
{
    bool ok = false;
    const double value = numberFormat().toDouble(text, &ok);
    if (ok && std::isfinite(value))
        return value;
    if (!ok && std::isinf(value))
        throw overflow();
    throw typeMismatch();
}

namespace {

// The parts of the number at the start of a text, in the C form.
struct NumberParts
{
    QByteArray sign;
    QByteArray whole;
    QByteArray fraction;
    QByteArray exponentSign;
    QByteArray exponent;
};

// Gathers the number at the start of text, passing over blanks anywhere,
// up to the first character that cannot go on it.
NumberParts gatherNumber(const QString &text)
{
    NumberParts n;
    enum {
        Sign,
        Whole,
        Fraction,
        ExponentSign,
        Exponent
    } part = Sign;
    for (const QChar c : text) {
        if (isBlank(c))
            continue;
        const char ascii = c.toLatin1();
        if (part == Sign && (c == QLatin1Char('-') || c == QLatin1Char('+'))) {
            n.sign = QByteArray(1, ascii);
            part = Whole;
        } else if ((part == Sign || part == Whole) && isDigit(c)) {
            n.whole += ascii;
            part = Whole;
        } else if ((part == Sign || part == Whole) && c == QLatin1Char('.')) {
            part = Fraction;
        } else if (part == Fraction && isDigit(c)) {
            n.fraction += ascii;
        } else if ((part == Whole || part == Fraction) && (!n.whole.isEmpty() || !n.fraction.isEmpty())
                   && QStringLiteral("EeDd").contains(c)) {
            part = ExponentSign;
        } else if (part == ExponentSign && (c == QLatin1Char('-') || c == QLatin1Char('+'))) {
            n.exponentSign = QByteArray(1, ascii);
            part = Exponent;
        } else if ((part == ExponentSign || part == Exponent) && isDigit(c)) {
            n.exponent += ascii;
            part = Exponent;
        } else {
            break;
        }
    }
    return n;
}

} // namespace

double leadingNumber(const QString &text)
{
    // The number is gathered in the C form and read with the C locale, so
    // the user's format plays no part in what counts as the number here.
    const NumberParts n = gatherNumber(text);
    if (n.whole.isEmpty() && n.fraction.isEmpty())
        return 0;
    QByteArray number = n.sign + (n.whole.isEmpty() ? QByteArray("0") : n.whole);
    if (!n.fraction.isEmpty())
        number += '.' + n.fraction;
    // An exponent mark without digits is not part of the number.
    if (!n.exponent.isEmpty())
        number += 'e' + n.exponentSign + n.exponent;

    bool ok = false;
    const double value = QLocale::c().toDouble(QLatin1String(number), &ok);
    if (ok)
        return value;
    if (std::isinf(value))
        throw overflow();
    // What is left is a value too small to hold.
    return 0;
}

QString numberText(double value)
{
    QLocale format = numberFormat();
    format.setNumberOptions(format.numberOptions() | QLocale::OmitGroupSeparator);
    return format.toString(value, 'g', 15);
}

int roundHalfEven(double value)
{
    if (!std::isfinite(value))
        throw overflow();
    double rounded = std::floor(value);
    const double rest = value - rounded;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(rounded, 2.0) != 0.0))
        rounded += 1.0;
    if (rounded < double(INT_MIN) || rounded > double(INT_MAX))
        throw overflow();
    return int(rounded);
}

} // namespace platform
