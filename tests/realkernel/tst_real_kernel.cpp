// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/realkernel/RealKernel.h"
#include "tests/support/Digest.h"
#include "tests/support/PassTexts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace realkernel;

Q_DECLARE_METATYPE(realkernel::Tree)

// The program under Debian's own kernel, booted under QEMU: real floppy
// drives (the kernel's floppy driver on QEMU's floppy controller), real
// vfat with code page 866, a real udisksd and polkit for a user who is not
// root, a real ext4 disk for the power cuts. Each row boots a guest that
// runs one function of tests/realkernel/guest_pass.cpp (the real window's
// pass over the real drive map); the diskette images are made and read
// here with mtools, and every file is checked byte for byte afterwards, on
// the diskette and in the save folder. A guest that does not finish in its
// time is killed, and the row fails.
class TestRealKernel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void emptied_data();
    void emptied();
    void writeProtected();
    void nothingToRead_data();
    void nothingToRead();
    void untouched();
    void changedAndEjected();
    void ioErrorInFile();
    void notAuthorised();
    void insertedLater_data();
    void insertedLater();
    void powerCut_data();
    void powerCut();
    void hostTestsInGuest();
    void saveDiskLies();
    void sameNames();
    void dmf_data();
    void dmf();
    void dmfAsUser_data();
    void dmfAsUser();
    void endedBySignal_data();
    void endedBySignal();
    void installed();
    void polkitRule_data();
    void polkitRule();
    void damaged_data();
    void damaged();
    void damagedAsUser_data();
    void damagedAsUser();
    void usbDamagedAsUser_data();
    void usbDamagedAsUser();
    void bootSector_data();
    void bootSector();
    void bootSectorAsUser_data();
    void bootSectorAsUser();
    void desktopMount_data();
    void desktopMount();
    void longName();
    void swappedDuringErase_data();
    void swappedDuringErase();
    void usbDrive_data();
    void usbDrive();
    void usbChanged_data();
    void usbChanged();
    void usbPluggedIn_data();
    void usbPluggedIn();
    void usbUnplugged_data();
    void usbUnplugged();
    void fatReader();
    void idleReadsNothing_data();
    void idleReadsNothing();

private:
    std::unique_ptr<Guest> makeGuest(const QString &test);
    void changeAndEject(bool usb, const QString &user);
    void damagedThroughUdisks(bool usb);
    fs::path folder() const { return m_folder; }

    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_root;
    fs::path m_folder; // of the current row
    Kernel m_kernel;
    fs::path m_initramfs;
    int m_rows = 0;
};

namespace {

// How a row names who runs the program: root, or the user given.
QString whoRuns(const QString &user)
{
    return user.isEmpty() ? QStringLiteral("as root") : QStringLiteral("a user through udisks2 and polkit");
}

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

// Prints how long the row took, whether it passed or not.
struct RowClock
{
    QElapsedTimer clock;
    RowClock() { clock.start(); }
    ~RowClock()
    {
        const char *row = QTest::currentDataTag();
        qInfo("time: %s%s%s: %.1f s", QTest::currentTestFunction(), row && *row ? ", " : "", row ? row : "",
              clock.elapsed() / 1000.0);
    }
};

// What differs between two listings of md5 sums, a line for each path.
QString difference(const QMap<QString, QByteArray> &found, const QMap<QString, QByteArray> &wanted)
{
    QStringList lines;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (!found.contains(it.key()))
            lines << QStringLiteral("missing: ") + it.key();
        else if (found.value(it.key()) != it.value())
            lines << QStringLiteral("different: ") + it.key();
    }
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (!wanted.contains(it.key()))
            lines << QStringLiteral("not wanted: ") + it.key();
    }
    if (lines.size() > 40)
        lines = lines.mid(0, 40) << QStringLiteral("... and %1 more").arg(lines.size() - 40);
    return lines.join(QLatin1Char('\n'));
}

QString describe(const QMap<QString, QByteArray> &sums)
{
    QStringList lines;
    for (auto it = sums.cbegin(); it != sums.cend(); ++it)
        lines << it.key() + QLatin1Char(' ') + QString::fromLatin1(it.value());
    return lines.join(QLatin1Char('\n'));
}

// A Russian user's diskette: nested folders with an empty one deep down, a
// long Russian name, a file of 300 KB and an empty file.
Tree userDiskette()
{
    Tree tree;
    tree.folder(QStringLiteral("Документы"))
        .folder(QStringLiteral("Документы/Письма 1998"))
        .file(QStringLiteral("Документы/Письма 1998/Письмо маме о поездке на дачу.txt"), bytes(1800, 1))
        .folder(QStringLiteral("Документы/Письма 1998/Пустая папка"))
        .file(QStringLiteral("Документы/Отчёт за квартал.doc"), bytes(24000, 2))
        .file(QStringLiteral("Бухгалтерия за 1999 год, окончательная версия.xls"), bytes(300 * 1024, 3))
        .file(QStringLiteral("пустой файл.txt"), QByteArray())
        .file(QStringLiteral("README.TXT"), bytes(700, 4));
    return tree;
}

// Names as DOS wrote them: short names only, in code page 866.
Tree dosDiskette()
{
    Tree tree;
    tree.file(QStringLiteral("ОТЧЕТ.TXT"), bytes(3000, 11))
        .file(QStringLiteral("ПИСЬМО.DOC"), bytes(5000, 12))
        .folder(QStringLiteral("АРХИВ"))
        .file(QStringLiteral("АРХИВ/СПИСОК.ТХТ"), bytes(900, 13))
        .file(QStringLiteral("АРХИВ/ЁЛКА.BAS"), bytes(400, 14));
    return tree;
}

Tree smallDiskette(const QString &name, quint32 seed)
{
    Tree tree;
    tree.file(name + QStringLiteral(".TXT"), bytes(4000, seed))
        .folder(name)
        .file(name + QStringLiteral("/В папке.txt"), bytes(2000, seed + 1));
    return tree;
}

// A full root folder (224 entries, all a 1.44 MB diskette has) and a
// folder of 2000 files in it.
Tree fullDiskette()
{
    Tree tree;
    for (int i = 0; i < 223; ++i)
        tree.file(QStringLiteral("F%1.TXT").arg(i, 3, 10, QLatin1Char('0')), bytes(40 + i, 1000 + i));
    tree.folder(QStringLiteral("MANY"));
    for (int i = 0; i < 2000; ++i)
        tree.file(QStringLiteral("MANY/N%1.DAT").arg(i, 4, 10, QLatin1Char('0')), bytes(60 + i % 300, 5000 + i));
    return tree;
}

// A diskette whose copy takes seconds at a floppy's speed.
Tree slowDiskette()
{
    Tree tree;
    tree.folder(QStringLiteral("Проект"))
        .file(QStringLiteral("Проект/чертёж 1.dwg"), bytes(60000, 21))
        .file(QStringLiteral("Проект/чертёж 2.dwg"), bytes(50000, 22))
        .folder(QStringLiteral("Проект/Старое"))
        .file(QStringLiteral("Проект/Старое/смета расходов.xls"), bytes(30000, 23));
    for (int i = 0; i < 5; ++i)
        tree.file(QStringLiteral("Глава %1.doc").arg(i + 1), bytes(40000 + 3000 * i, 30 + i));
    return tree;
}

// A DMF diskette's folders and files. The folders come first, so that
// their entries lie in the first track, which reads the same whatever the
// drive takes the format for.
Tree dmfFolders()
{
    Tree tree;
    tree.folder(QStringLiteral("Письма"))
        .folder(QStringLiteral("СМЕТЫ"))
        .file(QStringLiteral("Письма/Письмо маме.txt"), bytes(7000, 210))
        .file(QStringLiteral("Письма/ОТВЕТ.TXT"), bytes(12000, 211))
        .file(QStringLiteral("СМЕТЫ/Смета на ремонт.xls"), bytes(25000, 212))
        .file(QStringLiteral("README.TXT"), bytes(9000, 213));
    return tree;
}

// Forty folders, each in the one before, with a file at every level.
Tree deepDiskette()
{
    Tree tree;
    QString path;
    for (int level = 1; level <= 40; ++level) {
        path += (level % 2 ? QStringLiteral("Уровень %1/") : QStringLiteral("L%1/")).arg(level);
        tree.folder(path).file(path + QStringLiteral("файл %1.txt").arg(level), bytes(300 + 50 * level, 900 + level));
    }
    return tree;
}

// The files whose entries byHand() writes over, and names with Windows NT's
// lower-case bits, which mtools writes itself.
Tree namesDiskette()
{
    Tree tree;
    int seed = 950;
    for (const char *name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT", "F.TXT", "G.TXT", "readme.txt", "NOTES.txt",
                             "lower.TXT", "Checksum Off.txt", "Mixed.Txt", "Lone.Txt", "Protocol of the meeting.txt"}) {
        tree.file(QString::fromLatin1(name), bytes(200 + seed % 7 * 300, quint32(seed)));
        ++seed;
    }
    tree.file(QStringLiteral("отчет.txt"), bytes(800, 970)).file(QStringLiteral("ёлка.bas"), bytes(90, 971));
    for (int i = 1; i <= 9; ++i)
        tree.file(QStringLiteral("T%1.TXT").arg(i), bytes(100 * i, quint32(980 + i)));
    return tree.folder(QStringLiteral("RO"));
}

QByteArray le16(quint16 value)
{
    QByteArray bytes(2, Qt::Uninitialized);
    bytes[0] = char(value & 0xFF);
    bytes[1] = char(value >> 8);
    return bytes;
}

// What programs other than DOS wrote into entries of namesDiskette(): a
// 0x05 for a leading 0xE5, box drawing, a blank and a NUL in names, a name
// with no extension and one with nothing else; long names with another
// checksum, a surrogate pair, a lone surrogate, a piece marked last out of
// place; hidden, system and read-only files and a read-only folder; dates
// and times out of range (month 0 and 13 to 15, day 0 and February 31,
// 62 seconds, minute 63, hour 31, the years 2100 and 2107).
bool byHand(const fs::path &image, QString *why)
{
    Fat12 fat(image);
    const auto at = [&](const char *name) { return fat.find(QString::fromLatin1(name)).offset; };
    const auto name = [&](const char *was, const QByteArray &now, char lower) {
        const qsizetype entry = at(was);
        fat.patch(entry, now);
        fat.patch(entry + 12, QByteArray(1, lower));
    };
    uchar checksum = 0; // of CHECKS~1.TXT, which its long name's pieces carry
    for (const char c : QByteArray("CHECKS~1TXT"))
        checksum = uchar(((checksum & 1) << 7) + (checksum >> 1) + uchar(c));
    const qsizetype report = at("CHECKS~1.TXT"), mixed = at("MIXED.TXT"), lone = at("LONE.TXT"),
                    protocol = at("PROTOC~1.TXT"), f = at("F.TXT"), g = at("G.TXT"), ro = at("RO");
    if (std::min({report, mixed, lone, protocol, f, g, ro}) < 0) {
        *why = QStringLiteral("an entry to write over is missing");
        return false;
    }
    fat.patch(report - 32 + 13, QByteArray(1, char(checksum + 1)));
    fat.patch(mixed - 32 + 1, le16(0xD83D) + le16(0xDE00));
    fat.patch(lone - 32 + 3, le16(0xDC00));
    fat.patch(protocol - 32, QByteArray(1, char(0x41)));
    fat.patch(f + 11, QByteArray(1, char(0x27)));
    fat.patch(g + 11, QByteArray(1, char(0x00)));
    fat.patch(ro + 11, QByteArray(1, char(0x11)));
    const struct
    {
        const char *file;
        quint16 time, date, accessed;
    } times[] = {
        {"T1.TXT", 0, 0, 0},
        {"T2.TXT", 23 << 11 | 59 << 5 | 29, 20 << 9 | 13 << 5 | 5, 20 << 9 | 14 << 5 | 1},
        {"T3.TXT", 12 << 11, 21 << 9 | 15 << 5 | 31, 21 << 9 | 15 << 5},
        {"T4.TXT", 10 << 11 | 20 << 5 | 31, 22 << 9 | 2 << 5, 22 << 9 | 2 << 5},
        {"T5.TXT", 5 << 11 | 63 << 5, 40 << 9 | 2 << 5 | 31, 40 << 9 | 2 << 5 | 30},
        {"T6.TXT", 31 << 11, 120 << 9 | 3 << 5 | 1, 120 << 9 | 2 << 5 | 29},
        {"T7.TXT", 23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31, 127 << 9 | 12 << 5 | 31},
        {"T8.TXT", 1 << 11 | 1 << 5 | 1, 124 << 9 | 2 << 5 | 29, 121 << 9 | 3 << 5 | 1},
        {"T9.TXT", 12 << 11 | 34 << 5 | 28, 19 << 9 | 6 << 5 | 15, 20 << 9},
    };
    for (const auto &[file, time, date, accessed] : times) {
        const qsizetype entry = at(file);
        fat.patch(entry + 18, le16(accessed));
        fat.patch(entry + 22, le16(time) + le16(date));
    }
    name("A.TXT", QByteArray::fromHex("0545414d452020205458") + "T", 0);
    name("B.TXT", QByteArray::fromHex("52b020cd442020205458") + "T", 0x18);
    name("C.TXT", QByteArray("AB\0DEF  TXT", 11), 0);
    name("D.TXT", "NOEXT      ", 0);
    name("E.TXT", "        EXT", 0);
    if (!fat.save()) {
        *why = fat.error();
        return false;
    }
    return true;
}

