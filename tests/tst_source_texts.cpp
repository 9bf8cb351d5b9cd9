// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <cerrno>

// The program's words are in one place, platform/Texts.h: read from the
// program's own sources, no string literal elsewhere holds a Cyrillic
// letter, and every errno the program raises has the program's words.
class TestSourceTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scannerSees_data();
    void scannerSees();
    void cyrillicOnlyInTexts_data();
    void cyrillicOnlyInTexts();
    void raisedErrnosHaveTexts();
};

namespace {

// The folders of the program's sources, from the source tree the test was
// built from (not the tests, not the bench).
const QStringList kProgramFolders = {QStringLiteral("app"), QStringLiteral("window"), QStringLiteral("transfer"),
                                     QStringLiteral("platform")};
const QString kTextsFile = QStringLiteral("platform/Texts.h");

// A source file as far as these checks need it: its string literals (the
// text with its escapes decoded, and the line it begins on) and its code
// with comments and literals blanked out, lines kept.
struct Literal
{
    int line = 0;
    QString text;
};
struct Scanned
{
    QList<Literal> literals;
    QString code;
};

bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// Where the word (identifier or number) that ends just before `end` begins.
qsizetype wordStart(const QString &source, qsizetype end)
{
    qsizetype at = end;
    while (at > 0 && (isIdentifierChar(source[at - 1]) || source[at - 1] == u'\''))
        --at;
    return at;
}

// A `'` inside a number (1'000) separates digits; elsewhere it begins a
// character literal.
bool separatesDigits(const QString &source, qsizetype quote)
{
    const qsizetype start = wordStart(source, quote);
    return start < quote && source[start].isDigit();
}

// A `"` after R, uR, UR, LR or u8R begins a raw string.
bool beginsRawString(const QString &source, qsizetype quote)
{
    if (quote == 0 || source[quote - 1] != u'R')
        return false;
    qsizetype start = quote - 1;
    while (start > 0 && isIdentifierChar(source[start - 1]))
        --start;
    static const QStringList prefixes = {QStringLiteral("R"), QStringLiteral("uR"), QStringLiteral("UR"),
                                         QStringLiteral("LR"), QStringLiteral("u8R")};
    return prefixes.contains(source.mid(start, quote - start));
}

bool isDigitOf(QChar c, int base)
{
    return base == 8 ? c >= u'0' && c <= u'7' : c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f');
}

// A literal's text with its escapes decoded: \x and octal escapes as bytes
// (of UTF-8), \u and \U as the characters they name.
QString decoded(QStringView body)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < body.size();) {
        if (body[i] != u'\\') {
            const qsizetype escape = body.indexOf(u'\\', i);
            const qsizetype end = escape < 0 ? body.size() : escape;
            bytes += body.mid(i, end - i).toUtf8();
            i = end;
            continue;
        }
        const QChar kind = i + 1 < body.size() ? body[i + 1] : QChar(u'\\');
        const bool octal = kind >= u'0' && kind <= u'7';
        if (!octal && kind != u'x' && kind != u'u' && kind != u'U') {
            bytes += char(kind.toLatin1()); // \n, \", \\: no letter
            i += 2;
            continue;
        }
        const int base = octal ? 8 : 16;
        const qsizetype most = octal ? 3 : kind == u'u' ? 4 : 8;
        const qsizetype start = octal ? i + 1 : i + 2;
        qsizetype end = start;
        while (end < body.size() && end - start < most && isDigitOf(body[end], base))
            ++end;
        const char32_t value = body.mid(start, end - start).toUInt(nullptr, base);
        if (kind == u'u' || kind == u'U')
            bytes += QString::fromUcs4(&value, 1).toUtf8();
        else
            bytes += char(value);
        i = end;
    }
    return QString::fromUtf8(bytes);
}

// The end of the literal whose opening `quote` (a " or a ') is at `at`: the
// index just past its closing quote.
qsizetype quotedEnd(const QString &source, qsizetype at, QChar quote)
{
    qsizetype end = at + 1;
    while (end < source.size() && source[end] != quote && source[end] != u'\n')
        end += source[end] == u'\\' ? 2 : 1;
    return std::min(end + 1, source.size());
}

