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
    // Qt Test runs each private slot as a test and takes its rows from the slot of the same name
    // plus "_data", so the two must be renamed together.
    void fields_data();
    void fields();
    void paths_data();
    void paths();
    void sumLines_data();
    void sumLines();
    void tails_data();
    void tails();
};

void TestJournal::fields_data()
{
    // QFETCH finds a column by the name and type of its variable, so both must match what fields()
    // declares.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("field");

    QTest::newRow("plain text") << QByteArray("README.TXT") << QByteArray("README.TXT");
    QTest::newRow("Russian, as UTF-8") << QByteArray("Письмо.doc") << QByteArray("Письмо.doc");
    // A tab parts the journal's fields and a line feed ends its line, so each becomes a percent
    // sign and two upper-case hex digits: 0x09 gives %09, 0x0A gives %0A.
    QTest::newRow("a tab and a line's end") << QByteArray("a\tb\nc") << QByteArray("a%09b%0Ac");
    // Were the percent sign left alone, a file really named "a%09b" would read the same as one
    // with a tab in it.
    QTest::newRow("the escape itself") << QByteArray("100%") << QByteArray("100%25");
    // 8F and A8 are continuation bytes with no lead, and E1 is a lead byte followed by a dot. Each
    // is escaped by itself, and the ASCII after them stays.
    QTest::newRow("a byte of an old code page") << QByteArray("\x8F\xA8\xE1.TXT") // "Пис.TXT" in CP866
                                                << QByteArray("%8F%A8%E1.TXT");
    QTest::newRow("a cut UTF-8 sequence") << QByteArray("\xD0") << QByteArray("%D0");
    // C0 AF is "/" (U+002F) spelled in two bytes, which UTF-8 forbids, so it must not pass as
    // text.
    QTest::newRow("an overlong form") << QByteArray("\xC0\xAF") << QByteArray("%C0%AF");
    // These bytes would be U+D800, half of a UTF-16 pair and no character, so all three are
    // escaped.
    QTest::newRow("a surrogate in UTF-8") << QByteArray("\xED\xA0\x80") << QByteArray("%ED%A0%80");
    // DEL is valid UTF-8 but a control character, so being valid text is not enough to go
    // unescaped.
    QTest::newRow("DEL") << QByteArray("\x7F") << QByteArray("%7F");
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

    // With nothing below the drive, no "/" is added after it.
    QTest::newRow("the drive alone") << "A:" << QByteArray() << QByteArray("A:");
    QTest::newRow("a file at the top") << "A:" << QByteArray("a.txt") << QByteArray("A:/a.txt");
    QTest::newRow("deep, with a kept-both name")
        << "Сохраненное" << QByteArray("DOCS/README (2).TXT") << QByteArray("Сохраненное/DOCS/README (2).TXT");
    // The slashes between the parts stay, and 8F alone is escaped within its part.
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

    // sumLines() repeats this digest to make its call, so a change here must be made there too.
    const QByteArray sum = QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const QByteArray hex = sum.toHex();
    QTest::newRow("a plain path") << QByteArray("Сохраненное/a.txt") << hex + "  Сохраненное/a.txt\n";
    QTest::newRow("blanks stay") << QByteArray("S/README (2).TXT") << hex + "  S/README (2).TXT\n";
    // Bytes of an old code page go as they are: sha256sum opens the name.
    QTest::newRow("bytes that are no text") << QByteArray("S/\x8F.TXT") << hex + "  S/\x8F.TXT\n";
    // A backslash at the line's start tells sha256sum that the name is escaped. The name's single
    // backslash is then written as two.
    QTest::newRow("a backslash") << QByteArray("S/a\\b") << "\\" + hex + "  S/a\\\\b\n";
    // Here a line feed becomes a backslash and "n", not the journal's %0A, because sha256sum
    // undoes its own escapes only.
    QTest::newRow("a line's end") << QByteArray("S/a\nb") << "\\" + hex + "  S/a\\nb\n";
}

void TestJournal::sumLines()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, line);
    const QByteArray sum = QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QCOMPARE(journal::sumLine(sum, path), line);
}