QMap<QString, QByteArray> unite(std::initializer_list<QMap<QString, QByteArray>> parts)
{
    QMap<QString, QByteArray> all;
    for (const auto &part : parts)
        all.insert(part);
    return all;
}

QString saveFolder(const Guest &guest)
{
    return guest.out() + QStringLiteral("/program/Сохраненное");
}

// The text of the one message box the guest's pass showed (guest_pass
// writes it out).
QString boxText(const Guest &guest)
{
    QFile file(guest.out() + QStringLiteral("/box.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// fsck.fat's verdict on an image, read only: 0 when its file system is clean.
int fatCheck(const fs::path &image, QString *output)
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(tool(QStringLiteral("fsck.vfat")), {QStringLiteral("-n"), qs(image)});
    if (!check.waitForFinished(60000))
        return -1;
    *output = QString::fromLocal8Bit(check.readAll());
    return check.exitCode();
}

// An ext4 disk for the save folder, as a kiosk's hard disk.
bool makeSaveDisk(const fs::path &disk)
{
    QProcess mkfs;
    mkfs.start(tool(QStringLiteral("mkfs.ext4")),
               {QStringLiteral("-q"), QStringLiteral("-F"), qs(disk), QStringLiteral("32M")});
    return mkfs.waitForFinished(60000) && mkfs.exitCode() == 0;
}

// What an ext4 disk holds, copied out into a folder of the host.
bool dumpDisk(const fs::path &disk, const fs::path &into)
{
    fs::create_directories(into);
    QProcess dump;
    dump.start(tool(QStringLiteral("debugfs")),
               {QStringLiteral("-R"), QStringLiteral("rdump / ") + qs(into), qs(disk)});
    return dump.waitForFinished(60000) && dump.exitCode() == 0;
}

QByteArray contentOf(const fs::path &file)
{
    QFile in(qs(file));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// A power cut leaves the journal or the manifest with its last line torn:
// after the next start it must hold what the cut left, that torn line ended
// and nothing else changed, then whole lines. Answers what is wrong, and
// where the torn line begins in *torn (-1: none).
QString tornLineEnded(const QByteArray &cut, const QByteArray &after, qsizetype *torn)
{
    *torn = -1;
    if (!after.startsWith(cut))
        return QStringLiteral("what the cut left was changed");
    if (!cut.isEmpty() && !cut.endsWith('\n')) {
        *torn = cut.lastIndexOf('\n') + 1;
        if (after.size() <= cut.size() || after[cut.size()] != '\n')
            return QStringLiteral("the torn last line was not ended");
    }
    if (!after.isEmpty() && !after.endsWith('\n'))
        return QStringLiteral("its last line has no end");
    return {};
}

// The lines of a file and where each begins, the line's end left off.
QList<QPair<qsizetype, QByteArray>> linesOf(const QByteArray &text)
{
    QList<QPair<qsizetype, QByteArray>> lines;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            end = text.size();
        lines.append({at, text.mid(at, end - at)});
        at = end + 1;
    }
    return lines;
}

// What the journal after a cut and the pass after it tells, and whether it
// accounts for every file of the diskette: no line torn or glued to NUL
// bytes but the one the cut tore, every pass begun ended (an erase that
// began among them), every file journalled as written or found there with
// its copy in the save folder byte for byte, and every file of the
// diskette either still on it, the same, or so journalled. Answers what is
// wrong.
QString journalAccounts(const QByteArray &journal, qsizetype torn, const fs::path &saved, const Tree &tree,
                        const QMap<QString, QByteArray> &onDiskette)
{
    static const QStringList kinds{"начало", "файл", "ссылка", "стирание", "конец", "отказ"};
    const QMap<QString, QByteArray> wanted = tree.sums();
    QSet<QString> journalled;
    bool open = false;
    for (const auto &[at, raw] : linesOf(journal)) {
        if (at == torn)
            continue;
        const QString line = QString::fromUtf8(raw);
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (raw.contains('\0') || fields.size() < 3 || !QDateTime::fromString(fields[0], Qt::ISODate).isValid()
            || fields[1] != QLatin1String("A:") || !kinds.contains(fields[2]))
            return QStringLiteral("a line that is no line of the journal: ")
                + QString::fromLatin1(raw.toPercentEncoding());
        // A pass's first line and a refusal come between passes; its
        // files, its erase and its end within one.
        const QString &kind = fields[2];
        const bool between = kind == QStringLiteral("начало") || kind == QStringLiteral("отказ");
        if (between == open)
            return QStringLiteral("a line out of its pass: ") + line;
        open = kind == QStringLiteral("начало") || (open && kind != QStringLiteral("конец"));
        const QString how = fields.value(7);
        if (kind != QStringLiteral("файл") || (how != QStringLiteral("записан") && how != QStringLiteral("уже был")))
            continue;
        const QString from =
            QString::fromUtf8(QByteArray::fromPercentEncoding(fields.value(3).toUtf8())).section('/', 1);
        const QString to = QString::fromUtf8(QByteArray::fromPercentEncoding(fields.value(4).toUtf8()));
        const QByteArray copy = contentOf(saved / fs::path(to.toStdString()));
        if (md5Of(saved / fs::path(to.toStdString())) != wanted.value(from)
            || "SHA256:" + testsupport::sha256Hex(copy) != fields.value(6).toUtf8())
            return QStringLiteral("journalled, but not so in the save folder: ") + line;
        journalled.insert(from);
    }
    if (open)
        return QStringLiteral("a pass begun and never ended");
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (it.value() != "/" && onDiskette.value(it.key()) != it.value() && !journalled.contains(it.key()))
            return QStringLiteral("neither on the diskette nor journalled: ") + it.key();
    }
    return {};
}

// Every line of the manifest but the one the cut tore passes sha256sum's
// check, in the folder that holds the save folder. Answers what is wrong.
QString manifestPasses(const QByteArray &manifest, qsizetype torn, const fs::path &saved)
{
    QByteArray whole;
    qsizetype lines = 0;
    for (const auto &[at, line] : linesOf(manifest)) {
        if (at != torn) {
            whole.append(line).append('\n');
            ++lines;
        }
    }
    QFile list(qs(saved / "whole-lines.sha256"));
    if (!list.open(QIODevice::WriteOnly) || list.write(whole) != whole.size())
        return QStringLiteral("cannot write ") + list.fileName();
    list.close();
    QProcess check;
    check.setWorkingDirectory(qs(saved));
    check.start(QStringLiteral("sha256sum"), {"--check", "--strict", "whole-lines.sha256"});
    if (!check.waitForFinished(60000))
        return QStringLiteral("sha256sum did not end");
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    if (check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0 || said.count(": OK\n") != lines)
        return QString::fromUtf8(said);
    return {};
}

// The kinds of a journal's lines, in short: "начало, файл записан ×8,
// стирание", and its torn end.
QString journalInShort(const QByteArray &journal)
{
    QStringList kinds;
    int same = 0;
    const auto flush = [&] {
        if (same > 1)
            kinds.last() += QStringLiteral(" ×%1").arg(same);
    };
    for (const auto &[at, raw] : linesOf(journal)) {
        const QStringList fields = QString::fromUtf8(raw).split(QLatin1Char('\t'));
        QString kind = raw.contains('\0') ? QStringLiteral("%1 NUL bytes").arg(raw.count('\0'))
            : fields.value(2) == QStringLiteral("конец") || fields.value(2) == QStringLiteral("отказ")
            ? fields.mid(2).join(QLatin1Char(' '))
            : fields.value(2) == QStringLiteral("файл") ? QStringLiteral("файл ") + fields.value(7)
                                                        : fields.value(2);
        if (at + raw.size() == journal.size() && !journal.endsWith('\n'))
            kind = QStringLiteral("torn: ") + kind;
        if (!kinds.isEmpty() && kinds.last().section(QStringLiteral(" ×"), 0, 0) == kind) {
            ++same;
            continue;
        }
        flush();
        kinds.append(kind);
        same = 1;
    }
    flush();
    return kinds.isEmpty() ? QStringLiteral("nothing") : kinds.join(QStringLiteral(", "));
}

// The save disk as the next boot finds it, its journal replayed, then what
// it holds copied out into a folder of the host.
bool replayAndDump(const fs::path &disk, const fs::path &into)
{
    QProcess fsck;
    fsck.start(tool(QStringLiteral("e2fsck")), {QStringLiteral("-fy"), qs(disk)});
    if (!fsck.waitForFinished(60000) || fsck.exitCode() > 1) {
        qWarning("%s", fsck.readAll().constData());
        return false;
    }
    return dumpDisk(disk, into);
}

// The guest's program run by a user who is not root, who mounts through
// udisks2 and has it open the drive's device for reading, which polkit
// allows the kiosk's user, so that the diskette is checked before it is
// mounted.
void asUser(Guest &guest, const QString &user)
{
    if (user.isEmpty())
        return;
    guest.environment.insert(QStringLiteral("RK_USER"), user);
    guest.environment.insert(QStringLiteral("RK_POLKIT_RULE"), QStringLiteral("1"));
    guest.environment.insert(QStringLiteral("RK_OPEN_DEVICE"), QStringLiteral("1"));
}

// A user who may mount diskettes through udisks2 but may open no drive's
// device, neither its file nor through udisks2: the look before the mount
// cannot read the diskette, and the mount decides.
void asUserWithoutDevice(Guest &guest)
{
    guest.environment.insert(QStringLiteral("RK_USER"), QStringLiteral("kiosk"));
    guest.environment.insert(QStringLiteral("RK_POLKIT_RULE"), QStringLiteral("1"));
    guest.environment.insert(QStringLiteral("RK_NOT_IN_FLOPPY"), QStringLiteral("1"));
}

void addUserRows(const QString &what)
{
    QTest::newRow(qPrintable(what + QStringLiteral(", as root"))) << QString();
    QTest::newRow(qPrintable(what + QStringLiteral(", a user through udisks2 and polkit"))) << QStringLiteral("kiosk");
}

// The diskette the damaged rows damage: a folder, and three files, the
// first one 40 clusters long.
Tree damageableDiskette()
{
    Tree tree;
    tree.file(QStringLiteral("README.TXT"), bytes(700, 300))
        .folder(QStringLiteral("DOCS"))
        .file(QStringLiteral("DOCS/ONE.TXT"), bytes(3000, 301))
        .file(QStringLiteral("FIRST.DAT"), bytes(20000, 302))
        .file(QStringLiteral("SECOND.DAT"), bytes(6000, 303));
    return tree;
}

// The image of damageableDiskette(), its FAT file system edited on the host
// as the row says: "dots", a folder's "." and ".." entries deleted;
// "crossLinked", SECOND.DAT's chain begun inside FIRST.DAT's; "loop",
// FIRST.DAT's chain going round; "" leaves it sound. fsck.fat finds the
// damage, and only it.
void makeDamaged(Mtools &mtools, const fs::path &image, const QString &damage)
{
    QVERIFY2(mtools.make(image, damageableDiskette()), qPrintable(mtools.error()));
    QString checked;
    QVERIFY2(fatCheck(image, &checked) == 0, qPrintable(checked));
    if (damage.isEmpty())
        return;
    Fat12 fat(image);
    QVERIFY2(fat.error().isEmpty(), qPrintable(fat.error()));
    const Fat12::Entry first = fat.find(QStringLiteral("FIRST.DAT"));
    const QList<quint16> firstChain = fat.chain(first.cluster);
    QCOMPARE(firstChain.size(), 40); // 20000 bytes in clusters of 512
    if (damage == QLatin1String("dots")) {
        const Fat12::Entry dot = fat.find(QStringLiteral("DOCS/."));
        const Fat12::Entry dotDot = fat.find(QStringLiteral("DOCS/.."));
        QVERIFY(dot.offset >= 0 && dotDot.offset >= 0);
        QCOMPARE(dot.cluster, fat.find(QStringLiteral("DOCS")).cluster);
        fat.remove(dot);
        fat.remove(dotDot);
    } else if (damage == QLatin1String("crossLinked")) {
        const Fat12::Entry second = fat.find(QStringLiteral("SECOND.DAT"));
        QVERIFY(second.offset >= 0);
        fat.setCluster(second, firstChain[2]);
    } else {
        fat.setNext(firstChain.last(), firstChain.first());
        QCOMPARE(fat.next(firstChain.last()), firstChain.first());
    }
    QVERIFY2(fat.save(), qPrintable(fat.error()));
    QVERIFY2(fatCheck(image, &checked) != 0, qPrintable(checked));
}

// What damageableDiskette() keeps sound under the damage makeDamaged()
// makes: the files the damage touches are left out, and what lies in a
// folder without "." and "..".
QStringList leftOutBy(const QString &damage)
{
    if (damage == QLatin1String("dots"))
        return {QStringLiteral("DOCS/ONE.TXT")};
    if (damage == QLatin1String("crossLinked"))
        return {QStringLiteral("FIRST.DAT"), QStringLiteral("SECOND.DAT")};
    return {QStringLiteral("FIRST.DAT")};
}

QMap<QString, QByteArray> soundOf(const QString &damage)
{
    QMap<QString, QByteArray> sound = damageableDiskette().sums();
    for (const QString &file : leftOutBy(damage))
        sound.remove(file);
    if (damage == QLatin1String("dots"))
        sound.remove(QStringLiteral("DOCS"));
    return sound;
}

// How the message of a diskette read by the program itself begins.
const QString kRescuedReport = QStringLiteral(
    "Дискета A: скопирована, но не стёрта: файловая система дискеты повреждена, поэтому программа не смонтировала "
    "дискету");

// The rows of a damaged diskette read by a user who is not root, who mounts
// through udisks2: one whom udisks2 opens the device for ("openDevice"),
// and one who may not read it, with no rule for it ("none") or with the
// rule that comes with the program, which asks for a login at the machine
// that no session in the guest is ("packagedRule").
void addAsUserRows(bool sound)
{
    QTest::addColumn<QString>("damage"); // as makeDamaged() takes it
    QTest::addColumn<QString>("access");
    const QString dots = QStringLiteral("a folder without \".\" and \"..\"");
    const QString crossLinked = QStringLiteral("two files cross-linked");
    const QString opens = QStringLiteral(", udisks2 opens the device for the user");
    const QString none = QStringLiteral(", the user may not open the device");
    const QString packaged = QStringLiteral(", the program's rule but no login at the machine");
    QTest::newRow(qPrintable(dots + opens)) << QStringLiteral("dots") << QStringLiteral("openDevice");
    QTest::newRow(qPrintable(dots + none)) << QStringLiteral("dots") << QStringLiteral("none");
    QTest::newRow(qPrintable(crossLinked + opens)) << QStringLiteral("crossLinked") << QStringLiteral("openDevice");
    QTest::newRow(qPrintable(crossLinked + none)) << QStringLiteral("crossLinked") << QStringLiteral("none");
    QTest::newRow(qPrintable(crossLinked + packaged))
        << QStringLiteral("crossLinked") << QStringLiteral("packagedRule");
    if (sound)
        QTest::newRow(qPrintable(QStringLiteral("a sound diskette") + none)) << QString() << QStringLiteral("none");
}

// The Debian package this build makes, for a guest to install: the one
// made before the row by CTest's fixture, or made now when there is none.
QString debianPackage(QString *why)
{
    const QDir folder(QStringLiteral(OSTRIVEL_PACKAGE_DIR));
    const QStringList wanted{QStringLiteral("ostrivel_*.deb")};
    if (folder.entryList(wanted, QDir::Files).isEmpty()) {
        QProcess make;
        make.setProcessChannelMode(QProcess::MergedChannels);
        make.start(QStringLiteral(OSTRIVEL_SOURCE_DIR "/tests/realkernel/make_package.sh"),
                   {QStringLiteral(OSTRIVEL_BUILD_DIR), folder.path()});
        if (!make.waitForFinished(300000) || make.exitCode() != 0) {
            *why = QStringLiteral("the package could not be made: ") + QString::fromLocal8Bit(make.readAll());
            return QString();
        }
    }
    const QStringList found = folder.entryList(wanted, QDir::Files);
    if (found.size() != 1) {
        *why = QStringLiteral("not one package in %1: %2").arg(folder.path(), found.join(u' '));
        return QString();
    }
    return folder.filePath(found.first());
}

} // namespace