Scanned scan(const QString &source)
{
    Scanned scanned;
    scanned.code = source;
    int line = 1;
    // Blanks out [from, to) of the code, counting the lines it spans.
    const auto blank = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k) {
            if (source[k] == u'\n')
                ++line;
            else
                scanned.code[k] = u' ';
        }
    };
    for (qsizetype i = 0; i < source.size();) {
        const QStringView two = QStringView(source).mid(i, 2);
        qsizetype end = i + 1;
        if (two == u"//") {
            end = source.indexOf(u'\n', i);
            end = end < 0 ? source.size() : end;
        } else if (two == u"/*") {
            end = source.indexOf(QStringLiteral("*/"), i + 2);
            end = end < 0 ? source.size() : end + 2;
        } else if (source[i] == u'"' && beginsRawString(source, i)) {
            const qsizetype open = source.indexOf(u'(', i);
            const QString close = u')' + source.mid(i + 1, open - i - 1) + u'"';
            const qsizetype closing = source.indexOf(close, open);
            end = closing < 0 ? source.size() : closing + close.size();
            scanned.literals.append({line, source.mid(open + 1, closing - open - 1)});
        } else if (source[i] == u'"') {
            end = quotedEnd(source, i, u'"');
            scanned.literals.append({line, decoded(QStringView(source).mid(i + 1, end - i - 2))});
        } else if (source[i] == u'\'' && !separatesDigits(source, i)) {
            end = quotedEnd(source, i, u'\'');
        } else {
            if (source[i] == u'\n')
                ++line;
            i = end;
            continue;
        }
        blank(i, end);
        i = end;
    }
    return scanned;
}

bool holdsCyrillic(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
}

// The lines of the literals of `source` that hold a Cyrillic letter.
QList<int> cyrillicLines(const QString &source)
{
    QList<int> lines;
    for (const Literal &literal : scan(source).literals)
        if (holdsCyrillic(literal.text))
            lines << literal.line;
    return lines;
}

