// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The diskette is outside input: its links, pipes, sockets and mount points
// must never lead a size, a copy or an erase anywhere else.
class TestLinuxFileSystem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void treeOperations_data();
    void treeOperations();
    void topLevelItems_data();
    void topLevelItems();
    void pathThroughLink();
    void intoSaveFolder_data();
    void intoSaveFolder();
    void namesCarried_data();
    void namesCarried();

private:
    // Makes the special items a tree line cannot describe. False with a
    // reason when this machine cannot make them.
    bool makeSpecial(const QString &special, const QString &at, QString *whyNot);
    static void addSpecialColumn() { QTest::addColumn<QString>("special"); }

    std::unique_ptr<QTemporaryDir> m_base;
    QString m_disk;
    QString m_outside;
    QString m_save;
    QStringList m_mounts;
    std::unique_ptr<platform::DriveFileSystem> m_files;
};

void TestLinuxFileSystem::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
    m_disk = m_base->filePath(QStringLiteral("disk"));
    m_outside = m_base->filePath(QStringLiteral("out"));
    m_save = m_base->filePath(QStringLiteral("save"));
    QVERIFY(QDir().mkpath(m_disk) && QDir().mkpath(m_save));
    foldertree::build(
        m_outside,
        {QStringLiteral("secret.txt=outside, not to be touched"), QStringLiteral("deep/more.txt=also outside")});
    auto drives = std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{{QStringLiteral("A:"), m_disk.toStdString()}}, false);
    m_files = std::make_unique<platform::DriveFileSystem>(drives);
}

void TestLinuxFileSystem::cleanup()
{
    m_files.reset();
    for (const QString &mount : std::as_const(m_mounts))
        ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
    m_mounts.clear();
    // Read-only folders left by a case must not keep the temporary folder.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(m_base->path().toStdString(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    m_base.reset();
}

bool TestLinuxFileSystem::makeSpecial(const QString &special, const QString &at, QString *whyNot)
{
    const QByteArray path = QFile::encodeName(at);
    if (special == QLatin1String("socket")) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || size_t(path.size()) >= sizeof address.sun_path) {
            *whyNot = QStringLiteral("no socket could be made here");
            return false;
        }
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (!bound)
            *whyNot = QStringLiteral("binding a socket failed");
        return bound;
    }
    if (special == QLatin1String("mount")) {
        QDir().mkpath(at);
        if (::mount("ostrivel-test", path.constData(), "tmpfs", 0, "size=64k") != 0) {
            *whyNot = QStringLiteral("mounting a file system needs root (CAP_SYS_ADMIN)");
            return false;
        }
        m_mounts.append(at);
        foldertree::build(at, {QStringLiteral("inside.txt=on another file system")});
        return true;
    }
    if (special == QLatin1String("readonly")) {
        // A read-only folder holding a read-only file.
        foldertree::build(at, {QStringLiteral("r=xyz")});
        return ::chmod(QFile::encodeName(at + QStringLiteral("/r")).constData(), 0444) == 0
            && ::chmod(path.constData(), 0555) == 0;
    }
    return special.isEmpty();
}

void TestLinuxFileSystem::treeOperations_data()
{
    QTest::addColumn<QStringList>("items"); // inside the diskette's folder D, which also holds a=0123456789
    addSpecialColumn();                     // made at D/S
    QTest::addColumn<qint64>("size");       // of D; -1: sizing fails
    QTest::addColumn<bool>("copies");
    QTest::addColumn<bool>("deletes");

    // A link counts as its own length (the length of its target text).
    QTest::newRow("link to a folder outside") << QStringList{"D/L->../../out"} << "" << qint64(10 + 9) << true << true;
    QTest::newRow("link to a file outside")
        << QStringList{"D/F->../../out/secret.txt"} << "" << qint64(10 + 20) << true << true;
    QTest::newRow("dangling link") << QStringList{"D/X->nowhere"} << "" << qint64(10 + 7) << true << true;
    QTest::newRow("pipe") << QStringList{"D/p|"} << "" << qint64(10) << false << true;
    QTest::newRow("socket") << QStringList{} << "socket" << qint64(10) << false << true;
    QTest::newRow("mount point") << QStringList{} << "mount" << qint64(-1) << false << false;
    QTest::newRow("read-only folder and file") << QStringList{} << "readonly" << qint64(10 + 3) << true << true;
    // Copies are written under temporary names first; a diskette's own file
    // with such a name must not be taken for a leftover.
    QTest::newRow("names like temporary copies")
        << QStringList{"D/.a.ostrivel-part=part", "D/.ostrivel-1.part=one"} << "" << qint64(10 + 4 + 3) << true << true;
}