void TestRealKernel::initTestCase()
{
    // A guest sees the host's root through QEMU's 9p server, which reads
    // and writes with the rights of whoever runs QEMU. Run as a user, the
    // guest cannot read what only root or a service may (polkit's rules
    // folders, its state), and every file it makes in the shared folder
    // belongs to that user whichever guest user made it (the server cannot
    // change owners): the guest's user who is not root is then refused its
    // own save folder. The guests therefore run only as root.
    if (::geteuid() != 0)
        QSKIP("needs root: the guests see the host's root with the rights of the user who runs QEMU");
    QString why;
    m_kernel = Kernel::find(&why);
    if (m_kernel.version.isEmpty())
        QSKIP(qPrintable(why));
    for (const char *needed :
         {"mformat", "mcopy", "socat", "timeout", "cpio", "busybox", "fsck.vfat", "e2fsck", "debugfs", "mkfs.ext4"}) {
        if (tool(QString::fromLatin1(needed)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup.sh installs it)").arg(needed)));
    }
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ostrivel-rk-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_dir->setAutoRemove(qEnvironmentVariableIsEmpty("RK_KEEP")); // RK_KEEP=1 keeps the guests' folders to look at
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
    // The guest's user who is not root reaches the program's folder below it.
    fs::permissions(m_root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                        | fs::perms::others_exec);
    m_initramfs = m_root / "initramfs.cpio";
    QProcess make;
    make.start(QStringLiteral(OSTRIVEL_SOURCE_DIR "/tests/realkernel/make_initramfs.sh"),
               {m_kernel.version, qs(m_initramfs)});
    QVERIFY(make.waitForFinished(120000));
    QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    if (!m_kernel.unpack(&why))
        qInfo("the guests boot the packed kernel image: %s", qPrintable(why));
    qInfo("kernel %s, booted from %s", qPrintable(m_kernel.version), m_kernel.image.c_str());
}

std::unique_ptr<Guest> TestRealKernel::makeGuest(const QString &test)
{
    m_folder = m_root / ("row" + std::to_string(++m_rows));
    fs::create_directories(m_folder);
    auto guest = std::make_unique<Guest>(m_folder, m_kernel, m_initramfs);
    guest->environment.insert(QStringLiteral("RK_TEST"), test);
    guest->environment.insert(QStringLiteral("RK_PROGRAM"), guest->out() + QStringLiteral("/program"));
    guest->environment.insert(QStringLiteral("RK_DRIVES"), QStringLiteral("A:"));
    QDir().mkpath(guest->out() + QStringLiteral("/program"));
    return guest;
}

#define BOOT(guest) QVERIFY2((guest).start(), qPrintable((guest).why()))

// The guest's verdict; when it failed, what it printed, whole.
#define FINISH(guest)                                                                                                  \
    do {                                                                                                               \
        const bool finished_ = (guest).finish();                                                                       \
        if (!finished_ || (guest).status() != 0)                                                                       \
            qInfo().noquote() << (guest).report();                                                                     \
        QVERIFY2(finished_, qPrintable((guest).why()));                                                                \
        QVERIFY2((guest).status() == 0, "the guest's checks failed (its log is above)");                               \
    } while (false)

#define COMPARE_SUMS(actual, expected)                                                                                 \
    do {                                                                                                               \
        const auto actual_ = (actual);                                                                                 \
        const auto expected_ = (expected);                                                                             \
        QVERIFY2(actual_ == expected_, qPrintable(difference(actual_, expected_)));                                    \
    } while (false)

void TestRealKernel::emptied_data()
{
    QTest::addColumn<QList<Tree>>("diskettes"); // in A:, B:
    QTest::addColumn<QString>("user");          // not root: through udisks2 and polkit
    QTest::newRow("nested folders, long Russian name, 300 KB and empty files")
        << QList<Tree>{userDiskette()} << QString();
    QTest::newRow("short names in code page 866") << QList<Tree>{dosDiskette()} << QString();
    QTest::newRow("two drives, emptied in one poll, A: before B:")
        << QList<Tree>{dosDiskette(), userDiskette()} << QString();
    QTest::newRow("full root folder and a folder of 2000 files") << QList<Tree>{fullDiskette()} << QString();
    QTest::newRow("a user who is not root, through udisks2 and polkit")
        << QList<Tree>{userDiskette()} << QStringLiteral("kiosk");
}

// Every diskette is copied whole, byte for byte, under its right names, and
// left empty; the guest checks the statuses, the order, the read-only copy
// and that nothing stays mounted.
void TestRealKernel::emptied()
{
    QFETCH(QList<Tree>, diskettes);
    QFETCH(QString, user);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("emptiesDiskettes"));
    Mtools mtools(folder() / "mtools");
    QMap<QString, QByteArray> all;
    QStringList drives;
    for (int i = 0; i < diskettes.size(); ++i) {
        const fs::path image = folder() / ("fd" + std::to_string(i) + ".img");
        QVERIFY2(mtools.make(image, diskettes[i]), qPrintable(mtools.error()));
        COMPARE_SUMS(mtools.sums(image), diskettes[i].sums());
        guest->floppies.append({image, false, false});
        all.insert(diskettes[i].sums());
        drives << QStringLiteral("%1:").arg(QChar(u'A' + i));
    }
    if (qstrcmp(QTest::currentDataTag(), "short names in code page 866") == 0) {
        // The fixture is what DOS wrote: "ОТЧЕТ" in code page 866, with no long name beside it.
        QFile image(qs(folder() / "fd0.img"));
        QVERIFY(image.open(QIODevice::ReadOnly));
        const QByteArray raw = image.readAll();
        QVERIFY(raw.contains(QByteArray("\x8e\x92\x97\x85\x92   TXT")));
        QVERIFY(!raw.contains(QByteArray("\x1e\x04\x22\x04", 4))); // no UTF-16 "ОТ" of a long name
    }
    guest->environment.insert(QStringLiteral("RK_DRIVES"), drives.join(QLatin1Char(' ')));
    asUser(*guest, user);
    if (!user.isEmpty()) {
        guest->environment.insert(QStringLiteral("RK_MEDIA_PREFIX"),
                                  QStringLiteral("/media/") + user + QLatin1Char('/'));
    }
    guest->seconds = 600;
    BOOT(*guest);
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), all);
    for (int i = 0; i < diskettes.size(); ++i)
        COMPARE_SUMS(mtools.sums(folder() / ("fd" + std::to_string(i) + ".img")), (QMap<QString, QByteArray>()));
}

// Copied identical, not erased, the message and the stop, nothing left mounted.
void TestRealKernel::writeProtected()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("writeProtected"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, userDiskette()), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, true, false});
    BOOT(*guest);
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), userDiskette().sums());
    QCOMPARE(md5Of(image), before);
}

void TestRealKernel::nothingToRead_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("box");
    // Read through the device: its first sector holds no FAT.
    QTest::newRow("as root") << QString()
                             << QStringLiteral("На дискете B: нет файловой системы FAT: она не размечена или "
                                               "размечена для другой системы.")
            + kRefusalEnd;
    // Told by udisks2's mount alone, which says so in English, not shown:
    // the empty drive is still absent.
    QTest::newRow("a user who may not open the device")
        << QStringLiteral("kiosk")
        << QStringLiteral("Система не смогла смонтировать дискету B: (на ней нет файловой системы, которую система "
                          "может прочитать): её файловая система не читается.")
            + kRefusalEnd + kRescueTool;
}

// A drive with no diskette in it, told absent with no box, and an
// unformatted diskette, which is there: refused, never told absent.
void TestRealKernel::nothingToRead()
{
    QFETCH(QString, user);
    QFETCH(QString, box);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("nothingToRead"));
    const fs::path image = folder() / "zeros.img";
    {
        QFile zeros(qs(image));
        QVERIFY(zeros.open(QIODevice::WriteOnly));
        QVERIFY(zeros.resize(1474560));
    }
    const QByteArray before = md5Of(image);
    guest->floppies.append({{}, false, false});
    guest->floppies.append({image, false, false});
    guest->environment.insert(QStringLiteral("RK_DRIVES"), QStringLiteral("A: B:"));
    if (!user.isEmpty())
        asUserWithoutDevice(*guest);
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
    QCOMPARE(boxText(*guest), box);
}

// Reading a diskette writes nothing to it: polls of an empty diskette, and
// a whole pass with erasing off, leave the images byte-identical.
void TestRealKernel::untouched()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("leavesDiskettesUntouched"));
    Mtools mtools(folder() / "mtools");
    const fs::path empty = folder() / "fd0.img";
    const fs::path full = folder() / "fd1.img";
    QVERIFY2(mtools.make(empty, Tree()), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(full, userDiskette()), qPrintable(mtools.error()));
    const QByteArray emptyBefore = md5Of(empty);
    const QByteArray fullBefore = md5Of(full);
    guest->floppies.append({empty, false, false});
    guest->floppies.append({full, false, false});
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(empty), emptyBefore);
    QCOMPARE(md5Of(full), fullBefore);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), userDiskette().sums());
}

// Diskettes changed between polls through QEMU's monitor, one of them taken
// out in the middle of its copy and put back: every byte of all three ends
// up in the save folder, and all three are empty.
void TestRealKernel::changedAndEjected()
{
    RowClock clock;
    changeAndEject(false, QString());
}