// The program's source files under a folder of the source tree, with their
// paths from the tree's root.
QStringList sourceFiles(const QString &folder)
{
    const QDir root(QStringLiteral(OSTRIVEL_SOURCE_DIR));
    QStringList files;
    QDirIterator it(root.filePath(folder), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.c")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << root.relativeFilePath(it.next());
    files.sort();
    return files;
}

QString contents(const QString &file)
{
    QFile in(QDir(QStringLiteral(OSTRIVEL_SOURCE_DIR)).filePath(file));
    if (!in.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(in.fileName()));
    return QString::fromUtf8(in.readAll());
}

// Every errno macro of Linux, by name.
#define OSTRIVEL_ERRNO(name)                                                                                           \
    {                                                                                                                  \
        QStringLiteral(#name), name                                                                                    \
    }
const QMap<QString, int> kErrnos = {
    OSTRIVEL_ERRNO(EPERM),           OSTRIVEL_ERRNO(ENOENT),       OSTRIVEL_ERRNO(ESRCH),
    OSTRIVEL_ERRNO(EINTR),           OSTRIVEL_ERRNO(EIO),          OSTRIVEL_ERRNO(ENXIO),
    OSTRIVEL_ERRNO(E2BIG),           OSTRIVEL_ERRNO(ENOEXEC),      OSTRIVEL_ERRNO(EBADF),
    OSTRIVEL_ERRNO(ECHILD),          OSTRIVEL_ERRNO(EAGAIN),       OSTRIVEL_ERRNO(ENOMEM),
    OSTRIVEL_ERRNO(EACCES),          OSTRIVEL_ERRNO(EFAULT),       OSTRIVEL_ERRNO(ENOTBLK),
    OSTRIVEL_ERRNO(EBUSY),           OSTRIVEL_ERRNO(EEXIST),       OSTRIVEL_ERRNO(EXDEV),
    OSTRIVEL_ERRNO(ENODEV),          OSTRIVEL_ERRNO(ENOTDIR),      OSTRIVEL_ERRNO(EISDIR),
    OSTRIVEL_ERRNO(EINVAL),          OSTRIVEL_ERRNO(ENFILE),       OSTRIVEL_ERRNO(EMFILE),
    OSTRIVEL_ERRNO(ENOTTY),          OSTRIVEL_ERRNO(ETXTBSY),      OSTRIVEL_ERRNO(EFBIG),
    OSTRIVEL_ERRNO(ENOSPC),          OSTRIVEL_ERRNO(ESPIPE),       OSTRIVEL_ERRNO(EROFS),
    OSTRIVEL_ERRNO(EMLINK),          OSTRIVEL_ERRNO(EPIPE),        OSTRIVEL_ERRNO(EDOM),
    OSTRIVEL_ERRNO(ERANGE),          OSTRIVEL_ERRNO(EDEADLK),      OSTRIVEL_ERRNO(ENAMETOOLONG),
    OSTRIVEL_ERRNO(ENOLCK),          OSTRIVEL_ERRNO(ENOSYS),       OSTRIVEL_ERRNO(ENOTEMPTY),
    OSTRIVEL_ERRNO(ELOOP),           OSTRIVEL_ERRNO(EWOULDBLOCK),  OSTRIVEL_ERRNO(ENOMSG),
    OSTRIVEL_ERRNO(EIDRM),           OSTRIVEL_ERRNO(ECHRNG),       OSTRIVEL_ERRNO(EL2NSYNC),
    OSTRIVEL_ERRNO(EL3HLT),          OSTRIVEL_ERRNO(EL3RST),       OSTRIVEL_ERRNO(ELNRNG),
    OSTRIVEL_ERRNO(EUNATCH),         OSTRIVEL_ERRNO(ENOCSI),       OSTRIVEL_ERRNO(EL2HLT),
    OSTRIVEL_ERRNO(EBADE),           OSTRIVEL_ERRNO(EBADR),        OSTRIVEL_ERRNO(EXFULL),
    OSTRIVEL_ERRNO(ENOANO),          OSTRIVEL_ERRNO(EBADRQC),      OSTRIVEL_ERRNO(EBADSLT),
    OSTRIVEL_ERRNO(EDEADLOCK),       OSTRIVEL_ERRNO(EBFONT),       OSTRIVEL_ERRNO(ENOSTR),
    OSTRIVEL_ERRNO(ENODATA),         OSTRIVEL_ERRNO(ETIME),        OSTRIVEL_ERRNO(ENOSR),
    OSTRIVEL_ERRNO(ENONET),          OSTRIVEL_ERRNO(ENOPKG),       OSTRIVEL_ERRNO(EREMOTE),
    OSTRIVEL_ERRNO(ENOLINK),         OSTRIVEL_ERRNO(EADV),         OSTRIVEL_ERRNO(ESRMNT),
    OSTRIVEL_ERRNO(ECOMM),           OSTRIVEL_ERRNO(EPROTO),       OSTRIVEL_ERRNO(EMULTIHOP),
    OSTRIVEL_ERRNO(EDOTDOT),         OSTRIVEL_ERRNO(EBADMSG),      OSTRIVEL_ERRNO(EOVERFLOW),
    OSTRIVEL_ERRNO(ENOTUNIQ),        OSTRIVEL_ERRNO(EBADFD),       OSTRIVEL_ERRNO(EREMCHG),
    OSTRIVEL_ERRNO(ELIBACC),         OSTRIVEL_ERRNO(ELIBBAD),      OSTRIVEL_ERRNO(ELIBSCN),
    OSTRIVEL_ERRNO(ELIBMAX),         OSTRIVEL_ERRNO(ELIBEXEC),     OSTRIVEL_ERRNO(EILSEQ),
    OSTRIVEL_ERRNO(ERESTART),        OSTRIVEL_ERRNO(ESTRPIPE),     OSTRIVEL_ERRNO(EUSERS),
    OSTRIVEL_ERRNO(ENOTSOCK),        OSTRIVEL_ERRNO(EDESTADDRREQ), OSTRIVEL_ERRNO(EMSGSIZE),
    OSTRIVEL_ERRNO(EPROTOTYPE),      OSTRIVEL_ERRNO(ENOPROTOOPT),  OSTRIVEL_ERRNO(EPROTONOSUPPORT),
    OSTRIVEL_ERRNO(ESOCKTNOSUPPORT), OSTRIVEL_ERRNO(EOPNOTSUPP),   OSTRIVEL_ERRNO(ENOTSUP),
    OSTRIVEL_ERRNO(EPFNOSUPPORT),    OSTRIVEL_ERRNO(EAFNOSUPPORT), OSTRIVEL_ERRNO(EADDRINUSE),
    OSTRIVEL_ERRNO(EADDRNOTAVAIL),   OSTRIVEL_ERRNO(ENETDOWN),     OSTRIVEL_ERRNO(ENETUNREACH),
    OSTRIVEL_ERRNO(ENETRESET),       OSTRIVEL_ERRNO(ECONNABORTED), OSTRIVEL_ERRNO(ECONNRESET),
    OSTRIVEL_ERRNO(ENOBUFS),         OSTRIVEL_ERRNO(EISCONN),      OSTRIVEL_ERRNO(ENOTCONN),
    OSTRIVEL_ERRNO(ESHUTDOWN),       OSTRIVEL_ERRNO(ETOOMANYREFS), OSTRIVEL_ERRNO(ETIMEDOUT),
    OSTRIVEL_ERRNO(ECONNREFUSED),    OSTRIVEL_ERRNO(EHOSTDOWN),    OSTRIVEL_ERRNO(EHOSTUNREACH),
    OSTRIVEL_ERRNO(EALREADY),        OSTRIVEL_ERRNO(EINPROGRESS),  OSTRIVEL_ERRNO(ESTALE),
    OSTRIVEL_ERRNO(EUCLEAN),         OSTRIVEL_ERRNO(ENOTNAM),      OSTRIVEL_ERRNO(ENAVAIL),
    OSTRIVEL_ERRNO(EISNAM),          OSTRIVEL_ERRNO(EREMOTEIO),    OSTRIVEL_ERRNO(EDQUOT),
    OSTRIVEL_ERRNO(ENOMEDIUM),       OSTRIVEL_ERRNO(EMEDIUMTYPE),  OSTRIVEL_ERRNO(ECANCELED),
    OSTRIVEL_ERRNO(ENOKEY),          OSTRIVEL_ERRNO(EKEYEXPIRED),  OSTRIVEL_ERRNO(EKEYREVOKED),
    OSTRIVEL_ERRNO(EKEYREJECTED),    OSTRIVEL_ERRNO(EOWNERDEAD),   OSTRIVEL_ERRNO(ENOTRECOVERABLE),
    OSTRIVEL_ERRNO(ERFKILL),         OSTRIVEL_ERRNO(EHWPOISON),
};
#undef OSTRIVEL_ERRNO

} // namespace

void TestSourceTexts::scannerSees_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QList<int>>("lines"); // of the Cyrillic literals found

    QTest::newRow("a literal") << QStringLiteral("f(QStringLiteral(\"Дискета\"));") << QList<int>{1};
    QTest::newRow("Latin letters") << QStringLiteral("f(\"Drive A:\");\n\"Ё\"") << QList<int>{2};
    QTest::newRow("a comment") << QStringLiteral("x; // f(\"Дискета\")\n\"A:\"") << QList<int>{};
    QTest::newRow("a comment over lines")
        << QStringLiteral("/* \"Дискета\"\n\"пуста\" */ x;\n\"Дискета\"") << QList<int>{3};
    QTest::newRow("quotes in quotes") << QStringLiteral(
        "'\"' + \"say \\\"\" + '\\'' // \"Дискета\"\n\"\\\"Дискета\\\"\"")
                                      << QList<int>{2};
    QTest::newRow("a raw string") << QStringLiteral("R\"x(a \" // )\" Дискета)x\" R\"(\")\" // \"Дискета\"")
                                  << QList<int>{1};
    QTest::newRow("a raw string over lines") << QStringLiteral("uR\"(\n\n)\";\n\"Дискета\"") << QList<int>{4};
    QTest::newRow("prefixes") << QStringLiteral("u\"Дискета\" u8\"пуста\" LR\"(Ё)\"") << QList<int>{1, 1, 1};
    QTest::newRow("escapes") << QStringLiteral("\"\\u0414\", \"\\xD0\\x94\", \"\\320\\224\", \"\\x41\"")
                             << QList<int>{1, 1, 1};
    QTest::newRow("a digit separator") << QStringLiteral("n = 1'000 + f(\"Дискета\") + '.'") << QList<int>{1};
}