void TestLinuxFileSystem::treeOperations()
{
    QFETCH(QStringList, items);
    QFETCH(QString, special);
    QFETCH(qint64, size);
    QFETCH(bool, copies);
    QFETCH(bool, deletes);

    foldertree::build(m_disk, QStringList{QStringLiteral("D/a=0123456789")} + items, m_outside);
    const QString specialAt = m_disk + QStringLiteral("/D/S");
    QString whyNot;
    if (!makeSpecial(special, specialAt, &whyNot))
        QSKIP(qPrintable(whyNot));
    const QStringList outside = foldertree::listing(m_outside);
    const QStringList mounted = foldertree::listing(specialAt);
    const QStringList disk = foldertree::listing(m_disk + QStringLiteral("/D"));

    const QString folder = QStringLiteral("A:\\D");
    if (size >= 0)
        QCOMPARE(m_files->FolderSize(folder), size);
    else
        QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->FolderSize(folder));

    // A pipe must fail the copy at once, never wait for a writer.
    QElapsedTimer clock;
    clock.start();
    const QString destination = m_save + QStringLiteral("\\D");
    if (copies) {
        m_files->CopyFolder(folder, destination, true);
        QCOMPARE(foldertree::listing(m_save + QStringLiteral("/D")), disk);
        QCOMPARE(m_files->FolderSize(destination), size);
    } else {
        QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->CopyFolder(folder, destination, true));
        // Whatever was copied before the failure is the diskette's own.
        for (const QString &item : foldertree::listing(m_save + QStringLiteral("/D")))
            QVERIFY2(disk.contains(item), qPrintable(item));
    }
    QVERIFY(clock.elapsed() < 5000);

    if (deletes) {
        m_files->DeleteFolder(folder, true);
        QVERIFY(!QFileInfo::exists(m_disk + QStringLiteral("/D")));
    } else {
        QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->DeleteFolder(folder, true));
        QCOMPARE(foldertree::listing(specialAt), mounted);
    }
    QCOMPARE(foldertree::listing(m_outside), outside);
}

void TestLinuxFileSystem::topLevelItems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("items");
    addSpecialColumn();               // made at the name
    QTest::addColumn<bool>("folder"); // listed among the folders, else among the files
    QTest::addColumn<qint64>("size"); // -1: sizing fails
    QTest::addColumn<bool>("copies");
    QTest::addColumn<bool>("deletes");

    // A link to a folder is a file of the diskette: copied, sized and deleted as the link.
    QTest::newRow("link to a folder outside")
        << "L" << QStringList{"L->../out"} << "" << false << qint64(6) << true << true;
    QTest::newRow("pipe") << "p" << QStringList{"p|"} << "" << false << qint64(0) << false << true;
    QTest::newRow("mount point") << "M" << QStringList{} << "mount" << true << qint64(-1) << false << false;
    QTest::newRow("read-only folder in a read-only root")
        << "R" << QStringList{} << "readonly" << true << qint64(3) << true << true;
}