// changedAndEjected's diskettes in the kernel's drive fd0 ("floppy0" in
// QEMU's monitor) or in the USB drive u0.
void TestRealKernel::changeAndEject(bool usb, const QString &user)
{
    auto guest = makeGuest(QStringLiteral("changedAndEjected"));
    Mtools mtools(folder() / "mtools");
    const fs::path first = folder() / "first.img";
    const fs::path second = folder() / "second.img";
    const fs::path third = folder() / "third.img";
    QVERIFY2(mtools.make(first, smallDiskette(QStringLiteral("ПЕРВАЯ"), 40)), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(second, smallDiskette(QStringLiteral("ВТОРАЯ"), 50)), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(third, slowDiskette()), qPrintable(mtools.error()));
    (usb ? guest->usbFloppies : guest->floppies).append({first, false, true});
    const QString drive = usb ? QStringLiteral("u0") : QStringLiteral("floppy0");
    asUser(*guest, user);
    guest->seconds = 600;
    BOOT(*guest);
    const auto change = [&](const QString &signal, const fs::path &image, bool fullSpeed) {
        QVERIFY2(guest->waitForSignal(signal, 300000), qPrintable(guest->report()));
        // A SCSI disk stays locked while anything has it open (udev's probe
        // after a writer closed it, say); a USB floppy drive's eject button
        // ignores that lock, and so does the forced eject.
        if (usb)
            guest->monitor(QStringLiteral("eject -f ") + drive);
        const QString answer = guest->monitor(QStringLiteral("change %1 %2 raw").arg(drive, qs(image)));
        QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
        if (fullSpeed)
            QVERIFY2(guest->unthrottle(drive), qPrintable(guest->why()));
        guest->reply(signal);
    };
    change(QStringLiteral("change"), second, false);
    change(QStringLiteral("change-again"), third, false);
    // Taken out a few seconds into the copy, at a floppy's speed in the middle of it.
    QVERIFY2(guest->waitForSignal(QStringLiteral("copying"), 300000), qPrintable(guest->report()));
    QThread::msleep(3000);
    const QString answer = guest->monitor(QStringLiteral("eject -f ") + drive);
    QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
    guest->reply(QStringLiteral("copying"));
    // Put back, it is copied whole at full speed: only the copy it was taken
    // out of needs a floppy's speed.
    change(QStringLiteral("put-back"), third, true);
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)),
                 unite({smallDiskette(QStringLiteral("ПЕРВАЯ"), 40).sums(),
                        smallDiskette(QStringLiteral("ВТОРАЯ"), 50).sums(), slowDiskette().sums()}));
    for (const fs::path &image : {first, second, third})
        COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

// An I/O error inside a file on the real driver: the diskette taken out in
// the middle of a 300 KB file. The copy is reported failed with the words
// for a diskette taken out, the half-written copy removed, and the
// diskette is as it was; put back, it is emptied at the next start.
void TestRealKernel::ioErrorInFile()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("ioErrorInFile"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    Tree tree;
    tree.file(QStringLiteral("Большой архив.zip"), bytes(300 * 1024, 60))
        .file(QStringLiteral("после архива.txt"), bytes(100, 61));
    QVERIFY2(mtools.make(image, tree), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, true});
    guest->environment.insert(QStringLiteral("RK_BIG_FILE"), QStringLiteral("Большой архив.zip"));
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(QStringLiteral("copying"), 300000), qPrintable(guest->report()));
    QThread::msleep(2500);
    const QString answer = guest->monitor(QStringLiteral("eject -f floppy0"));
    QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
    QVERIFY2(guest->waitForSignal(QStringLiteral("put-back"), 300000), qPrintable(guest->report()));
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
    const QString back = guest->monitor(QStringLiteral("change floppy0 %1 raw").arg(qs(image)));
    QVERIFY2(!back.contains(QStringLiteral("rror")), qPrintable(back));
    QVERIFY2(guest->unthrottle(QStringLiteral("floppy0")), qPrintable(guest->why()));
    guest->reply(QStringLiteral("put-back"));
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), tree.sums());
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

// Without the polkit rule udisks2 refuses the user: the report says that
// mounting was not authorised, and the diskette is as it was.
void TestRealKernel::notAuthorised()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("notAuthorised"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, userDiskette()), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, false});
    guest->environment.insert(QStringLiteral("RK_USER"), QStringLiteral("kiosk"));
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
}

void TestRealKernel::insertedLater_data()
{
    QTest::addColumn<QString>("user"); // empty: root
    QTest::newRow("as root") << QString();
    QTest::newRow("a user who is not root, through udisks2 and polkit") << QStringLiteral("kiosk");
}

// The drive is empty when the machine starts; the diskette put in later is
// emptied onto the disk.
void TestRealKernel::insertedLater()
{
    QFETCH(QString, user);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("insertedLater"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, dosDiskette()), qPrintable(mtools.error()));
    guest->floppies.append({{}, false, false});
    asUser(*guest, user);
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(QStringLiteral("insert"), 300000), qPrintable(guest->report()));
    const QString answer = guest->monitor(QStringLiteral("change floppy0 %1 raw").arg(qs(image)));
    QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
    guest->reply(QStringLiteral("insert"));
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), dosDiskette().sums());
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

void TestRealKernel::powerCut_data()
{
    QTest::addColumn<QString>("phase"); // the guest's signal the cut is timed from
    QTest::addColumn<int>("from");      // milliseconds: the cut comes at a random moment from this
    QTest::addColumn<int>("to");        // to this
    QTest::addColumn<int>("linger");    // milliseconds the guest polls on once the diskette is empty
    // The copy of slowDiskette() takes about eight seconds at a floppy's
    // speed; the erase and its flush under a second. For a cut during the
    // erase only the diskette's writes go at a floppy's speed: the copy
    // before it is over at once, the erase is as slow as on a real drive.
    for (int i = 1; i <= 5; ++i)
        QTest::addRow("cut %d, during the copy", i) << QStringLiteral("copying") << 0 << 8000 << 0;
    for (int i = 6; i <= 9; ++i)
        QTest::addRow("cut %d, after the flush, during the erase", i) << QStringLiteral("erasing") << 0 << 1200 << 0;
    // After the erase, while the machine polls on: the disk's own journal
    // commits the journal's new size within five seconds of its last line,
    // whose bytes the kernel writes out only later; a cut in between leaves
    // that line as NUL bytes.
    for (int i = 10; i <= 11; ++i)
        QTest::addRow("cut %d, after the erase, while it polls", i)
            << QStringLiteral("erasing") << 6000 << 16000 << 20000;
}

// A power cut at a random moment of a pass: the guest is killed from
// outside with the save folder on an ext4 disk. Afterwards, with the disk's
// journal replayed, every file of the diskette is, identical, on the
// diskette or in the save folder; a cut before the erase leaves the
// diskette's file system clean. Then the machine starts again with the same
// diskette and disk and polls until the diskette is found empty: the
// journal accounts for the diskette.
void TestRealKernel::powerCut()
{
    QFETCH(QString, phase);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, linger);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("emptiesDiskettes"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    const Tree tree = slowDiskette();
    QVERIFY2(mtools.make(image, tree), qPrintable(mtools.error()));
    const fs::path disk = folder() / "save.ext4";
    QVERIFY(makeSaveDisk(disk));
    guest->floppies.append({image, false, true, phase == QLatin1String("erasing")});
    guest->disk = disk;
    guest->environment.insert(QStringLiteral("RK_SAVE_DISK"), QStringLiteral("1"));
    guest->environment.insert(QStringLiteral("RK_PROGRAM"), QStringLiteral("/mnt/program"));
    guest->environment.insert(QStringLiteral("RK_PROGRESS"), QStringLiteral("1"));
    if (linger > 0)
        guest->environment.insert(QStringLiteral("RK_LINGER"), QString::number(linger));
    const quint32 seed = QRandomGenerator::global()->generate();
    const int delay = int(QRandomGenerator(seed).bounded(from, to));
    qInfo("cut %d ms after the guest's \"%s\" (seed %u)", delay, qPrintable(phase), seed);
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(phase, 300000), qPrintable(guest->report()));
    QThread::msleep(delay);
    guest->powerCut();
    guest->finish();
    const bool erasing = QFile::exists(guest->out() + QStringLiteral("/signal-erasing"));

    // The save disk as the next boot would find it: journal replayed.
    const fs::path saved = folder() / "saved";
    QVERIFY(replayAndDump(disk, saved));
    const QMap<QString, QByteArray> inSave = sumsOf(qs(saved / "Сохраненное"));
    const QMap<QString, QByteArray> onDiskette = mtools.sums(image);
    const QMap<QString, QByteArray> wanted = tree.sums();
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (it.value() == "/")
            continue;
        QVERIFY2(onDiskette.value(it.key()) == it.value() || inSave.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("lost: %1\non the diskette:\n%2\nin the save folder:\n%3")
                                .arg(it.key(), describe(onDiskette), describe(inSave))));
    }
    if (phase == QLatin1String("copying") && !erasing) {
        // Before the erase the diskette was only read: its file system is clean.
        QProcess check;
        check.start(tool(QStringLiteral("fsck.vfat")), {QStringLiteral("-n"), qs(image)});
        QVERIFY(check.waitForFinished(60000));
        QVERIFY2(check.exitCode() == 0, check.readAll().constData());
    }
    const QByteArray journalCut = contentOf(saved / "Журнал.txt");
    const QByteArray manifestCut = contentOf(saved / "Сохраненное.sha256");
    qInfo("the cut came %s; the journal: %s; the diskette holds %d of %d files",
          erasing ? "once the erase began" : "before the erase", qPrintable(journalInShort(journalCut)),
          int(std::count_if(onDiskette.cbegin(), onDiskette.cend(), [](const QByteArray &sum) { return sum != "/"; })),
          int(std::count_if(wanted.cbegin(), wanted.cend(), [](const QByteArray &sum) { return sum != "/"; })));

    // The next boot, with the same diskette and save disk, at a full drive's
    // speed: its start ends a torn line, its first pass ends the pass that
    // was cut.
    auto again = makeGuest(QStringLiteral("passAfterCut"));
    again->floppies.append({image, false, false});
    again->disk = disk;
    again->environment.insert(QStringLiteral("RK_SAVE_DISK"), QStringLiteral("1"));
    again->environment.insert(QStringLiteral("RK_PROGRAM"), QStringLiteral("/mnt/program"));
    BOOT(*again);
    FINISH(*again);
    const fs::path after = folder() / "saved";
    QVERIFY(replayAndDump(disk, after));
    const QByteArray journal = contentOf(after / "Журнал.txt");
    const QByteArray manifest = contentOf(after / "Сохраненное.sha256");
    qInfo("after the next pass the journal adds: %s",
          qPrintable(journalInShort(
              journal.mid(journalCut.size() + (journalCut.endsWith('\n') || journalCut.isEmpty() ? 0 : 1)))));
    qsizetype torn = -1;
    QString wrong = tornLineEnded(journalCut, journal, &torn);
    if (wrong.isEmpty())
        wrong = journalAccounts(journal, torn, after, tree, mtools.sums(image));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong + QStringLiteral("\n") + QString::fromUtf8(journal)));
    wrong = tornLineEnded(manifestCut, manifest, &torn);
    if (wrong.isEmpty())
        wrong = manifestPasses(manifest, torn, after);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong + QStringLiteral("\n") + QString::fromUtf8(manifest)));
}

// The host's own tests of the mount and of the mounted pass, whose FAT rows
// the host's kernel cannot run, run as root under the real kernel, FAT rows
// included, on its loop devices.
void TestRealKernel::hostTestsInGuest()
{
    RowClock clock;
    auto guest = makeGuest(QString());
    guest->environment.insert(QStringLiteral("RK_MODE"), QStringLiteral("host-tests"));
    guest->environment.insert(QStringLiteral("RK_TESTS"), QStringLiteral("tst_mount tst_mounted_pass"));
    BOOT(*guest);
    FINISH(*guest);
    const QString log = guest->report();
    QVERIFY2(log.contains(QStringLiteral("PASS   : TestMount::mountsAndReleases(FAT diskette)")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("PASS   : TestMountedPass::pass(FAT diskette, write-protected)")),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("SKIP   :")), qPrintable(log));
}

// The save folder, in the guest, on a disk that reads back other bytes than
// were written (the tests' FUSE file system there, one byte of one copy
// flipped): the pass is stopped by the check of the copies read back, and
// the diskette is as it was, byte for byte.
void TestRealKernel::saveDiskLies()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("saveDiskLies"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, userDiskette()), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, false});
    guest->environment.insert(QStringLiteral("RK_LIE"),
                              QStringLiteral("flip-byte 5000 /Документы/Отчёт за квартал.doc"));
    guest->environment.insert(QStringLiteral("RK_LIAR"), QStringLiteral("Документы/Отчёт за квартал.doc"));
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(mtools.sums(image), userDiskette().sums());
}

