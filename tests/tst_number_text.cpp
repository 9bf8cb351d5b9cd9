// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/NumberText.h"

#include <QLocale>
#include <QTest>

#include <cfloat>

// How the number a text begins with is read: what the interval field cuts a
// text that is not a number down to.
class TestNumberText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void leadingNumber_data();
    void leadingNumber();
    void leadingNumberTooLarge_data();
    void leadingNumberTooLarge();
};

namespace {

// The user's number formats the reading is tried in: it must not depend on
// any of them.
const QList<QLocale> kFormats{QLocale::c(), QLocale(QLocale::Russian, QLocale::Russia),
                              QLocale(QLocale::German, QLocale::Germany)};

} // namespace

void TestNumberText::cleanup()
{
    // The default locale is shared by the whole process, and the loops below leave it at the last
    // format they set. QtTest calls this after each data row, also when a check has returned
    // early, so the change does not outlast the row.
    QLocale::setDefault(QLocale::system());
}

void TestNumberText::leadingNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");

    QTest::newRow("nothing") << "" << 0.0;
    QTest::newRow("only blanks") << " \t" << 0.0;
    QTest::newRow("digits") << "15" << 15.0;
    QTest::newRow("leading zeros") << "007" << 7.0;
    QTest::newRow("digits, then letters") << "12abc" << 12.0;
    QTest::newRow("letters first") << "abc" << 0.0;
    QTest::newRow("a word Qt reads as a number") << "inf" << 0.0;
    QTest::newRow("hexadecimal is not read") << "0x1F" << 0.0;

    QTest::newRow("minus") << "-7abc" << -7.0;
    QTest::newRow("plus") << "+5" << 5.0;
    QTest::newRow("a lone sign") << "-" << 0.0;
    QTest::newRow("two signs") << "+-5" << 0.0;
    QTest::newRow("a sign after the digits ends the number") << "5-3" << 5.0;

    QTest::newRow("a fraction") << "2.5x" << 2.5;
    QTest::newRow("a fraction with no whole part") << ".5" << 0.5;
    QTest::newRow("a point with nothing after it") << "5." << 5.0;
    QTest::newRow("a lone point") << "." << 0.0;
    QTest::newRow("a second point ends the number") << "5.5.5" << 5.5;
    // Holds in the Russian and German formats too, where the comma is the decimal separator: the
    // reading stops at it and gives 2.
    QTest::newRow("a comma is no decimal point") << "2,5" << 2.0;

    QTest::newRow("blanks between the digits") << "1 2\t3\n4\r5" << 12345.0;
    // With the blanks passed over, the text is -7.5e1 followed by x, so the value is -7.5 * 10 =
    // -75.
    QTest::newRow("blanks around the sign and the exponent") << " - 7.5 e1x" << -75.0;
    QTest::newRow("a no-break space is no blank") << QStringLiteral("1\u00a02") << 1.0;
    QTest::newRow("a no-break space first") << QStringLiteral("\u00a05") << 0.0;
    // QChar::isDigit() is true for this character and for the one in the next row, so a reader
    // built on it would not stop here.
    QTest::newRow("digits of another script are no digits") << QStringLiteral("\u0663") << 0.0;
    QTest::newRow("full-width digits are no digits") << QStringLiteral("\uff15") << 0.0;

    QTest::newRow("exponent e") << "1e3" << 1000.0;
    QTest::newRow("exponent E") << "2E2" << 200.0;
    QTest::newRow("exponent d") << "1d2" << 100.0;
    QTest::newRow("exponent D") << "3D1" << 30.0;
    QTest::newRow("exponent with minus") << "1e-2" << 0.01;
    QTest::newRow("exponent with plus") << "1e+2" << 100.0;
    QTest::newRow("exponent after a fraction") << "2.5e1" << 25.0;
    QTest::newRow("exponent after a bare point") << "5.e1" << 50.0;
    QTest::newRow("an exponent mark without digits") << "7e" << 7.0;
    // An exponent counts only with a digit in it: the mark and its sign are both left out, and the
    // 7 stands.
    QTest::newRow("an exponent mark and sign without digits") << "7e-x" << 7.0;
    QTest::newRow("an exponent with no number before it") << "e5" << 0.0;
    QTest::newRow("an exponent after a lone point") << ".e5" << 0.0;
    QTest::newRow("a point in the exponent ends it") << "1e2.5" << 100.0;
    QTest::newRow("a second exponent mark ends it") << "1e2e3" << 100.0;

    // Underflow gives zero, not a failure, unlike the overflow rows further down.
    QTest::newRow("too small to hold") << "1e-400" << 0.0;
    QTest::newRow("the largest that holds") << "1.7976931348623157e308" << DBL_MAX;
}

void TestNumberText::leadingNumber()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    for (const QLocale &format : kFormats) {
        QLocale::setDefault(format);
        // QCOMPARE allows doubles a small relative difference, but an expected 0.0 is met only by
        // an exact zero. A mismatch returns at once, so the formats after it are not tried.
        QCOMPARE(platform::leadingNumber(text), value);
    }
}

void TestNumberText::leadingNumberTooLarge_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("an exponent past the largest") << "1e999x";
    QTest::newRow("negative") << "-1e999";
    // This is 1e400, above DBL_MAX (about 1.8e308) by its digits alone, with no exponent to give
    // it away.
    QTest::newRow("digits past the largest") << "1" + QString(400, QLatin1Char('0'));
}

// A number too large to hold is the overflow failure, not a value.
void TestNumberText::leadingNumberTooLarge()
{
    QFETCH(QString, text);
    for (const QLocale &format : kFormats) {
        QLocale::setDefault(format);
        try {
            const double value = platform::leadingNumber(text);
            // Reached only when the call returned a value; QFAIL records that and leaves the test.
            QFAIL(qPrintable(QStringLiteral("read as %1").arg(value)));
        } catch (const platform::Failure &failure) {
            // Checked inside the loop, so neither the number nor the text may change with the
            // locale.
            QCOMPARE(failure.number(), 6);
            QCOMPARE(failure.description(), QStringLiteral("Переполнение"));
        }
    }
}

// No window is made, so an application object without a display is enough.
QTEST_GUILESS_MAIN(TestNumberText)
#include "tst_number_text.moc"