void TestLinuxFileSystem::topLevelItems()
{
    QFETCH(QString, name);
    QFETCH(QStringList, items);
    QFETCH(QString, special);
    QFETCH(bool, folder);
    QFETCH(qint64, size);
    QFETCH(bool, copies);
    QFETCH(bool, deletes);

    foldertree::build(m_disk, items, m_outside);
    QString whyNot;
    if (!makeSpecial(special, m_disk + QLatin1Char('/') + name, &whyNot))
        QSKIP(qPrintable(whyNot));
    // A read-only item sits in a read-only root too: erasing it must work and
    // leave the root as read-only as it was.
    if (special == QLatin1String("readonly"))
        QCOMPARE(::chmod(QFile::encodeName(m_disk).constData(), 0555), 0);
    const QStringList outside = foldertree::listing(m_outside);
    const QStringList disk = foldertree::listing(m_disk);

    const QString path = QStringLiteral("A:\\") + name;
    const platform::Item item{path, name};
    QCOMPARE(m_files->SubFolders(QStringLiteral("A:")).contains(item), folder);
    QCOMPARE(m_files->Files(QStringLiteral("A:")).contains(item), !folder);
    const QString destination = m_save + QLatin1Char('\\') + name;
    const auto sizeOf = [&](const QString &at) { return folder ? m_files->FolderSize(at) : m_files->FileSize(at); };
    platform::CopyRecord record;
    const auto copy = [&] {
        record = folder ? m_files->CopyFolder(path, destination, true) : m_files->CopyFile(path, destination, true);
    };
    // What was copied is erased as it was copied; the rest by name.
    const auto erase = [&] {
        if (copies)
            m_files->DeleteCopied(path, record);
        else
            folder ? m_files->DeleteFolder(path, true) : m_files->DeleteFile(path, true);
    };

    if (size >= 0)
        QCOMPARE(sizeOf(path), size);
    else
        QVERIFY_THROWS_EXCEPTION(platform::Failure, sizeOf(path));
    QElapsedTimer clock;
    clock.start();
    if (copies) {
        copy();
        QCOMPARE(foldertree::listing(m_save), disk);
        QCOMPARE(sizeOf(destination), size);
        m_files->VerifyCopy(destination, record);
    } else {
        QVERIFY_THROWS_EXCEPTION(platform::Failure, copy());
        for (const QString &copied : foldertree::listing(m_save))
            QVERIFY2(disk.contains(copied), qPrintable(copied));
    }
    QVERIFY(clock.elapsed() < 5000);

    struct stat rootBefore = {};
    QCOMPARE(::stat(QFile::encodeName(m_disk).constData(), &rootBefore), 0);
    if (deletes) {
        erase();
        QCOMPARE(foldertree::listing(m_disk), QStringList());
    } else {
        QVERIFY_THROWS_EXCEPTION(platform::Failure, erase());
        QCOMPARE(foldertree::listing(m_disk), disk);
    }
    // A folder made writable to delete a read-only item gets its mode back.
    struct stat rootAfter = {};
    QCOMPARE(::stat(QFile::encodeName(m_disk).constData(), &rootAfter), 0);
    QCOMPARE(rootAfter.st_mode, rootBefore.st_mode);
    QCOMPARE(foldertree::listing(m_outside), outside);
}

// A link in the middle of a path is not a way off the diskette.
void TestLinuxFileSystem::pathThroughLink()
{
    foldertree::build(m_disk, {QStringLiteral("L->../out")});
    const QStringList outside = foldertree::listing(m_outside);
    const QString file = QStringLiteral("A:\\L\\secret.txt");
    const QString folder = QStringLiteral("A:\\L\\deep");

    QVERIFY(!m_files->FileExists(file));
    QVERIFY(!m_files->FolderExists(QStringLiteral("A:\\L")));
    QVERIFY(!m_files->FolderExists(folder));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->FileSize(file));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->FolderSize(QStringLiteral("A:\\L")));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->FolderSize(folder));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->Files(QStringLiteral("A:\\L")));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->CopyFile(file, m_save + QStringLiteral("\\s"), true));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->CopyFolder(folder, m_save + QStringLiteral("\\d"), true));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->DeleteFile(file, true));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->DeleteFolder(folder, true));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->DeleteFolder(QStringLiteral("A:\\L"), true));
    QCOMPARE(foldertree::listing(m_save), QStringList());
    QCOMPARE(foldertree::listing(m_outside), outside);
}