// Two diskettes with the same names, one after the other in the same drive:
// both emptied, both kept. The name that the second one's other bytes find
// taken gets "(2)", the file both hold alike is kept once, the folders are
// merged, and the journal beside the save folder lists every file of both.
void TestRealKernel::sameNames()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("sameNames"));
    Mtools mtools(folder() / "mtools");
    const fs::path first = folder() / "first.img";
    const fs::path second = folder() / "second.img";
    const QByteArray same = bytes(3000, 72);
    Tree a;
    a.file(QStringLiteral("README.TXT"), bytes(700, 70))
        .folder(QStringLiteral("DOCS"))
        .file(QStringLiteral("DOCS/ONE.TXT"), bytes(1500, 71))
        .file(QStringLiteral("DOCS/SAME.TXT"), same);
    Tree b;
    b.file(QStringLiteral("README.TXT"), bytes(900, 80))
        .folder(QStringLiteral("DOCS"))
        .file(QStringLiteral("DOCS/TWO.TXT"), bytes(1200, 81))
        .file(QStringLiteral("DOCS/SAME.TXT"), same);
    QVERIFY2(mtools.make(first, a), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(second, b), qPrintable(mtools.error()));
    guest->floppies.append({first, false, false});
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(QStringLiteral("change"), 300000), qPrintable(guest->report()));
    const QString answer = guest->monitor(QStringLiteral("change floppy0 %1 raw").arg(qs(second)));
    QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
    guest->reply(QStringLiteral("change"));
    FINISH(*guest);
    for (const fs::path &image : {first, second})
        COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));

    QMap<QString, QByteArray> wanted = a.sums();
    wanted.insert(QStringLiteral("README (2).TXT"), b.sums().value(QStringLiteral("README.TXT")));
    wanted.insert(QStringLiteral("DOCS/TWO.TXT"), b.sums().value(QStringLiteral("DOCS/TWO.TXT")));
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), wanted);

    // Every file of both diskettes, where it went, its digest, and whether
    // it was written or found there already.
    QFile journal(guest->out() + QStringLiteral("/program/Журнал.txt"));
    QVERIFY2(journal.open(QIODevice::ReadOnly), qPrintable(journal.fileName()));
    const QString text = QString::fromUtf8(journal.readAll());
    QStringList files;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.value(2) != QStringLiteral("файл"))
            continue;
        QVERIFY2(fields.size() == 8, qPrintable(line));
        files << QStringList{fields[3], fields[4].section(QStringLiteral("Сохраненное/"), 1), fields[6], fields[7]}
                     .join(QLatin1Char('|'));
    }
    const auto entry = [](const QString &from, const QString &to, const QByteArray &content, const QString &how) {
        return QStringList{from, to, QStringLiteral("SHA256:") + QString::fromLatin1(testsupport::sha256Hex(content)),
                           how}
            .join(QLatin1Char('|'));
    };
    const QString written = QStringLiteral("записан");
    QStringList wantedFiles{
        entry(QStringLiteral("A:/README.TXT"), QStringLiteral("README.TXT"), a.items[0].second, written),
        entry(QStringLiteral("A:/DOCS/ONE.TXT"), QStringLiteral("DOCS/ONE.TXT"), a.items[2].second, written),
        entry(QStringLiteral("A:/DOCS/SAME.TXT"), QStringLiteral("DOCS/SAME.TXT"), same, written),
        entry(QStringLiteral("A:/README.TXT"), QStringLiteral("README (2).TXT"), b.items[0].second, written),
        entry(QStringLiteral("A:/DOCS/TWO.TXT"), QStringLiteral("DOCS/TWO.TXT"), b.items[2].second, written),
        entry(QStringLiteral("A:/DOCS/SAME.TXT"), QStringLiteral("DOCS/SAME.TXT"), same, QStringLiteral("уже был"))};
    files.sort();
    wantedFiles.sort();
    QVERIFY2(files == wantedFiles, qPrintable(text));

    // The manifest beside it passes sha256sum's check of the saved files.
    QProcess check;
    check.setWorkingDirectory(guest->out() + QStringLiteral("/program"));
    check.start(QStringLiteral("sha256sum"), {"--check", "--strict", "Сохраненное.sha256"});
    QVERIFY(check.waitForFinished(60000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, said.constData());
    QCOMPARE(said.count(": OK\n"), wantedFiles.size());
}

void TestRealKernel::dmf_data()
{
    QTest::addColumn<Tree>("tree");
    Tree files;
    files.file(QStringLiteral("Отчёт за квартал.doc"), bytes(5000, 200))
        .file(QStringLiteral("СМЕТА.XLS"), bytes(18000, 201))
        .file(QStringLiteral("Чертёж детали.dwg"), bytes(30000, 202));
    QTest::newRow("top-level files only") << files;
    QTest::newRow("folders and a top-level file") << dmfFolders();
}

void TestRealKernel::dmfAsUser_data()
{
    QTest::addColumn<bool>("openDevice"); // udisks2 opens the device for the user
    QTest::addColumn<QString>("said");
    QTest::newRow("udisks2 opens the device for the user")
        << true
        << QStringLiteral("размечена в формате 1680 КБ (21 сектор на дорожке, 2 стороны), а дисковод читает "
                          "её как 1440 КБ (18 секторов на дорожке, 2 стороны)");
    QTest::newRow("the user may not open the device")
        << false << QStringLiteral("(1674 КБ) больше, чем дисковод может с неё прочитать (1440 КБ)");
}

// A user who is not root may not set the drive to a DMF diskette's format
// (that takes the right to write to the device file, which Debian gives
// root alone): the diskette is refused, nothing of it copied or erased,
// whether its format is read through udisks2 or only the mounted file
// system's size gives it away.
void TestRealKernel::dmfAsUser()
{
    QFETCH(bool, openDevice);
    QFETCH(QString, said);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("damaged"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    Tree tree;
    tree.folder(QStringLiteral("Проект"))
        .file(QStringLiteral("Проект/План работ.doc"), bytes(16000, 220))
        .file(QStringLiteral("Заметки.txt"), bytes(6000, 221))
        .file(QStringLiteral("СПИСОК.TXT"), bytes(22000, 222));
    QVERIFY2(mtools.make(image, tree, Mtools::Format::Dmf), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, false});
    guest->environment.insert(QStringLiteral("RK_USER"), QStringLiteral("kiosk"));
    guest->environment.insert(QStringLiteral("RK_POLKIT_RULE"), QStringLiteral("1"));
    if (openDevice)
        guest->environment.insert(QStringLiteral("RK_OPEN_DEVICE"), QStringLiteral("1"));
    else
        guest->environment.insert(QStringLiteral("RK_MOUNTED"), QStringLiteral("1"));
    guest->environment.insert(QStringLiteral("RK_REPORT"), said);
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
}

// A DMF diskette (1.68 MB, 21 sectors a track), which the kernel's floppy
// driver takes for 1.44 MB: read with the drive set to the diskette's own
// format, every file is copied byte for byte and the diskette is emptied.
// Read as 1.44 MB, every sector past the first track is another one, and the
// files would be copied as other bytes, then erased.
void TestRealKernel::dmf()
{
    QFETCH(Tree, tree);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("emptiesDiskettes"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, tree, Mtools::Format::Dmf), qPrintable(mtools.error()));
    QCOMPARE(fs::file_size(image), std::uintmax_t(80 * 2 * 21 * 512));
    COMPARE_SUMS(mtools.sums(image), tree.sums());
    guest->floppies.append({image, false, false});
    BOOT(*guest);
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), tree.sums());
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

void TestRealKernel::endedBySignal_data()
{
    QTest::addColumn<QString>("at"); // "copying" or "idle"
    QTest::newRow("in the middle of a copy") << QStringLiteral("copying");
    QTest::newRow("between two polls") << QStringLiteral("idle");
}

// A logout or a shutdown ends the program the way closing its window does,
// as a user through udisks2: nothing of the diskette is erased, nothing the
// program mounted stays mounted, and the save folder holds no file cut
// short under a real name.
void TestRealKernel::endedBySignal()
{
    QFETCH(QString, at);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("endedBySignal"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, slowDiskette()), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, true});
    asUser(*guest, QStringLiteral("kiosk"));
    guest->environment.insert(QStringLiteral("RK_END_AT"), at);
    guest->seconds = 600;
    BOOT(*guest);
    FINISH(*guest);
    // In a copy nothing is erased; between polls the diskette was emptied
    // before, and all of it is in the save folder.
    if (at == QLatin1String("idle"))
        COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
    else
        QCOMPARE(md5Of(image), before);
    // Whatever was copied is whole.
    const QMap<QString, QByteArray> saved = sumsOf(saveFolder(*guest));
    const QMap<QString, QByteArray> wanted = slowDiskette().sums();
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        QVERIFY2(wanted.value(it.key()) == it.value(), qPrintable(it.key()));
    if (at == QLatin1String("idle"))
        COMPARE_SUMS(saved, wanted);
}

// The Debian package, installed in the guest with dpkg as an administrator
// installs it, and the installed program started by a user who is not root
// with a fresh home, on an X server, mounting through udisks2: the Start
// button pressed, the diskette is emptied into the save folder in the
// user's documents folder (not beside the program in /usr/bin), every file
// byte for byte, and the manifest beside the save folder passes sha256sum's
// check there. A logout's SIGTERM ends the program with 0.
void TestRealKernel::installed()
{
    RowClock clock;
    QString why;
    const QString deb = debianPackage(&why);
    QVERIFY2(!deb.isEmpty(), qPrintable(why));
    auto guest = makeGuest(QString());
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    Tree tree;
    tree.file(QStringLiteral("Отчёт за квартал.doc"), bytes(24000, 700))
        .file(QStringLiteral("СПИСОК.TXT"), bytes(900, 701))
        .folder(QStringLiteral("Письма"))
        .file(QStringLiteral("Письма/Письмо маме о поездке.txt"), bytes(1800, 702))
        .file(QStringLiteral("Письма/пустой файл.txt"), QByteArray());
    QVERIFY2(mtools.make(image, tree), qPrintable(mtools.error()));
    guest->floppies.append({image, false, false});
    guest->environment.insert(QStringLiteral("RK_INSTALL"), deb);
    guest->environment.insert(QStringLiteral("RK_MODE"), QStringLiteral("script"));
    guest->environment.insert(QStringLiteral("RK_SCRIPT"),
                              QStringLiteral(OSTRIVEL_SOURCE_DIR "/tests/realkernel/guest_installed.sh"));
    asUser(*guest, QStringLiteral("kiosk"));
    // dpkg, an X server and a whole desktop's services in an emulated
    // guest: minutes on a loaded machine.
    guest->seconds = 600;
    BOOT(*guest);
    FINISH(*guest);
    const auto read = [&](const QString &name) {
        QFile file(guest->out() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // What the guest saw of the program, for the test's log.
    for (const QString &line : read(QStringLiteral("guest.log")).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("installed: ")) || line.startsWith(QStringLiteral("guest: dpkg")))
            qInfo().noquote() << line;
    }

    const QStringList installedFiles = read(QStringLiteral("installed.txt")).split(QLatin1Char('\n'));
    QVERIFY2(installedFiles.value(0) == QStringLiteral("install ok installed"),
             qPrintable(installedFiles.join(u'\n') + read(QStringLiteral("dpkg.log"))));
    QVERIFY(installedFiles.contains(QStringLiteral("/usr/bin/ostrivel")));
    QVERIFY(installedFiles.contains(QStringLiteral("/usr/share/polkit-1/rules.d/50-org.ostrivel.Ostrivel.rules")));
    QCOMPARE(read(QStringLiteral("program.rc")).trimmed(), QStringLiteral("0"));

    const QString documents = guest->out() + QStringLiteral("/documents");
    COMPARE_SUMS(sumsOf(documents + QStringLiteral("/Сохраненное")), tree.sums());
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
    qsizetype files = 0;
    for (const auto &item : tree.items)
        files += item.first.endsWith(QLatin1Char('/')) ? 0 : 1;

    // The journal beside the save folder in the documents folder names
    // every file's copy in it, and ends with the diskette emptied.
    const QString journal = read(QStringLiteral("documents/Журнал.txt"));
    const QStringList lines = journal.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    qsizetype listed = 0;
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.value(2) != QStringLiteral("файл"))
            continue;
        QVERIFY2(fields.value(4).startsWith(QStringLiteral("Сохраненное/")), qPrintable(line));
        ++listed;
    }
    QVERIFY2(listed == files, qPrintable(journal));
    QVERIFY2(!lines.isEmpty() && lines.last().endsWith(QStringLiteral("\tочищена")), qPrintable(journal));

    // sha256sum, run in the documents folder, checked every file by the manifest.
    const QString checked = read(QStringLiteral("sha256sum.txt"));
    QVERIFY2(read(QStringLiteral("sha256sum.rc")).trimmed() == QStringLiteral("0"), qPrintable(checked));
    QVERIFY2(checked.count(QStringLiteral(": OK\n")) == files, qPrintable(checked));
}

void TestRealKernel::polkitRule_data()
{
    QTest::addColumn<bool>("atMachine"); // the rule as packaged, or without its condition on the session
    // polkit gives a user with no logind session (a guest has none)
    // neither subject.local nor subject.active: the rule grants nothing.
    QTest::newRow("the packaged rule, a user with no session") << true;
    // The same rule with no condition on the session: the kernel's drive
    // and the USB floppy drive are opened, the Zip drive is not.
    QTest::newRow("the rule without its condition on the session") << false;
}