// The scanner finds a Cyrillic letter in a literal however it is written,
// and never in a comment.
void TestSourceTexts::scannerSees()
{
    QFETCH(QString, source);
    QFETCH(QList<int>, lines);
    QCOMPARE(cyrillicLines(source), lines);
}

void TestSourceTexts::cyrillicOnlyInTexts_data()
{
    QTest::addColumn<QString>("folder");
    for (const QString &folder : kProgramFolders)
        QTest::newRow(qPrintable(folder)) << folder;
}

// No literal of the program's sources outside Texts.h holds a Cyrillic
// letter: each one found is named by its file and line.
void TestSourceTexts::cyrillicOnlyInTexts()
{
    QFETCH(QString, folder);
    const QStringList files = sourceFiles(folder);
    QVERIFY2(
        !files.isEmpty(),
        qPrintable(QStringLiteral("no source files in %1 under %2").arg(folder, QStringLiteral(OSTRIVEL_SOURCE_DIR))));
    int found = 0;
    for (const QString &file : files) {
        const Scanned scanned = scan(contents(file));
        if (file == kTextsFile) {
            // The scanner sees the words where they are.
            QVERIFY(std::count_if(scanned.literals.begin(), scanned.literals.end(),
                                  [](const Literal &literal) { return holdsCyrillic(literal.text); })
                    > 100);
            continue;
        }
        for (const Literal &literal : scanned.literals) {
            if (holdsCyrillic(literal.text)) {
                qWarning().noquote() << file + u':' + QString::number(literal.line) + QStringLiteral(": ")
                        + literal.text;
                ++found;
            }
        }
    }
    QVERIFY2(
        found == 0,
        qPrintable(
            QStringLiteral("%1 Cyrillic literals outside %2, listed above").arg(QString::number(found), kTextsFile)));
}

