// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileNames.h"
#include "transfer/Journal.h"

#include <QTest>

// The journal's lines are read by people and by scripts; the manifest's by
// sha256sum -c. A name of any bytes must neither break a line nor read as
// another name.
class TestJournal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fields_data();
    void fields();
    void paths_data();
    void paths();
    void sumLines_data();
    void sumLines();
};

void TestJournal::fields_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("field");

    QTest::newRow("plain text") << QByteArray("README.TXT") << QByteArray("README.TXT");
    QTest::newRow("Russian, as UTF-8") << QByteArray("Письмо.doc") << QByteArray("Письмо.doc");
    // A tab is byte 09 and a line feed 0A. Each is written as a percent sign and two capital hex
    // digits, so the field stays on one line.
    QTest::newRow("a tab and a line's end") << QByteArray("a\tb\nc") << QByteArray("a%09b%0Ac");
    // Were the percent sign left alone, a file really named "a%09b" would read the same as the
    // name with a tab above.
    QTest::newRow("the escape itself") << QByteArray("100%") << QByteArray("100%25");
    QTest::newRow("a byte of an old code page") << QByteArray("\x8F\xA8\xE1.TXT") // "Пис.TXT" in CP866
                                                << QByteArray("%8F%A8%E1.TXT");
    // D0 opens a two-byte sequence, and with its second byte missing it is no valid UTF-8.
    QTest::newRow("a cut UTF-8 sequence") << QByteArray("\xD0") << QByteArray("%D0");
    // These two bytes would decode to "/" in a careless reader. UTF-8 allows only the shortest
    // form, so both are escaped.
    QTest::newRow("an overlong form") << QByteArray("\xC0\xAF") << QByteArray("%C0%AF");
    QTest::newRow("a surrogate in UTF-8") << QByteArray("\xED\xA0\x80") << QByteArray("%ED%A0%80");
    QTest::newRow("DEL") << QByteArray("\x7F") << QByteArray("%7F");
    // Only the percent sign escapes here. sumLine() below treats the backslash differently.
    QTest::newRow("a backslash is a name's own") << QByteArray("a\\b") << QByteArray("a\\b");
}

void TestJournal::fields()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, field);
    QCOMPARE(journal::field(raw), field);
}

void TestJournal::paths_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QByteArray>("below");
    QTest::addColumn<QByteArray>("path");

    // With nothing below it the first part stands alone, without a slash at its end.
    QTest::newRow("the drive alone") << "A:" << QByteArray() << QByteArray("A:");
    QTest::newRow("a file at the top") << "A:" << QByteArray("a.txt") << QByteArray("A:/a.txt");
    QTest::newRow("deep, with a kept-both name")
        << "Сохраненное" << QByteArray("DOCS/README (2).TXT") << QByteArray("Сохраненное/DOCS/README (2).TXT");
    // The slashes between the parts stay; only the byte that is no text is escaped.
    QTest::newRow("bytes that are no text, deep")
        << "A:" << QByteArray("DOCS/\x8F.TXT") << QByteArray("A:/DOCS/%8F.TXT");
}

void TestJournal::paths()
{
    QFETCH(QString, first);
    QFETCH(QByteArray, below);
    QFETCH(QByteArray, path);
    QCOMPARE(journal::path(first, below), path);
}

void TestJournal::sumLines_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("line");

    // sumLine() takes the raw 32 bytes and writes the hex digits itself. sumLines() repeats this
    // digest, so the two must be changed together.
    const QByteArray sum = QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const QByteArray hex = sum.toHex();
    QTest::newRow("a plain path") << QByteArray("Сохраненное/a.txt") << hex + "  Сохраненное/a.txt\n";
    QTest::newRow("blanks stay") << QByteArray("S/README (2).TXT") << hex + "  S/README (2).TXT\n";
    // Bytes of an old code page go as they are: sha256sum opens the name.
    QTest::newRow("bytes that are no text") << QByteArray("S/\x8F.TXT") << hex + "  S/\x8F.TXT\n";
    // A backslash at the start of the line tells sha256sum that the name is escaped. The name's
    // own backslash is then doubled.
    QTest::newRow("a backslash") << QByteArray("S/a\\b") << "\\" + hex + "  S/a\\\\b\n";
    // The line feed becomes a backslash and the letter n, so the entry stays one line.
    QTest::newRow("a line's end") << QByteArray("S/a\nb") << "\\" + hex + "  S/a\\nb\n";
}

void TestJournal::sumLines()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, line);
    const QByteArray sum = QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QCOMPARE(journal::sumLine(sum, path), line);
}

// No widgets are used, so the test runs without a display.
QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