// The polkit rule that the package installs, in polkitd and udisksd under
// the real kernel: a user who is not root and may not open the drives'
// device files asks udisks2 to open fd0, a USB floppy drive and a USB Zip
// drive, as the program does before it mounts a diskette.
// What udisks2 told polkit of each request is written down by a rule read
// before it, and shown.
void TestRealKernel::polkitRule()
{
    QFETCH(bool, atMachine);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("opensDevices"));
    Mtools mtools(folder() / "mtools");
    for (const char *name : {"fd0", "u0", "u1"}) {
        const fs::path image = folder() / (std::string(name) + ".img");
        QVERIFY2(mtools.make(image, smallDiskette(QStringLiteral("ФАЙЛ"), 900)), qPrintable(mtools.error()));
        (qstrcmp(name, "fd0") == 0 ? guest->floppies : guest->usbFloppies).append({image, false, false});
    }
    QFile packaged(QStringLiteral(OSTRIVEL_SOURCE_DIR "/data/50-org.ostrivel.Ostrivel.rules"));
    QVERIFY(packaged.open(QIODevice::ReadOnly));
    QByteArray rule = packaged.readAll();
    if (!atMachine) {
        const QByteArray condition = " || !subject.local || !subject.active";
        QVERIFY2(rule.contains(condition), "the rule's condition on the session is no longer written so");
        rule.replace(condition, "");
    }
    QFile copy(qs(folder() / "50-org.ostrivel.Ostrivel.rules"));
    QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(rule) == rule.size());
    copy.close();
    guest->environment.insert(QStringLiteral("RK_USER"), QStringLiteral("kiosk"));
    guest->environment.insert(QStringLiteral("RK_NOT_IN_FLOPPY"), QStringLiteral("1"));
    guest->environment.insert(QStringLiteral("RK_ZIP_PORT"), QStringLiteral("2"));
    guest->environment.insert(QStringLiteral("RK_POLKIT_RULES"), copy.fileName());
    guest->environment.insert(QStringLiteral("RK_POLKIT_LOG"), QStringLiteral("1"));
    guest->environment.insert(QStringLiteral("RK_OPEN_DEVICES"), QStringLiteral("fd0 sda sdb"));
    BOOT(*guest);
    FINISH(*guest);
    const auto read = [&](const QString &name) {
        QFile file(guest->out() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const QString log = read(QStringLiteral("polkitd.log"));
    QStringList asked;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("open-device asked: ")))
            asked << line;
    }
    for (const QString &line : asked)
        qInfo().noquote() << line;
    qInfo().noquote() << read(QStringLiteral("opened.txt")).trimmed();
    // polkitd loaded the rule files with no error, and was asked about each
    // drive with the media udisks2 gives it: "floppy" for fd0 and the USB
    // floppy drive, "floppy_zip" for the Zip drive (the kernel names the
    // USB drives in the order it finds them).
    QVERIFY2(log.contains(QStringLiteral("Loading rules from directory /usr/share/polkit-1/rules.d"))
                 && !log.contains(QStringLiteral("Error compiling"))
                 && !log.contains(QStringLiteral("Error executing")),
             qPrintable(log));
    QMap<QString, QString> media; // by device name
    static const QRegularExpression detail(
        QStringLiteral("device='/dev/([a-z0-9]+)'.*|drive.removable.media='([^']*)'"));
    for (const QString &line : asked) {
        QString device;
        QString named;
        for (auto match = detail.globalMatch(line); match.hasNext();) {
            const auto found = match.next();
            if (!found.captured(1).isEmpty())
                device = found.captured(1);
            if (!found.captured(2).isEmpty())
                named = found.captured(2);
        }
        QVERIFY2(line.contains(QStringLiteral("id='org.freedesktop.udisks2.open-device'")), qPrintable(line));
        media.insert(device, named);
    }
    QCOMPARE(media.value(QStringLiteral("fd0")), QStringLiteral("floppy"));
    QStringList usbMedia{media.value(QStringLiteral("sda")), media.value(QStringLiteral("sdb"))};
    usbMedia.sort();
    QCOMPARE(usbMedia, (QStringList{QStringLiteral("floppy"), QStringLiteral("floppy_zip")}));

    QStringList found;
    for (const QString &line : read(QStringLiteral("opened.txt")).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.endsWith(QStringLiteral(" opened")))
            found << line.section(QLatin1Char(' '), 0, 0);
    }
    QStringList wanted;
    if (!atMachine) {
        for (auto it = media.cbegin(); it != media.cend(); ++it) {
            if (it.value() == QLatin1String("floppy"))
                wanted << it.key();
        }
    }
    QCOMPARE(found, wanted);
}

void TestRealKernel::damaged_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a folder's \".\" and \"..\" entries deleted") << QStringLiteral("dots");
    QTest::newRow("two files cross-linked") << QStringLiteral("crossLinked");
    QTest::newRow("a looping cluster chain") << QStringLiteral("loop");
}

// A diskette whose FAT file system is damaged, edited so on the host: the
// kernel's vfat would write to it even mounted read-only, or give one
// file's clusters as another's, or read a file round a loop. It is never
// mounted: the program reads what is sound of it from the device itself.
// The image is byte for byte as it was, every file the damage did not
// touch is saved byte for byte, and the others are named in the box.
void TestRealKernel::damaged()
{
    QFETCH(QString, damage);
    const QStringList leftOut = leftOutBy(damage);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("rescued"));
    guest->environment.insert(QStringLiteral("RK_REPORT"), kRescuedReport);
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    makeDamaged(mtools, image, damage);
    if (QTest::currentTestFailed())
        return;
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, false});
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), soundOf(damage));
    const QString box = boxText(*guest);
    const int files = int(damageableDiskette().sums().size()) - 1; // DOCS is a folder
    QVERIFY2(box.contains(QStringLiteral("Сохранено файлов: %1 из %2").arg(files - leftOut.size()).arg(files)),
             qPrintable(box));
    for (const QString &file : leftOut)
        QVERIFY2(box.contains(QStringLiteral("A:\\") + QString(file).replace(u'/', u'\\')), qPrintable(box));
}

namespace {

// A diskette of files whose boot sector has one field set to another value,
// written at its offset in the BPB of the image mtools made.
struct BootField
{
    qint64 offset = 0;
    int bytes = 1;
    quint32 value = 0;
};

bool setBootField(const fs::path &image, const BootField &field)
{
    QFile file(qs(image));
    if (!file.open(QIODevice::ReadWrite) || !file.seek(field.offset))
        return false;
    QByteArray bytes;
    for (int i = 0; i < field.bytes; ++i)
        bytes.append(char(field.value >> (8 * i) & 0xFF));
    return file.write(bytes) == field.bytes;
}

} // namespace

Q_DECLARE_METATYPE(BootField)

namespace {

Tree filesDiskette()
{
    Tree tree;
    tree.file(QStringLiteral("ОТЧЁТ.TXT"), bytes(3000, 400))
        .folder(QStringLiteral("Письма"))
        .file(QStringLiteral("Письма/Письмо маме.txt"), bytes(12000, 401))
        .file(QStringLiteral("Смета на ремонт.xls"), bytes(40000, 402));
    return tree;
}

// Every field at the BPB's own offset: sectors a cluster at 13, reserved
// sectors at 14, root entries at 17, the 16-bit count of sectors at 19,
// the media byte at 21.
void addBootFieldRows()
{
    QTest::addColumn<BootField>("field");
    QTest::addColumn<QString>("fault"); // what the look before the mount names
    QTest::newRow("no sectors a cluster")
        << BootField{13, 1, 0} << QStringLiteral("недопустимое число секторов в кластере 0");
    QTest::newRow("media byte 0xC5") << BootField{21, 1, 0xC5}
                                     << QStringLiteral("недопустимый байт типа носителя 0xC5");
    QTest::newRow("a huge reserved-sector count")
        << BootField{14, 2, 0xFF00} << QStringLiteral("резервных секторов 65280, а в томе всего 2880");
    QTest::newRow("200 FAT copies") << BootField{16, 1, 200} << QStringLiteral("число копий FAT 200");
    QTest::newRow("a total-sector count past the disk")
        << BootField{19, 2, 4000} << QStringLiteral("в томе 4000 секторов, а дисковод читает с дискеты 2880");
    QTest::newRow("a root-entry count beyond the disk")
        << BootField{17, 2, 0xFFF0}
        << QStringLiteral("корневая папка на 65520 записей не оставляет места для файлов в томе из 2880 секторов");
}

} // namespace

void TestRealKernel::bootSector_data()
{
    addBootFieldRows();
}

// A diskette of files with one field of its boot sector set to a value
// that Debian's kernel refuses at the mount ("bogus sectors per cluster",
// "invalid media value"), or takes and then reads its FAT or root where
// nothing of them is, showing the diskette empty or failing every read.
// Read as root, through the device, before anything mounts it: refused
// with the field named in the box, the image byte for byte as it was, and
// nothing in the save folder.
void TestRealKernel::bootSector()
{
    QFETCH(BootField, field);
    QFETCH(QString, fault);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("damaged"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, filesDiskette()), qPrintable(mtools.error()));
    QVERIFY(setBootField(image, field));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, false});
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
    QCOMPARE(boxText(*guest), bootSectorRefusal(fault));
}

void TestRealKernel::bootSectorAsUser_data()
{
    QTest::addColumn<BootField>("field");
    QTest::addColumn<QString>("box");
    // The kernel refuses the mount: udisks2 says so, in English, which is
    // not shown.
    QTest::newRow("no sectors a cluster")
        << BootField{13, 1, 0}
        << QStringLiteral("Система не смогла смонтировать дискету A: (на ней нет файловой системы, которую система "
                          "может прочитать): её файловая система не читается.")
            + kRefusalEnd + kRescueTool;
    // The kernel mounts it and lists a root that runs past the disk.
    QTest::newRow("a root-entry count beyond the disk")
        << BootField{17, 2, 0xFFF0} << rootUnreadableRefusal(QStringLiteral("Ошибка ввода-вывода"));
    // The kernel mounts it and reads its root from the data area, past the
    // files: empty, while the FAT holds the files' 110 clusters of 512 bytes.
    QTest::newRow("200 FAT copies")
        << BootField{16, 1, 200}
        << QStringLiteral("Корневая папка дискеты A: читается пустой, хотя на дискете занято 55 КБ: её служебные "
                          "области повреждены.")
            + kRefusalEnd + kRescueTool;
    // The kernel mounts it with as many clusters as the FAT has entries for,
    // more than the diskette holds.
    QTest::newRow("a total-sector count past the disk")
        << BootField{19, 2, 4000}
        << QStringLiteral("Файловая система дискеты A: (1535 КБ) больше, чем дисковод может с неё прочитать (1440 "
                          "КБ): дискета другого формата, её файлы прочитались бы неверно.")
            + kRefusalEnd;
}

