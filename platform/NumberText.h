// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLocale>
#include <QString>

namespace platform {

// Numbers as the user reads and writes them. The user's number format is the
// program's default locale; the program never sets one, so it is the system
// locale, which Qt takes on Linux from LC_ALL, else LC_NUMERIC, else LANG.
//
// Conversions that fail raise platform::Failure:
//   13 "Несоответствие типа" — the text is not a number;
//    6 "Переполнение"        — the number does not fit.
QLocale numberFormat();

inline constexpr int kTypeMismatch = 13;
inline constexpr int kOverflow = 6;

// The whole text is a finite number in the user's number format (blanks
// around it allowed, grouping as the format has it).
bool isNumber(const QString &text);

// The text read as a number in the user's number format.
double toNumber(const QString &text);

// The value of the number the text begins with: "." is the only decimal
// point, blanks (space, tab, line feed, carriage return) are skipped
// anywhere, an optional sign, digits, a fraction and an exponent ("E" or
// "D", either case, with an optional sign) are read up to the first
// character that cannot continue the number. A text that does not begin
// with a number gives 0; a value too small to hold gives 0 as well.
double leadingNumber(const QString &text);

// The value written in the user's number format: up to 15 significant
// digits, the format's decimal separator and exponent, no grouping.
QString numberText(double value);

// The nearest whole number, halves to the even neighbour.
int roundHalfEven(double value);

} // namespace platform