void TestLinuxFileSystem::intoSaveFolder_data()
{
    QTest::addColumn<QStringList>("saveBefore");
    QTest::addColumn<QString>("readOnly"); // made read-only in the save folder before the copy
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<QString>("item"); // copied from the diskette: a folder when it ends with "\"
    QTest::addColumn<QStringList>("saveAfter");
    // Where the record says each file's copy is, "+" after one that was
    // found there already the same and not written.
    QTest::addColumn<QStringList>("saved");

    QTest::newRow("merge: extra files stay, other bytes kept beside")
        << QStringList{"D/x=old and longer", "D/extra=keep"} << "" << QStringList{"D/x=new", "D/S/y=deep"} << "D\\"
        << QStringList{"D/", "D/S/", "D/S/y=deep", "D/extra=keep", "D/x (2)=new", "D/x=old and longer"}
        << QStringList{"D/S/y", "D/x (2)"};
    QTest::newRow("the same bytes are not written again")
        << QStringList{"D/x=same", "y.txt=same too"} << "" << QStringList{"D/x=same", "D/z=new"} << "D\\"
        << QStringList{"D/", "D/x=same", "D/z=new", "y.txt=same too"} << QStringList{"D/x+", "D/z"};
    QTest::newRow("a read-only file stays") << QStringList{"x=old"} << "x" << QStringList{"x=new"} << "x"
                                            << QStringList{"x (2)=new", "x=old"} << QStringList{"x (2)"};
    QTest::newRow("a link in place of a file stays, not written through")
        << QStringList{"x->$OUT/secret.txt"} << "" << QStringList{"x=new"} << "x"
        << QStringList{"x (2)=new", "x->$OUT/secret.txt"} << QStringList{"x (2)"};
    QTest::newRow("a link in place of a folder stays, the folder beside it")
        << QStringList{"D->$OUT"} << "" << QStringList{"D/secret.txt=from the diskette"} << "D\\"
        << QStringList{"D (2)/", "D (2)/secret.txt=from the diskette", "D->$OUT"} << QStringList{"D (2)/secret.txt"};
    QTest::newRow("a folder where the file goes")
        << QStringList{"x.txt/in=kept"} << "" << QStringList{"x.txt=new"} << "x.txt"
        << QStringList{"x (2).txt=new", "x.txt/", "x.txt/in=kept"} << QStringList{"x (2).txt"};
    QTest::newRow("a file where the folder goes")
        << QStringList{"D.OLD=kept"} << "" << QStringList{"D.OLD/y=1"} << "D.OLD\\"
        << QStringList{"D.OLD (2)/", "D.OLD (2)/y=1", "D.OLD=kept"} << QStringList{"D.OLD (2)/y"};
    QTest::newRow("the third of a name") << QStringList{"LETTER.DOC=one", "LETTER (2).DOC=two"} << ""
                                         << QStringList{"LETTER.DOC=three"} << "LETTER.DOC"
                                         << QStringList{"LETTER (2).DOC=two", "LETTER (3).DOC=three", "LETTER.DOC=one"}
                                         << QStringList{"LETTER (3).DOC"};
    QTest::newRow("the same bytes under a name kept beside")
        << QStringList{"LETTER.DOC=one", "LETTER (2).DOC=two"} << "" << QStringList{"LETTER.DOC=two"} << "LETTER.DOC"
        << QStringList{"LETTER (2).DOC=two", "LETTER.DOC=one"} << QStringList{"LETTER (2).DOC+"};
    QTest::newRow("where the number goes")
        << QStringList{"D/.profile=a", "D/a.tar.gz=a", "D/README=a", "D/end.=a", "D/S.V/x=a", "D/T.D=a"} << ""
        << QStringList{"D/.profile=b", "D/a.tar.gz=b", "D/README=b", "D/end.=b", "D/S.V=b", "D/T.D/x=b"} << "D\\"
        << QStringList{"D/",          "D/.profile (2)=b", "D/.profile=a", "D/README (2)=b", "D/README=a",
                       "D/S (2).V=b", "D/S.V/",           "D/S.V/x=a",    "D/T.D (2)/",     "D/T.D (2)/x=b",
                       "D/T.D=a",     "D/a.tar (2).gz=b", "D/a.tar.gz=a", "D/end. (2)=b",   "D/end.=a"}
        << QStringList{"D/.profile (2)", "D/README (2)", "D/S (2).V", "D/T.D (2)/x", "D/a.tar (2).gz", "D/end. (2)"};
}