// Such diskettes for a user whom neither the device file nor udisks2 lets
// read the device: the look before the mount cannot be made, and the
// kernel's mount through udisks2 decides. Not "отсутствует", not "пуста":
// refused with what the system answered or what the mounted file system
// shows, in the program's words, and let go before the box; the image as
// it was, nothing saved. (A reserved-sector count past the end is not
// among them: the kernel reads zeros past the device's end, for the FAT
// and the root alike, and the mount shows a sound, empty volume; only the
// look at the device tells it.)
void TestRealKernel::bootSectorAsUser()
{
    QFETCH(BootField, field);
    QFETCH(QString, box);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("damaged"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    QVERIFY2(mtools.make(image, filesDiskette()), qPrintable(mtools.error()));
    QVERIFY(setBootField(image, field));
    const QByteArray before = md5Of(image);
    guest->floppies.append({image, false, false});
    asUserWithoutDevice(*guest);
    guest->environment.insert(QStringLiteral("RK_MOUNTED"), QStringLiteral("1"));
    BOOT(*guest);
    FINISH(*guest);
    QCOMPARE(md5Of(image), before);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
    QCOMPARE(boxText(*guest), box);
}

void TestRealKernel::damagedAsUser_data()
{
    addAsUserRows(true);
}

void TestRealKernel::damagedAsUser()
{
    damagedThroughUdisks(false);
}

void TestRealKernel::usbDamagedAsUser_data()
{
    addAsUserRows(false);
}

void TestRealKernel::usbDamagedAsUser()
{
    damagedThroughUdisks(true);
}

// A damaged diskette in fd0 or a USB drive, read by a user who mounts it
// through udisks2. Where udisks2 opens the device for the user, the
// diskette is never mounted: what of it is sound is read from the device,
// its image byte for byte as it was. Where the user may not read the device, nothing of it is erased,
// whatever a mount of it gives: the files come as the kernel reads them,
// and a file saved under its name with another file's bytes is marked in
// the journal, whose last line says the diskette was not checked. The
// message names the rule that would allow the check. A sound diskette is
// copied whole, and not erased either.
void TestRealKernel::damagedThroughUdisks(bool usb)
{
    QFETCH(QString, damage);
    QFETCH(QString, access);
    RowClock clock;
    const bool opens = access == QLatin1String("openDevice");
    auto guest = makeGuest(opens ? QStringLiteral("rescued") : QStringLiteral("notErased"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / (usb ? "u0.img" : "fd0.img");
    makeDamaged(mtools, image, damage);
    if (QTest::currentTestFailed())
        return;
    const QByteArray before = md5Of(image);
    QFile imageFile(qs(image));
    QVERIFY(imageFile.open(QIODevice::ReadOnly));
    const QByteArray imageBefore = imageFile.readAll();
    imageFile.close();
    (usb ? guest->usbFloppies : guest->floppies).append({image, false, false});
    guest->environment.insert(QStringLiteral("RK_USER"), QStringLiteral("kiosk"));
    guest->environment.insert(QStringLiteral("RK_POLKIT_RULE"), QStringLiteral("1"));
    if (opens) {
        guest->environment.insert(QStringLiteral("RK_OPEN_DEVICE"), QStringLiteral("1"));
        guest->environment.insert(QStringLiteral("RK_REPORT"), kRescuedReport);
    } else {
        guest->environment.insert(QStringLiteral("RK_NOT_IN_FLOPPY"), QStringLiteral("1"));
        const bool copyFails = damage == QLatin1String("dots");
        guest->environment.insert(QStringLiteral("RK_REPORT"),
                                  copyFails ? QStringLiteral("Дискета неисправна. Не удалось скопировать директорию "
                                                             "A:\\DOCS. Копирование остановлено. Дискета не проверена: "
                                                             "программе не позволено читать устройство дисковода")
                                            : QStringLiteral("Дискета A: скопирована, но не стёрта: программе не "
                                                             "позволено читать устройство дисковода"));
        guest->environment.insert(QStringLiteral("RK_BEEPS"), copyFails ? QStringLiteral("0") : QStringLiteral("1"));
    }
    if (access == QLatin1String("packagedRule"))
        guest->environment.insert(QStringLiteral("RK_PACKAGED_RULE"),
                                  QStringLiteral(OSTRIVEL_SOURCE_DIR "/data/50-org.ostrivel.Ostrivel.rules"));
    BOOT(*guest);
    FINISH(*guest);
    const QMap<QString, QByteArray> saved = sumsOf(saveFolder(*guest));
    if (opens) {
        QCOMPARE(md5Of(image), before);
        COMPARE_SUMS(saved, soundOf(damage));
        return;
    }
    // Nothing erased: the image is as it was, but that the kernel's
    // read-only mount frees the cluster of a folder without "." and ".." in
    // both FATs (sectors 1 to 18 of a 1.44 MB diskette), which only the
    // check before the mount could have spared it.
    QVERIFY(imageFile.open(QIODevice::ReadOnly));
    const QByteArray imageAfter = imageFile.readAll();
    QCOMPARE(imageAfter.size(), imageBefore.size());
    QList<qsizetype> changed;
    for (qsizetype i = 0; i < imageAfter.size(); ++i) {
        if (imageAfter[i] != imageBefore[i])
            changed << i;
    }
    const bool inFats =
        std::all_of(changed.cbegin(), changed.cend(), [](qsizetype i) { return i >= 512 && i < 19 * 512; });
    QVERIFY2((damage == QLatin1String("dots") && inFats && changed.size() <= 4) || changed.isEmpty(),
             qPrintable(QStringLiteral("%1 bytes changed, the first at %2").arg(changed.size()).arg(changed.value(0))));
    QFile journalFile(guest->out() + QStringLiteral("/program/Журнал.txt"));
    QVERIFY(journalFile.open(QIODevice::ReadOnly));
    const QString journal = QString::fromUtf8(journalFile.readAll());
    const QStringList lines = journal.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    const QStringList last = lines.last().split(QLatin1Char('\t'));
    QVERIFY2(last.value(2) == QStringLiteral("конец"), qPrintable(journal));
    QVERIFY2(last.value(4).contains(QStringLiteral("polkit 50-org.ostrivel.Ostrivel.rules")), qPrintable(journal));
    const bool markedUnchecked = last.value(3) == QStringLiteral("скопирована без проверки дискеты, не стерта");
    const QMap<QString, QByteArray> wanted = damageableDiskette().sums();
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        QVERIFY2(wanted.contains(it.key()), qPrintable(it.key()));
        QVERIFY2(wanted.value(it.key()) == it.value() || markedUnchecked, qPrintable(it.key() + u'\n' + journal));
    }
    if (damage.isEmpty())
        COMPARE_SUMS(saved, wanted);
    // The fault these rows are about: the kernel gives SECOND.DAT the bytes of FIRST.DAT's clusters.
    if (damage == QLatin1String("crossLinked"))
        QVERIFY(saved.contains(QStringLiteral("SECOND.DAT"))
                && saved.value(QStringLiteral("SECOND.DAT")) != wanted.value(QStringLiteral("SECOND.DAT")));
}

void TestRealKernel::desktopMount_data()
{
    QTest::addColumn<QString>("test");    // the guest's
    QTest::addColumn<QString>("options"); // the file manager's for vfat; empty: udisks2's own
    QTest::newRow("code page 437: let go, the names saved right") << QStringLiteral("emptiedOnce") << QString();
    QTest::newRow("the right code page: let go all the same, a new diskette after an eject copied at the next poll")
        << QStringLiteral("desktopMountThenChange") << QStringLiteral("codepage=866,utf8");
    QTest::newRow("held open by a window: untouched, refused until it is closed")
        << QStringLiteral("desktopMountHeldOpen") << QStringLiteral("codepage=866,utf8");
}

// A USB floppy drive that a desktop's file manager mounted for its user
// before the program started, through udisks2, read-write: with code page
// 437 (udisks2's own choice), under which the short names DOS wrote in code
// page 866 read as other letters (ОТЧЕТ.TXT as ÄÆùàÆ.TXT), or with the right
// one. The program never reads through that mount: it lets it go through
// udisks2 and mounts the diskette itself, read-only, so the names are
// saved right; a mount the file manager makes again and leaves behind
// after an eject does not hide the next diskette; a mount held open by a
// window is not touched, and the refusal says to close that window.
void TestRealKernel::desktopMount()
{
    QFETCH(QString, test);
    QFETCH(QString, options);
    RowClock clock;
    auto guest = makeGuest(test);
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "u0.img";
    const fs::path second = folder() / "second.img";
    const Tree next = smallDiskette(QStringLiteral("ВТОРАЯ"), 800);
    QVERIFY2(mtools.make(image, dosDiskette()), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(second, next), qPrintable(mtools.error()));
    COMPARE_SUMS(mtools.sums(image), dosDiskette().sums());
    guest->usbFloppies.append({image, false, false});
    asUser(*guest, QStringLiteral("kiosk"));
    guest->environment.insert(QStringLiteral("RK_DESKTOP_MOUNT"), QStringLiteral("/dev/sda"));
    guest->environment.insert(QStringLiteral("RK_DESKTOP_OPTIONS"), options);
    // With no floppy drive of the kernel's, the USB one is the first letter.
    guest->environment.insert(QStringLiteral("RK_DRIVES"), QStringLiteral("A:"));
    BOOT(*guest);
    QMap<QString, QByteArray> saved = dosDiskette().sums();
    if (test == QLatin1String("desktopMountThenChange")) {
        QVERIFY2(guest->waitForSignal(QStringLiteral("change"), 300000), qPrintable(guest->report()));
        guest->monitor(QStringLiteral("eject -f u0"));
        const QString answer = guest->monitor(QStringLiteral("change u0 %1 raw").arg(qs(second)));
        QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
        guest->reply(QStringLiteral("change"));
        saved.insert(next.sums());
    } else if (test == QLatin1String("desktopMountHeldOpen")) {
        QVERIFY2(guest->waitForSignal(QStringLiteral("ready"), 300000), qPrintable(guest->report()));
        const QByteArray before = md5Of(image); // as the file manager's mount left it
        guest->reply(QStringLiteral("ready"));
        QVERIFY2(guest->waitForSignal(QStringLiteral("refused"), 300000), qPrintable(guest->report()));
        QCOMPARE(md5Of(image), before);
        COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
        guest->reply(QStringLiteral("refused"));
    }
    QVERIFY2(guest->finish(), qPrintable(guest->why()));
    // The names saved first: garbled ones are the fault this row is about.
    if (guest->status() != 0)
        qInfo().noquote() << guest->report();
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), saved);
    QVERIFY2(guest->status() == 0, "the guest's checks failed (its log is above)");
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
    if (test == QLatin1String("desktopMountThenChange"))
        COMPARE_SUMS(mtools.sums(second), (QMap<QString, QByteArray>()));
}

// A file whose long name (200 Russian letters, over 400 bytes in UTF-8)
// is longer than the save disk's ext4 allows a name to be: the diskette is
// emptied all the same, that file kept under a shortened name that keeps
// its first letters and its extension, and the journal beside the save
// folder says which name it came from. A name of 240 bytes fits as it is.
void TestRealKernel::longName()
{
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("emptiedOnce"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "fd0.img";
    const QString phrase = QStringLiteral("ПротоколОбщегоСобранияТрудовогоКоллективаЦехаНомерСемь");
    const QString longStem = phrase.repeated(4).left(200);
    const QString longName = longStem + QStringLiteral(".txt");
    const QString fits = QStringLiteral("Письмо").repeated(20).left(118) + QStringLiteral(".txt");
    QVERIFY(longName.toUtf8().size() > 400);
    QCOMPARE(fits.toUtf8().size(), 240);
    const QByteArray longBytes = bytes(5000, 400);
    Tree tree;
    tree.file(longName, longBytes)
        .file(fits, bytes(4000, 401))
        .file(QStringLiteral("README.TXT"), bytes(700, 402))
        .file(QStringLiteral("Смета.xls"), bytes(2500, 403));
    // mtools cuts a long name at 130 letters: the file goes on the image
    // under a short name, and the guest's vfat renames it.
    Tree onImage;
    onImage.file(QStringLiteral("LONG.TXT"), longBytes);
    for (qsizetype i = 1; i < tree.items.size(); ++i)
        onImage.items.append(tree.items[i]);
    QVERIFY2(mtools.make(image, onImage), qPrintable(mtools.error()));
    guest->environment.insert(QStringLiteral("RK_LONG_NAME_FROM"), QStringLiteral("LONG.TXT"));
    guest->environment.insert(QStringLiteral("RK_LONG_NAME"), longName);
    const fs::path disk = folder() / "save.ext4";
    QVERIFY(makeSaveDisk(disk));
    guest->floppies.append({image, false, false});
    guest->disk = disk;
    guest->environment.insert(QStringLiteral("RK_SAVE_DISK"), QStringLiteral("1"));
    guest->environment.insert(QStringLiteral("RK_PROGRAM"), QStringLiteral("/mnt/program"));
    BOOT(*guest);
    FINISH(*guest);
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));

    const fs::path saved = folder() / "saved";
    QVERIFY(dumpDisk(disk, saved));
    QMap<QString, QByteArray> inSave = sumsOf(qs(saved / "Сохраненное"));
    QMap<QString, QByteArray> wanted = tree.sums();
    wanted.remove(longName);
    QString shortened;
    for (auto it = inSave.cbegin(); it != inSave.cend(); ++it) {
        if (!wanted.contains(it.key()))
            shortened = it.key();
    }
    QVERIFY2(!shortened.isEmpty(), qPrintable(describe(inSave)));
    QVERIFY2(shortened.endsWith(QStringLiteral(".txt")), qPrintable(shortened));
    QVERIFY2(shortened.startsWith(longStem.left(40)), qPrintable(shortened));
    QVERIFY2(shortened.toUtf8().size() <= 255, qPrintable(shortened));
    QCOMPARE(inSave.take(shortened), QCryptographicHash::hash(longBytes, QCryptographicHash::Md5).toHex());
    COMPARE_SUMS(inSave, wanted);

    // The journal's line of the file: its full name on the diskette, and
    // where it went.
    QFile journal(qs(saved / "Журнал.txt"));
    QVERIFY2(journal.open(QIODevice::ReadOnly), qPrintable(journal.fileName()));
    const QString text = QString::fromUtf8(journal.readAll());
    bool listed = false;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.value(2) == QStringLiteral("файл") && fields.value(3) == QStringLiteral("A:/") + longName) {
            QCOMPARE(fields.value(4).section(QStringLiteral("Сохраненное/"), 1), shortened);
            listed = true;
        }
    }
    QVERIFY2(listed, qPrintable(text));
}

void TestRealKernel::swappedDuringErase_data()
{
    QTest::addColumn<bool>("eject"); // taken out and none put in, else changed for another
    QTest::newRow("changed for another") << false;
    QTest::newRow("taken out") << true;
}

// The diskette changed while the first one is being erased (at the first
// yield of its erase, the guest waiting for it): the one now in the drive
// was never copied and is not touched, byte for byte; everything of the
// first is in the save folder. Taken out and none put in, the drive's
// disk-change line says changed as well: the message says taken out.
void TestRealKernel::swappedDuringErase()
{
    QFETCH(bool, eject);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("swappedDuringErase"));
    Mtools mtools(folder() / "mtools");
    const fs::path first = folder() / "first.img";
    const fs::path second = folder() / "second.img";
    Tree a = smallDiskette(QStringLiteral("ПЕРВАЯ"), 500);
    a.file(QStringLiteral("ЕЩЕ.TXT"), bytes(3000, 510)).file(QStringLiteral("И ЕЩЕ.TXT"), bytes(1000, 511));
    const Tree b = smallDiskette(QStringLiteral("ВТОРАЯ"), 520);
    QVERIFY2(mtools.make(first, a, Mtools::Format::Hd1440, 0x11111111), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(second, b, Mtools::Format::Hd1440, 0x22222222), qPrintable(mtools.error()));
    const QByteArray secondBefore = md5Of(second);
    guest->floppies.append({first, false, false});
    if (eject) {
        guest->environment.insert(QStringLiteral("RK_SWAP"), QStringLiteral("eject"));
        guest->environment.insert(QStringLiteral("RK_SAVED"), QStringLiteral("1 папка и 3 файла"));
    }
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(QStringLiteral("erasing"), 300000), qPrintable(guest->report()));
    const QString answer = guest->monitor(eject ? QStringLiteral("eject -f floppy0")
                                                : QStringLiteral("change floppy0 %1 raw").arg(qs(second)));
    QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
    guest->reply(QStringLiteral("erasing"));
    FINISH(*guest);
    QCOMPARE(md5Of(second), secondBefore);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), a.sums());
}