void TestJournal::tails_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("whole");        // the bytes are all the journal holds
    QTest::addColumn<bool>("torn");         // its last line has no end
    QTest::addColumn<QString>("brokenOff"); // "A: erasing, B: copying": the passes never ended

    // A journal line is time, drive and fields, parted by tabs and closed by a line feed. The
    // fields may hold further tabs.
    const auto line = [](const char *drive, const QByteArray &fields) {
        return QByteArray("2026-12-22T10:41:07+03:00\t") + drive + '\t' + fields + '\n';
    };
    const QByteArray start = line("A:", "начало");
    const QByteArray file = line("A:", "файл\tA:/a.txt\tСохраненное/a.txt\t5\tSHA256:00\tзаписан");
    const QByteArray erasing = line("A:", "стирание");
    const QByteArray cleared = line("A:", "конец\tочищена");
    const QByteArray pass = start + file + erasing + cleared;

    QTest::newRow("no journal yet") << QByteArray() << true << false << "";
    QTest::newRow("every pass ended") << pass + pass << true << false << "";
    // The earlier pass over A: had reached its erase, but the new start line sets the drive back
    // to copying.
    QTest::newRow("cut during the copy") << pass + start << true << false << "A: copying";
    QTest::newRow("cut after its files, before the erase") << start + file << true << false << "A: copying";
    QTest::newRow("cut during the erase") << pass + start + file + erasing << true << false << "A: erasing";
    // The first 40 bytes are 25 of time, a tab, 2 of drive, a tab, 10 of "конец" and a tab. The
    // end word is there in full, yet without its line feed the line must not close the pass.
    QTest::newRow("its end line half written")
        << start + file + erasing + cleared.left(40) << true << true << "A: erasing";
    QTest::newRow("its end line NUL bytes")
        << start + file + erasing + QByteArray(50, '\0') << true << true << "A: erasing";
    // Closed by an earlier start, the NUL bytes are a line of their own,
    // which tells nothing.
    QTest::newRow("NUL bytes closed before, then an idle start") << start + erasing + QByteArray(50, '\0') + '\n'
                                                                 << true << false << "A: erasing";
    QTest::newRow("ended at the next pass over the drive") << start + erasing + QByteArray(50, '\0') + '\n'
            + line("A:", "конец\tпрервана во время стирания\tДискета A: пуста.")
                                                           << true << false << "";
    // A refusal opens no pass, so nothing is left broken off.
    QTest::newRow("a refusal after an ended pass")
        << pass + line("A:", "отказ\tФайловая система повреждена.") << true << false << "";
    // Passes are followed by drive: the end line of B: does not close the pass of A:.
    QTest::newRow("two drives, one cut during its erase")
        << start + erasing + line("B:", "начало") + line("B:", "конец\tочищена") << true << false << "A: erasing";
    QTest::newRow("two drives, both cut")
        << pass + start + line("B:", "начало") + line("B:", "стирание") << true << false << "A: copying, B: erasing";
    QTest::newRow("a kind of line it does not know")
        << start + line("A:", "заметка\tчто-то новое") << true << false << "A: copying";
    // Read from the middle of a journal, the first bytes are the end of a
    // line: they tell nothing.
    QTest::newRow("the bytes begin in a line")
        << QByteArray("T10:41:07+03:00\tA:\tстирание\n") + cleared.mid(10) << false << false << "";
    // The start line lies before these bytes, so the lines for the file and the erase must be
    // enough to show an open pass.
    QTest::newRow("a pass begun before the bytes, cut during its erase")
        << QByteArray("\tA:/z.txt\tСохраненное/z.txt\t1\tSHA256:00\tзаписан\n") + file + erasing << false << false
        << "A: erasing";
    QTest::newRow("only its erase's line in the bytes")
        << QByteArray("a.txt\t5\tSHA256:00\tзаписан\n") + erasing << false << false << "A: erasing";
}

// What the journal's end tells at startup: whether its last line was torn,
// and which drives' passes began and never ended, and whether their erase
// had begun.
void TestJournal::tails()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, whole);
    QFETCH(bool, torn);
    QFETCH(QString, brokenOff);

    const journal::Tail read = journal::readTail(tail, whole);
    QCOMPARE(read.torn, torn);
    QStringList passes;
    // The value is true once the erase had begun. Passes are joined in the container's order,
    // which a row with two drives must follow.
    for (auto it = read.brokenOff.cbegin(); it != read.brokenOff.cend(); ++it)
        passes.append(it.key() + (it.value() ? QStringLiteral(" erasing") : QStringLiteral(" copying")));
    QCOMPARE(passes.join(QStringLiteral(", ")), brokenOff);
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