// Every errno the program's code names, other than in a comparison
// (`errno == ENOBUFS`), is one it may raise, and has its words: not the
// "Системная ошибка N" of a number the program does not know.
void TestSourceTexts::raisedErrnosHaveTexts()
{
    static const QRegularExpression named(QStringLiteral("\\bE[A-Z0-9]+\\b"));
    static const QRegularExpression compared(QStringLiteral("[!=]=\\s*$"));
    QSet<QString> raised;
    int files = 0;
    for (const QString &folder : kProgramFolders) {
        for (const QString &file : sourceFiles(folder)) {
            ++files;
            if (file == kTextsFile)
                continue; // the table itself
            const QString code = scan(contents(file)).code;
            for (const QRegularExpressionMatch &match : named.globalMatch(code)) {
                const qsizetype lineStart = code.lastIndexOf(u'\n', match.capturedStart()) + 1;
                const QString before = code.mid(lineStart, match.capturedStart() - lineStart);
                if (kErrnos.contains(match.captured()) && !compared.match(before).hasMatch())
                    raised << match.captured();
            }
        }
    }
    QVERIFY(files > 0);
    // What the program raises most, to show that the code was read.
    for (const char *name : {"EIO", "ENOENT", "EINVAL", "ENOMEDIUM", "EUCLEAN"})
        QVERIFY2(raised.contains(QLatin1String(name)), name);
    QStringList unknown;
    for (const QString &name : raised) {
        const int error = kErrnos.value(name);
        if (platform::systemErrorText(error) == QStringLiteral("Системная ошибка ") + QString::number(error))
            unknown << name;
    }
    unknown.sort();
    QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(TestSourceTexts)
#include "tst_source_texts.moc"