void TestLinuxFileSystem::intoSaveFolder()
{
    QFETCH(QStringList, saveBefore);
    QFETCH(QString, readOnly);
    QFETCH(QStringList, disk);
    QFETCH(QString, item);
    QFETCH(QStringList, saveAfter);
    QFETCH(QStringList, saved);

    foldertree::build(m_save, saveBefore, m_outside);
    foldertree::build(m_disk, disk, m_outside);
    if (!readOnly.isEmpty())
        QCOMPARE(::chmod(QFile::encodeName(m_save + QLatin1Char('/') + readOnly).constData(), 0555), 0);
    const QStringList outside = foldertree::listing(m_outside);

    const bool folder = item.endsWith(QLatin1Char('\\'));
    const QString name = folder ? item.chopped(1) : item;
    const QString source = QStringLiteral("A:\\") + name;
    const QString destination = m_save + QLatin1Char('\\') + name;
    const platform::CopyRecord record =
        folder ? m_files->CopyFolder(source, destination, true) : m_files->CopyFile(source, destination, true);
    QCOMPARE(foldertree::listing(m_save, m_outside), saveAfter);
    QCOMPARE(foldertree::listing(m_outside), outside);
    QStringList savedAt;
    for (const platform::CopiedEntry &entry : record) {
        if (entry.type != platform::CopiedEntry::Type::Folder)
            savedAt.append(QFile::decodeName(entry.saved) + (entry.found ? "+" : ""));
    }
    QCOMPARE(savedAt, saved);
    // Each copy reads back from where the record says it is.
    m_files->VerifyCopy(destination, record);
    QCOMPARE(m_files->CopySize(destination, record),
             m_files->FolderExists(source) ? m_files->FolderSize(source) : m_files->FileSize(source));
}

void TestLinuxFileSystem::namesCarried_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("Russian in UTF-8") << QByteArray("Отчёт.txt") << QStringLiteral("Отчёт.txt");
    QTest::newRow("beyond the first plane") << QByteArray("\xf0\x9f\x92\xbe.img") << QStringLiteral("\U0001F4BE.img");
    // "Привет" in code page 866, whose middle happens to be UTF-8 (U+0A22).
    QTest::newRow("a DOS code page") << QByteArray("\x8f\xe0\xa8\xa2\xa5\xe2")
                                     << QStringLiteral("\xfffd\x0a22\xfffd\xfffd");
    QTest::newRow("a byte that is not text after a character beyond the first plane")
        << QByteArray("\xf0\x9f\x92\xbe\xff") << QStringLiteral("\U0001F4BE\xfffd");
    QTest::newRow("a backslash") << QByteArray("a\\b") << QStringLiteral("a\\b");
    QTest::newRow("a cut sequence at the end") << QByteArray("ab\xd0") << QStringLiteral("ab\xfffd");
    QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << QStringLiteral("\xfffd\xfffd");
    QTest::newRow("a surrogate written out") << QByteArray("\xed\xb1\x9c") << QStringLiteral("\xfffd\xfffd\xfffd");
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QString(4, QChar(0xfffd));
    QTest::newRow("text on both sides of a stray byte")
        << QByteArray("Отчёт\xff№ 2.txt") << QStringLiteral("Отчёт\xfffd№ 2.txt");
    QTest::newRow("the replacement character itself") << QByteArray("\xef\xbf\xbd") << QStringLiteral("\xfffd");
}

// Any name a file system gives comes back from the window's text the same,
// byte for byte, holds no separator there, and shows readably.
void TestLinuxFileSystem::namesCarried()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    const QString name = platform::nameFromBytes(bytes);
    QCOMPARE(platform::bytesOfName(name), bytes);
    QVERIFY(!name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('/')));
    QCOMPARE(platform::shownName(name), shown);
    // Text stays text: a name that is UTF-8 is carried as itself.
    if (QString::fromUtf8(bytes).toUtf8() == bytes && !bytes.contains('\\'))
        QCOMPARE(name, QString::fromUtf8(bytes));
}

QTEST_MAIN(TestLinuxFileSystem)
#include "tst_linux_file_system.moc"
