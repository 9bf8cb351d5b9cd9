// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/FileTree.h"

#include <QByteArray>
#include <QTest>

using platform::tree::fittedName;
using platform::tree::keepBothName;

// The names a copy takes beside what already stands in the save folder, and
// the names cut short for a save disk that takes shorter names than a
// diskette holds.
class TestKeepBothNames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keepBoth_data();
    void keepBoth();
    void fitted_data();
    void fitted();
};

void TestKeepBothNames::keepBoth_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QByteArray>("kept");

    QTest::newRow("before the extension") << QByteArray("LETTER.DOC") << 2 << false << QByteArray("LETTER (2).DOC");
    QTest::newRow("a later number") << QByteArray("LETTER.DOC") << 17 << false << QByteArray("LETTER (17).DOC");
    // Only the last dot counts, so "tar" stays with the stem and "gz" alone is the extension.
    QTest::newRow("before the last extension only")
        << QByteArray("a.tar.gz") << 2 << false << QByteArray("a.tar (2).gz");
    QTest::newRow("no extension: at the end") << QByteArray("README") << 3 << false << QByteArray("README (3)");
    // A dot at the very start opens no extension. Otherwise the copy would be named " (2).profile"
    // and no longer be hidden.
    QTest::newRow("a name that only starts with a dot")
        << QByteArray(".profile") << 2 << false << QByteArray(".profile (2)");
    QTest::newRow("a hidden name with an extension") << QByteArray(".a.b") << 2 << false << QByteArray(".a (2).b");
    // A dot with nothing behind it is no extension either, so the number follows the dot.
    QTest::newRow("a name that ends with a dot") << QByteArray("name.") << 2 << false << QByteArray("name. (2)");
    // What follows a folder's dot is part of its name, so the flag switches the search for an
    // extension off.
    QTest::newRow("a folder: always at the end") << QByteArray("DOCS.OLD") << 2 << true << QByteArray("DOCS.OLD (2)");
    QTest::newRow("Cyrillic") << QByteArray("Письмо.txt") << 2 << false << QByteArray("Письмо (2).txt");
    // These bytes are no valid UTF-8 and must come through unchanged, which is why names are
    // handled as bytes and not as QString.
    QTest::newRow("bytes of a DOS code page")
        << QByteArray("\x8f\x88\x91.\x92\x95\x92") << 2 << false << QByteArray("\x8f\x88\x91 (2).\x92\x95\x92");
}

void TestKeepBothNames::keepBoth()
{
    QFETCH(QByteArray, name);
    QFETCH(int, n);
    QFETCH(bool, folder);
    QFETCH(QByteArray, kept);
    QCOMPARE(QByteArray::fromStdString(keepBothName(name.toStdString(), n, folder)), kept);
    // A name that fits any limit is the keep-both name itself.
    QCOMPARE(QByteArray::fromStdString(fittedName(name.toStdString(), n, folder, 255)), kept);
}

void TestKeepBothNames::fitted_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("n"); // 1: the name itself
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("limit"); // bytes
    QTest::addColumn<QByteArray>("fitted");

    const QByteArray zhe("\xd0\x96");          // "Ж", two bytes
    const QByteArray disk("\xf0\x9f\x92\xbe"); // four bytes, beyond the first plane

    // The name is exactly 5 bytes long: the limit itself still fits.
    QTest::newRow("the name itself, when it fits") << QByteArray("a.txt") << 1 << false << 5 << QByteArray("a.txt");
    QTest::newRow("cut short, no extension") << QByteArray("abcdefghij") << 1 << false << 5 << QByteArray("abcde");
    // ".txt" takes 4 of the 8 bytes, which leaves 4 for the stem.
    QTest::newRow("the extension after the cut")
        << QByteArray("abcdefghij.txt") << 1 << false << 8 << QByteArray("abcd.txt");
    // " (2)" and ".txt" take 4 bytes each, so 12 - 8 = 4 remain for the stem.
    QTest::newRow("the number and the extension after the cut")
        << QByteArray("abcdefghij.txt") << 2 << false << 12 << QByteArray("abcd (2).txt");
    // The number is part of the length: 5 + 4 = 9 is over 7, so the stem is cut to 3.
    QTest::newRow("fits, but not with the number") << QByteArray("abcde") << 2 << false << 7 << QByteArray("abc (2)");
    QTest::newRow("a folder keeps no extension")
        << QByteArray("abcdefghij.txt") << 1 << true << 8 << QByteArray("abcdefgh");
    QTest::newRow("a folder's number after the cut")
        << QByteArray("abcdefghij.txt") << 3 << true << 8 << QByteArray("abcd (3)");
    // The dot counts too: 1 + 15 = 16 bytes, which leaves 20 - 16 = 4 for the stem.
    QTest::newRow("an extension of 16 bytes is kept")
        << QByteArray("abcdef.") + QByteArray(15, 'e') << 1 << false << 20 << QByteArray("abcd.") + QByteArray(15, 'e');
    // One byte more and the ending is no longer treated as an extension. The whole name is cut at
    // 20 bytes: 7 up to the dot and 13 of the e's.
    QTest::newRow("an extension of 17 bytes is cut with the rest") << QByteArray("abcdef.")
            + QByteArray(16, 'e') << 1 << false << 20 << QByteArray("abcdef.") + QByteArray(13, 'e');
    // ".txt" alone would fill the 4 bytes and leave no stem, so the extension is given up.
    QTest::newRow("no room before the extension: cut as a whole")
        << QByteArray("abcdefgh.txt") << 1 << false << 4 << QByteArray("abcd");
    QTest::newRow("a hidden name is cut as a whole")
        << QByteArray(".abcdefgh") << 1 << false << 4 << QByteArray(".abc");
    // Two letters take 4 bytes. The fifth byte stays unused, since half a letter would be invalid
    // UTF-8.
    QTest::newRow("cut between two letters, not inside one") << zhe.repeated(4) << 1 << false << 5 << zhe.repeated(2);
    // 1 + 4 = 5 bytes is over the limit, so the four-byte character goes as a whole.
    QTest::newRow("a character beyond the first plane is kept whole or not at all")
        << "a" + disk + "b" << 1 << false << 4 << QByteArray("a");
    // 255 - 4 = 251 bytes hold 125 letters of two bytes, so the result has 254 bytes and not 255.
    QTest::newRow("a Cyrillic name and its extension")
        << zhe.repeated(200) + ".txt" << 1 << false << 255 << zhe.repeated(125) + ".txt";
    // 255 - 4 - 4 = 247 bytes hold 123 letters, again 254 bytes in all.
    QTest::newRow("a Cyrillic name, its number and its extension")
        << zhe.repeated(200) + ".txt" << 2 << false << 255 << zhe.repeated(123) + " (2).txt";
    // 8F cannot begin a UTF-8 character, so a cut may fall between any two of these bytes.
    QTest::newRow("bytes of a DOS code page, each a character")
        << QByteArray(10, '\x8f') << 1 << false << 4 << QByteArray(4, '\x8f');
}

void TestKeepBothNames::fitted()
{
    QFETCH(QByteArray, name);
    QFETCH(int, n);
    QFETCH(bool, folder);
    QFETCH(int, limit);
    QFETCH(QByteArray, fitted);
    const std::string result = fittedName(name.toStdString(), n, folder, size_t(limit));
    QCOMPARE(QByteArray::fromStdString(result), fitted);
    // The limit is in bytes, not characters. This also catches a data row whose expected name is
    // itself too long.
    QVERIFY(result.size() <= size_t(limit));
}

QTEST_GUILESS_MAIN(TestKeepBothNames)
#include "tst_keep_both_names.moc"