void TestRealKernel::usbDrive_data()
{
    QTest::addColumn<QList<Tree>>("kernel"); // diskettes in fd0, fd1
    QTest::addColumn<QList<Tree>>("usb");    // in the USB drives u0, u1
    QTest::addColumn<QString>("user");
    for (const QString &user : {QString(), QStringLiteral("kiosk")}) {
        const QString who = whoRuns(user);
        QTest::newRow(qPrintable(QStringLiteral("the USB drive is A: with no fd0, ") + who))
            << QList<Tree>() << QList<Tree>{userDiskette()} << user;
        QTest::newRow(qPrintable(QStringLiteral("fd0 is A: and the USB drive B:, emptied in one poll, ") + who))
            << QList<Tree>{dosDiskette()} << QList<Tree>{userDiskette()} << user;
    }
}

// A USB floppy drive, which Linux shows as a removable SCSI disk that udev
// marks a floppy drive: its diskette is copied whole, byte for byte, and
// erased, with no message box, as a kernel floppy drive's is. Beside fd0
// it is the next letter; the guest checks both are emptied in one poll,
// A: first.
void TestRealKernel::usbDrive()
{
    QFETCH(QList<Tree>, kernel);
    QFETCH(QList<Tree>, usb);
    QFETCH(QString, user);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("emptiesDiskettes"));
    Mtools mtools(folder() / "mtools");
    QMap<QString, QByteArray> all;
    QList<fs::path> images;
    for (const auto &[trees, place] : {std::pair{&kernel, &guest->floppies}, std::pair{&usb, &guest->usbFloppies}}) {
        for (const Tree &tree : *trees) {
            const fs::path image = folder() / ("diskette" + std::to_string(images.size()) + ".img");
            QVERIFY2(mtools.make(image, tree), qPrintable(mtools.error()));
            place->append({image, false, false});
            all.insert(tree.sums());
            images << image;
        }
    }
    QStringList drives;
    for (qsizetype i = 0; i < images.size(); ++i)
        drives << QStringLiteral("%1:").arg(QChar(char16_t(u'A' + i)));
    guest->environment.insert(QStringLiteral("RK_DRIVES"), drives.join(QLatin1Char(' ')));
    asUser(*guest, user);
    if (!user.isEmpty())
        guest->environment.insert(QStringLiteral("RK_MEDIA_PREFIX"),
                                  QStringLiteral("/media/") + user + QLatin1Char('/'));
    BOOT(*guest);
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), all);
    for (const fs::path &image : images)
        COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

void TestRealKernel::usbChanged_data()
{
    QTest::addColumn<QString>("user");
    addUserRows(QStringLiteral("changed between polls, taken out during a copy, put back"));
}

// changedAndEjected in a USB drive: there the kernel notices a changed
// diskette only when something opens the device.
void TestRealKernel::usbChanged()
{
    QFETCH(QString, user);
    RowClock clock;
    changeAndEject(true, user);
}

void TestRealKernel::usbPluggedIn_data()
{
    QTest::addColumn<QString>("user");
    addUserRows(QStringLiteral("plugged in while polling"));
}

// No floppy drive at all when polling starts, then a USB drive with a
// diskette in it plugged in: the polls before say the drive is not found,
// with no message box, and the diskette is emptied onto the disk.
void TestRealKernel::usbPluggedIn()
{
    QFETCH(QString, user);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("insertedLater"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "u0.img";
    QVERIFY2(mtools.make(image, dosDiskette()), qPrintable(mtools.error()));
    guest->usbController = true;
    guest->environment.insert(QStringLiteral("RK_BEFORE"), QStringLiteral("Дисковод A: не найден."));
    asUser(*guest, user);
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(QStringLiteral("insert"), 300000), qPrintable(guest->report()));
    QVERIFY2(guest->plugUsb(0, 1, {image, false, false}), qPrintable(guest->why()));
    guest->reply(QStringLiteral("insert"));
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), dosDiskette().sums());
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

void TestRealKernel::usbUnplugged_data()
{
    QTest::addColumn<bool>("duringCopy");
    QTest::addColumn<QString>("user");
    for (const bool duringCopy : {false, true}) {
        for (const QString &user : {QString(), QStringLiteral("kiosk")}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                duringCopy ? QStringLiteral("during a copy") : QStringLiteral("between polls"), whoRuns(user))))
                << duringCopy << user;
        }
    }
}

// A USB drive pulled out. Between polls, after its diskette was emptied:
// no message box, and polling goes on. During the copy of a big file, at a
// floppy's speed: the copy is reported failed with the words for a drive
// disconnected (ioErrorInFile), nothing is left in the save folder, and the
// diskette is as it was, byte for byte; plugged in again, it is emptied at
// the next start.
void TestRealKernel::usbUnplugged()
{
    QFETCH(bool, duringCopy);
    QFETCH(QString, user);
    RowClock clock;
    auto guest = makeGuest(duringCopy ? QStringLiteral("ioErrorInFile") : QStringLiteral("unpluggedBetweenPolls"));
    Mtools mtools(folder() / "mtools");
    const fs::path image = folder() / "u0.img";
    Tree tree = smallDiskette(QStringLiteral("ДИСКЕТА"), 600);
    if (duringCopy) {
        tree = Tree();
        tree.file(QStringLiteral("Большой архив.zip"), bytes(300 * 1024, 610))
            .file(QStringLiteral("после архива.txt"), bytes(100, 611));
        guest->environment.insert(QStringLiteral("RK_BIG_FILE"), QStringLiteral("Большой архив.zip"));
        guest->environment.insert(QStringLiteral("RK_GONE"), QStringLiteral("drive"));
    }
    QVERIFY2(mtools.make(image, tree), qPrintable(mtools.error()));
    const QByteArray before = md5Of(image);
    guest->usbFloppies.append({image, false, duringCopy});
    asUser(*guest, user);
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(duringCopy ? QStringLiteral("copying") : QStringLiteral("unplug"), 300000),
             qPrintable(guest->report()));
    if (duringCopy)
        QThread::msleep(2500);
    QVERIFY2(guest->unplugUsb(0), qPrintable(guest->why()));
    guest->reply(QStringLiteral("unplug"));
    if (duringCopy) {
        QVERIFY2(guest->waitForSignal(QStringLiteral("put-back"), 300000), qPrintable(guest->report()));
        QCOMPARE(md5Of(image), before);
        COMPARE_SUMS(sumsOf(saveFolder(*guest)), (QMap<QString, QByteArray>()));
        QVERIFY2(guest->plugUsb(1, 1, {image, false, false}), qPrintable(guest->why()));
        guest->reply(QStringLiteral("put-back"));
    }
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)), tree.sums());
    COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

// The FAT reader against the kernel's own vfat: in one guest, each of the
// healthy diskettes the other rows use (short names in code page 866, long
// Russian names, 2000 small files, DMF), forty folders deep, and one whose
// names, attributes and times other programs wrote by hand, goes into drive
// A: write-protected in turn. The guest reads it with the reader over
// /dev/fd0, mounts it as the program mounts it, and finds every name,
// size, time, attribute and byte the same both ways, with the kernel's time
// zone as booted (UTC) and set to Moscow's. The images are byte for byte as
// they were.
void TestRealKernel::fatReader()
{
    RowClock clock;
    auto guest = makeGuest(QString());
    guest->environment.insert(QStringLiteral("RK_MODE"), QStringLiteral("reader"));
    Mtools mtools(folder() / "mtools");
    const struct
    {
        Tree tree;
        Mtools::Format format;
        bool byHand;
    } diskettes[] = {
        {dosDiskette(), Mtools::Format::Hd1440, false},  {userDiskette(), Mtools::Format::Hd1440, false},
        {fullDiskette(), Mtools::Format::Hd1440, false}, {deepDiskette(), Mtools::Format::Hd1440, false},
        {namesDiskette(), Mtools::Format::Hd1440, true}, {dmfFolders(), Mtools::Format::Dmf, false},
    };
    QList<fs::path> images;
    QList<QByteArray> before;
    for (const auto &diskette : diskettes) {
        const fs::path image = folder() / ("diskette" + std::to_string(images.size()) + ".img");
        QVERIFY2(mtools.make(image, diskette.tree, diskette.format), qPrintable(mtools.error()));
        QString why;
        QVERIFY2(!diskette.byHand || byHand(image, &why), qPrintable(why));
        images << image;
        before << md5Of(image);
    }
    guest->floppies.append({images.first(), true, false});
    guest->environment.insert(QStringLiteral("RK_DISKETTES"), QString::number(images.size()));
    guest->seconds = 900;
    BOOT(*guest);
    for (qsizetype i = 1; i < images.size(); ++i) {
        const QString signal = QStringLiteral("diskette-%1").arg(i);
        QVERIFY2(guest->waitForSignal(signal, 600000), qPrintable(guest->report()));
        const QString answer = guest->monitor(QStringLiteral("change floppy0 %1 raw read-only").arg(qs(images[i])));
        QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
        guest->reply(signal);
    }
    FINISH(*guest);
    // The guest's line on each diskette, as the mount listed it: the whole tree.
    QFile report(guest->out() + QStringLiteral("/reader.txt"));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(report.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines)
        qInfo("%s", qPrintable(line));
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QString listed =
            QStringLiteral("diskette %1: %2 folders and files,").arg(i).arg(diskettes[i].tree.sums().size());
        QVERIFY2(lines.value(i).startsWith(listed), qPrintable(lines.value(i)));
        QCOMPARE(md5Of(images[i]), before[i]);
    }
}

void TestRealKernel::idleReadsNothing_data()
{
    QTest::addColumn<bool>("usb");
    QTest::addColumn<QString>("user");
    for (const bool usb : {false, true}) {
        for (const QString &user : {QString(), QStringLiteral("kiosk")}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                usb ? QStringLiteral("a USB drive") : QStringLiteral("fd0"), whoRuns(user))))
                << usb << user;
        }
    }
}

// A diskette emptied and left in its drive: the polls after the pass read no
// sector of it, as the guest's block layer counts them; another diskette put
// in is looked at and emptied as any other. A user who is not root, who may
// not open the drives' device files, reads them as a desktop lets them:
// through udisks2's OpenDevice, which the rule the program installs allows,
// with the kernel asking a USB drive for media changes every 2 s, as udev
// sets it up at a desktop's boot.
void TestRealKernel::idleReadsNothing()
{
    QFETCH(bool, usb);
    QFETCH(QString, user);
    RowClock clock;
    auto guest = makeGuest(QStringLiteral("idleReadsNothing"));
    Mtools mtools(folder() / "mtools");
    const fs::path first = folder() / "first.img";
    const fs::path second = folder() / "second.img";
    QVERIFY2(mtools.make(first, dosDiskette()), qPrintable(mtools.error()));
    QVERIFY2(mtools.make(second, smallDiskette(QStringLiteral("ВТОРАЯ"), 70)), qPrintable(mtools.error()));
    (usb ? guest->usbFloppies : guest->floppies).append({first, false, false});
    guest->environment.insert(QStringLiteral("RK_DEVICE"), usb ? QStringLiteral("usb1") : QStringLiteral("fd0"));
    asUser(*guest, user);
    if (!user.isEmpty()) {
        guest->environment.insert(QStringLiteral("RK_OPEN_DEVICE"), QStringLiteral("1"));
        if (usb)
            guest->environment.insert(QStringLiteral("RK_MEDIA_POLLING"), QStringLiteral("1"));
    }
    BOOT(*guest);
    QVERIFY2(guest->waitForSignal(QStringLiteral("change"), 300000), qPrintable(guest->report()));
    const QString drive = usb ? QStringLiteral("u0") : QStringLiteral("floppy0");
    if (usb)
        guest->monitor(QStringLiteral("eject -f ") + drive);
    const QString answer = guest->monitor(QStringLiteral("change %1 %2 raw").arg(drive, qs(second)));
    QVERIFY2(!answer.contains(QStringLiteral("rror")), qPrintable(answer));
    guest->reply(QStringLiteral("change"));
    FINISH(*guest);
    COMPARE_SUMS(sumsOf(saveFolder(*guest)),
                 unite({dosDiskette().sums(), smallDiskette(QStringLiteral("ВТОРАЯ"), 70).sums()}));
    for (const fs::path &image : {first, second})
        COMPARE_SUMS(mtools.sums(image), (QMap<QString, QByteArray>()));
}

QTEST_MAIN(TestRealKernel)
#include "tst_real_kernel.moc"
