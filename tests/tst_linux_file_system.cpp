// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The number of the failure the action raises; 0 when it raises none.
int failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const platform::Failure &failure) {
        return failure.number();
    }
    return 0;
}

// The drive map as the service tells it of an empty diskette: how often the
// service asked for the diskette's root and noted it empty, and whether the
// map knows the diskette empty from an earlier poll.
class NotingDriveMap : public platform::FolderDriveMap
{
public:
    using FolderDriveMap::FolderDriveMap;
    std::optional<std::filesystem::path> mediaRoot(const QString &drive) override
    {
        ++roots;
        return FolderDriveMap::mediaRoot(drive);
    }
    void noteEmpty(const QString &drive) override { noted << drive; }
    bool knownEmpty(const QString &) override { return known; }

    int roots = 0;
    QStringList noted;
    bool known = false;
};

} // namespace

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
    void fileTail_data();
    void fileTail();
    void topLevelItems_data();
    void topLevelItems();
    void pathThroughLink();
    void intoSaveFolder_data();
    void intoSaveFolder();
    void namesCarried_data();
    void namesCarried();
    void namesTooLong_data();
    void namesTooLong();
    void emptyDiskette_data();
    void emptyDiskette();
    void knownEmptyDiskette();

private:
    // Makes the special items a tree line cannot describe. False with a
    // reason when this machine cannot make them.
    bool makeSpecial(const QString &special, const QString &at, QString *whyNot);
    static void addSpecialColumn() { QTest::addColumn<QString>("special"); }
    // Runs the erase of a top-level item, which takes it (deletes) or leaves
    // the diskette as listed in disk, and leaves the root's mode as it was.
    void eraseTopLevel(const std::function<void()> &erase, bool deletes, const QStringList &disk);
    // Checks the copies of a record saved below m_save from the diskette at
    // mountPoint, where the item name is: each of the diskette's bytes, each
    // name fitting in 255 bytes; *savedAt is where each file or link was
    // saved, "+" after one found there already.
    // Reads back, sizes and erases the copy of A:\\name that record tells of.
    void readBackAndErase(platform::DriveFileSystem &files, const platform::CopyRecord &record, const QString &name,
                          bool folder);
    void checkSaved(const platform::CopyRecord &record, const QString &mountPoint, const QString &name,
                    QByteArrayList *savedAt);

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
    // Names that are not UTF-8 go by their bytes, which QDir cannot.
    fs::remove_all(m_base->path().toStdString(), error);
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
    QTest::addColumn<bool>("copies");       // and then its copy is erased from the diskette, as the erase does

    // A link counts as its own length (the length of its target text).
    QTest::newRow("link to a folder outside") << QStringList{"D/L->../../out"} << "" << qint64(10 + 9) << true;
    QTest::newRow("link to a file outside")
        << QStringList{"D/F->../../out/secret.txt"} << "" << qint64(10 + 20) << true;
    QTest::newRow("dangling link") << QStringList{"D/X->nowhere"} << "" << qint64(10 + 7) << true;
    QTest::newRow("pipe") << QStringList{"D/p|"} << "" << qint64(10) << false;
    QTest::newRow("socket") << QStringList{} << "socket" << qint64(10) << false;
    QTest::newRow("mount point") << QStringList{} << "mount" << qint64(-1) << false;
    QTest::newRow("read-only folder and file") << QStringList{} << "readonly" << qint64(10 + 3) << true;
    // Copies are written under temporary names first; a diskette's own file
    // with such a name must not be taken for a leftover.
    QTest::newRow("names like temporary copies")
        << QStringList{"D/.a.ostrivel-part=part", "D/.ostrivel-1.part=one"} << "" << qint64(10 + 4 + 3) << true;
}

void TestLinuxFileSystem::treeOperations()
{
    QFETCH(QStringList, items);
    QFETCH(QString, special);
    QFETCH(qint64, size);
    QFETCH(bool, copies);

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

    // A pipe must fail the copy at once, never wait for a writer: a copy
    // that waited would never return, and the test's timeout would end it.
    const QString destination = m_save + QStringLiteral("\\D");
    if (copies) {
        const platform::CopyRecord record = m_files->CopyFolder(folder, destination);
        QCOMPARE(foldertree::listing(m_save + QStringLiteral("/D")), disk);
        QCOMPARE(m_files->FolderSize(destination), size);
        m_files->DeleteCopied(folder, record);
        QVERIFY(!QFileInfo::exists(m_disk + QStringLiteral("/D")));
    } else {
        QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->CopyFolder(folder, destination));
        // Whatever was copied before the failure is the diskette's own.
        for (const QString &item : foldertree::listing(m_save + QStringLiteral("/D")))
            QVERIFY2(disk.contains(item), qPrintable(item));
        QCOMPARE(foldertree::listing(m_disk + QStringLiteral("/D")), disk);
        QCOMPARE(foldertree::listing(specialAt), mounted);
    }
    QCOMPARE(foldertree::listing(m_outside), outside);
}

void TestLinuxFileSystem::fileTail_data()
{
    QTest::addColumn<QString>("item"); // a FolderTree line in the save folder, named J
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("tail"); // "fails": a failure
    QTest::newRow("its last bytes") << "J=0123456789" << qint64(4) << "6789";
    QTest::newRow("fewer than asked: all of it") << "J=0123456789" << qint64(100) << "0123456789";
    QTest::newRow("an empty file") << "J=" << qint64(4) << "";
    QTest::newRow("no such file") << "" << qint64(4) << "";
    // Read where it is, never through a link; a pipe fails at once.
    QTest::newRow("a link") << "J->../../out/secret.txt" << qint64(4) << "fails";
    QTest::newRow("a pipe") << "J|" << qint64(4) << "fails";
    QTest::newRow("a folder") << "J/" << qint64(4) << "fails";
}

// What startup reads of the journal: the end of a file, as it is.
void TestLinuxFileSystem::fileTail()
{
    QFETCH(QString, item);
    QFETCH(qint64, bytes);
    QFETCH(QString, tail);

    if (!item.isEmpty())
        foldertree::build(m_save, {item}, m_outside);
    const QString path = m_save + QStringLiteral("\\J");
    if (tail == QLatin1String("fails"))
        QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->ReadFileTail(path, bytes));
    else
        QCOMPARE(m_files->ReadFileTail(path, bytes), tail.toUtf8());
    QCOMPARE(foldertree::listing(m_save, m_outside), item.isEmpty() ? QStringList() : QStringList{item});
}

void TestLinuxFileSystem::topLevelItems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("items");
    addSpecialColumn();               // made at the name
    QTest::addColumn<bool>("folder"); // listed among the folders, else among the files
    QTest::addColumn<qint64>("size"); // -1: sizing fails
    QTest::addColumn<bool>("copies");
    QTest::addColumn<int>("refusal"); // the failure's number when it is not copied

    // A link to a folder is a file of the diskette: copied, sized and deleted as the link.
    QTest::newRow("link to a folder outside")
        << "L" << QStringList{"L->../out"} << "" << false << qint64(6) << true << 0;
    QTest::newRow("pipe") << "p" << QStringList{"p|"} << "" << false << qint64(0) << false << EOPNOTSUPP;
    // A socket does not open at all: it is still refused as a special file.
    QTest::newRow("socket") << "s" << QStringList{} << "socket" << false << qint64(0) << false << EOPNOTSUPP;
    QTest::newRow("mount point") << "M" << QStringList{} << "mount" << true << qint64(-1) << false << EXDEV;
    QTest::newRow("read-only folder in a read-only root")
        << "R" << QStringList{} << "readonly" << true << qint64(3) << true << 0;
}

void TestLinuxFileSystem::topLevelItems()
{
    QFETCH(QString, name);
    QFETCH(QStringList, items);
    QFETCH(QString, special);
    QFETCH(bool, folder);
    QFETCH(qint64, size);
    QFETCH(bool, copies);
    QFETCH(int, refusal);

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
        record = folder ? m_files->CopyFolder(path, destination) : m_files->CopyFile(path, destination);
    };
    // What was copied is erased as it was copied; what was not, is not erased.
    const auto erase = [&] { m_files->DeleteCopied(path, record); };

    if (size >= 0)
        QCOMPARE(sizeOf(path), size);
    else
        QVERIFY_THROWS_EXCEPTION(platform::Failure, sizeOf(path));
    if (copies) {
        copy();
        QCOMPARE(foldertree::listing(m_save), disk);
        QCOMPARE(sizeOf(destination), size);
        m_files->VerifyCopy(destination, record);
    } else {
        QCOMPARE(failureOf(copy), refusal);
        for (const QString &copied : foldertree::listing(m_save))
            QVERIFY2(disk.contains(copied), qPrintable(copied));
    }

    eraseTopLevel(erase, copies, disk);
    QCOMPARE(foldertree::listing(m_outside), outside);
}

void TestLinuxFileSystem::eraseTopLevel(const std::function<void()> &erase, bool deletes, const QStringList &disk)
{
    struct stat rootBefore = {};
    QCOMPARE(::stat(QFile::encodeName(m_disk).constData(), &rootBefore), 0);
    if (deletes) {
        erase();
        QCOMPARE(foldertree::listing(m_disk), QStringList());
    } else {
        // Nothing that is not in the record goes.
        erase();
        QCOMPARE(foldertree::listing(m_disk), disk);
    }
    // A folder made writable to delete a read-only item gets its mode back.
    struct stat rootAfter = {};
    QCOMPARE(::stat(QFile::encodeName(m_disk).constData(), &rootAfter), 0);
    QCOMPARE(rootAfter.st_mode, rootBefore.st_mode);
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
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->CopyFile(file, m_save + QStringLiteral("\\s")));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->CopyFolder(folder, m_save + QStringLiteral("\\d")));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->DeleteCopied(file, platform::CopyRecord()));
    QVERIFY_THROWS_EXCEPTION(platform::Failure, m_files->DeleteCopied(folder, platform::CopyRecord()));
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
        folder ? m_files->CopyFolder(source, destination) : m_files->CopyFile(source, destination);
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
    // In a host path only the separators become "/", a "\\" of the name stays.
    QCOMPARE(platform::shownHostPath(QStringLiteral("/home/u\\app\\") + name), QStringLiteral("/home/u/app/") + shown);
    // Text stays text: a name that is UTF-8 is carried as itself.
    if (QString::fromUtf8(bytes).toUtf8() == bytes && !bytes.contains('\\'))
        QCOMPARE(name, QString::fromUtf8(bytes));
}

namespace {

// n times the two bytes of the Cyrillic letter "Ж".
QByteArray letters(int n)
{
    return QByteArray("\xd0\x96").repeated(n);
}

// The bytes of the file at path below root, which may hold any bytes;
// null when it cannot be read.
QByteArray fileBytes(const QString &root, const QByteArray &path)
{
    const int fd = ::open((QFile::encodeName(root) + '/' + path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return QByteArray();
    QByteArray bytes(0, '\0');
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    ::close(fd);
    return bytes;
}

} // namespace

void TestLinuxFileSystem::namesTooLong_data()
{
    // The diskette's tree, its long names written Ln: the n-th of longNames
    // (a FAT diskette holds names of 255 UTF-16 units, which the save disk,
    // at 255 bytes a name, cannot take as they are).
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<QByteArrayList>("longNames");
    QTest::addColumn<QStringList>("saveBefore"); // Ln in it as on the diskette
    QTest::addColumn<QString>("item");           // the top-level item copied, "\\" after a folder
    // Where the record says each file's copy went, "+" after one found there
    // already the same; each holds its source's bytes.
    QTest::addColumn<QByteArrayList>("saved");

    const QByteArray a400 = letters(200); // 400 bytes
    QTest::newRow("400 bytes at the top, cut in the middle of a letter")
        << QStringList{"L1=top"} << QByteArrayList{a400} << QStringList{} << "L1" << QByteArrayList{letters(127)};
    QTest::newRow("cut between two letters") << QStringList{"L1=top"} << QByteArrayList{"A" + a400} << QStringList{}
                                             << "L1" << QByteArrayList{"A" + letters(127)};
    QTest::newRow("inside a folder") << QStringList{"D/L1=deep", "D/short=s"} << QByteArrayList{a400} << QStringList{}
                                     << "D\\" << QByteArrayList{"D/short", "D/" + letters(127)};
    QTest::newRow("a long folder name") << QStringList{"L1/x=1", "L1/L2=2"} << QByteArrayList{a400, letters(150)}
                                        << QStringList{} << "L1\\"
                                        << QByteArrayList{letters(127) + "/x", letters(127) + "/" + letters(127)};
    QTest::newRow("the extension survives") << QStringList{"L1=text"} << QByteArrayList{a400 + ".txt"} << QStringList{}
                                            << "L1" << QByteArrayList{letters(125) + ".txt"};
    QTest::newRow("an extension too long to keep") << QStringList{"L1=text"} << QByteArrayList{"a." + a400}
                                                   << QStringList{} << "L1" << QByteArrayList{"a." + letters(126)};
    QTest::newRow("beside another file under the cut name")
        << QStringList{"L1=mine"} << QByteArrayList{a400 + ".txt"}
        << QStringList{QString::fromUtf8(letters(125)) + ".txt=someone else's"} << "L1"
        << QByteArrayList{letters(123) + " (2).txt"};
    QTest::newRow("the same bytes under the cut name")
        << QStringList{"L1=mine"} << QByteArrayList{a400 + ".txt"}
        << QStringList{QString::fromUtf8(letters(125)) + ".txt=mine"} << "L1" << QByteArrayList{letters(125) + ".txt+"};
    QTest::newRow("255 bytes fit as they are")
        << QStringList{QString::fromUtf8("A" + letters(127)) + "=fits"} << QByteArrayList{} << QStringList{}
        << QString::fromUtf8("A" + letters(127)) << QByteArrayList{"A" + letters(127)};
    QTest::newRow("253 bytes fit, but not with the number")
        << QStringList{QString::fromUtf8("A" + letters(126)) + "=mine"} << QByteArrayList{}
        << QStringList{QString::fromUtf8("A" + letters(126)) + "=other"} << QString::fromUtf8("A" + letters(126))
        << QByteArrayList{"A" + letters(125) + " (2)"};
    QTest::newRow("a character beyond the first plane at the cut")
        << QStringList{"L1=disk"} << QByteArrayList{letters(126) + "\xf0\x9f\x92\xbe" + letters(50)} << QStringList{}
        << "L1" << QByteArrayList{letters(126)};
    QTest::newRow("bytes of a DOS code page") << QStringList{"L1=866"} << QByteArrayList{QByteArray(300, '\x8f')}
                                              << QStringList{} << "L1" << QByteArrayList{QByteArray(255, '\x8f')};
}

// A diskette's name longer than the save disk takes is saved under a name
// cut short to fit, and the copy is then read back, sized and erased by the
// record as any other.
void TestLinuxFileSystem::namesTooLong()
{
    QFETCH(QStringList, disk);
    QFETCH(QByteArrayList, longNames);
    QFETCH(QStringList, saveBefore);
    QFETCH(QString, item);
    QFETCH(QByteArrayList, saved);

    QString why;
    if (!FaultFsMount::available(&why))
        QSKIP(qPrintable(why));
    const auto named = [&](QString text) {
        for (qsizetype n = longNames.size(); n >= 1; --n)
            text.replace(QStringLiteral("L%1").arg(n), platform::nameFromBytes(longNames[n - 1]));
        return text;
    };
    FaultFsMount diskette;
    foldertree::build(diskette.backing(), disk);
    QVERIFY2(diskette.start(), qPrintable(diskette.error()));
    for (qsizetype n = 1; n <= longNames.size(); ++n)
        QVERIFY2(diskette.setLongName(QStringLiteral("L%1").arg(n).toUtf8(), longNames[n - 1]),
                 qPrintable(diskette.error()));
    QStringList before;
    for (const QString &line : saveBefore)
        before.append(named(line));
    foldertree::build(m_save, before);
    auto drives = std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{
            {QStringLiteral("A:"), QFile::encodeName(diskette.mountPoint()).toStdString()}},
        true);
    platform::DriveFileSystem files(drives);
    QVERIFY(files.FolderExists(QStringLiteral("A:")));

    const bool folder = item.endsWith(QLatin1Char('\\'));
    const QString name = named(folder ? item.chopped(1) : item);
    const QString source = QStringLiteral("A:\\") + name;
    const platform::CopyRecord record = folder ? files.CopyFolder(source, m_save + QLatin1Char('\\') + name)
                                               : files.CopyFile(source, m_save + QLatin1Char('\\') + name);
    QVERIFY(!record.isEmpty());
    QByteArrayList savedAt;
    checkSaved(record, diskette.mountPoint(), name, &savedAt);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(savedAt, saved);
    // What stood there before is as it was.
    for (const QString &line : std::as_const(before))
        QCOMPARE(fileBytes(m_save, line.section(QLatin1Char('='), 0, 0).toUtf8()),
                 line.section(QLatin1Char('='), 1).toUtf8());

    readBackAndErase(files, record, name, folder);
    QVERIFY(foldertree::listing(diskette.backing()).isEmpty());
    files.Release(QStringLiteral("A:"));
}

void TestLinuxFileSystem::emptyDiskette_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("empty");
    QTest::newRow("nothing on it") << QStringList{} << true;
    QTest::newRow("a file") << QStringList{"a.txt=x"} << false;
    QTest::newRow("an empty file") << QStringList{"a.txt="} << false;
    QTest::newRow("a hidden file") << QStringList{".profile=x"} << false;
    QTest::newRow("an empty folder") << QStringList{"D/"} << false;
}

// A diskette whose root holds nothing at all, as the probe lists it or as
// the erase leaves it, is told to the drive map; one that holds anything,
// even an empty file or folder, is not.
void TestLinuxFileSystem::emptyDiskette()
{
    QFETCH(QStringList, items);
    QFETCH(bool, empty);
    foldertree::build(m_disk, items);
    auto drives = std::make_shared<NotingDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{{QStringLiteral("A:"), m_disk.toStdString()}}, false);
    platform::DriveFileSystem files(drives);
    QVERIFY(files.FolderExists(QStringLiteral("A:")));
    const QList<platform::Item> listed = files.Files(QStringLiteral("A:")) + files.SubFolders(QStringLiteral("A:"));
    QCOMPARE(listed.isEmpty(), empty);
    QCOMPARE(!drives->noted.isEmpty(), empty);
    for (const QString &drive : std::as_const(drives->noted))
        QCOMPARE(drive, QStringLiteral("A:"));
    if (!empty) {
        // Copied and erased down to nothing, as the last check of a pass finds it.
        for (const platform::Item &item : listed) {
            const QString destination = m_save + QLatin1Char('\\') + item.Name;
            const bool folder = QFileInfo(m_disk + QLatin1Char('/') + item.Name).isDir();
            files.DeleteCopied(
                item.Path, folder ? files.CopyFolder(item.Path, destination) : files.CopyFile(item.Path, destination));
        }
        QCOMPARE(foldertree::listing(m_disk), QStringList());
        QCOMPARE(drives->noted, QStringList());
        QCOMPARE(files.FolderSize(QStringLiteral("A:")), qint64(0));
        QCOMPARE(drives->noted, QStringList{QStringLiteral("A:")});
    }
    files.Release(QStringLiteral("A:"));
    QCOMPARE(drives->roots, 1);
}

// A diskette the map knows empty is answered without its root: nothing is
// mounted or opened for the probe, its listings are empty, it lies apart from
// any save folder, and letting it go has nothing to release. Whatever more is
// asked of the drive looks at the diskette as it is.
void TestLinuxFileSystem::knownEmptyDiskette()
{
    foldertree::build(m_disk, {QStringLiteral("a.txt=put in since, unknown to the map")});
    auto drives = std::make_shared<NotingDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{{QStringLiteral("A:"), m_disk.toStdString()}}, false);
    drives->known = true;
    platform::DriveFileSystem files(drives);
    QVERIFY(files.FolderExists(QStringLiteral("A:")));
    QCOMPARE(files.Overlapping(QStringLiteral("A:"), m_save), platform::Overlap::Apart);
    QCOMPARE(files.Files(QStringLiteral("A:")), QList<platform::Item>());
    QCOMPARE(files.SubFolders(QStringLiteral("A:")), QList<platform::Item>());
    files.Release(QStringLiteral("A:"));
    QCOMPARE(drives->roots, 0);
    QCOMPARE(drives->noted, QStringList());

    QVERIFY(files.FolderExists(QStringLiteral("A:")));
    QVERIFY(files.FileExists(QStringLiteral("A:\\a.txt")));
    QCOMPARE(drives->roots, 1);
    QCOMPARE(files.Files(QStringLiteral("A:")).size(), 1);
    files.Release(QStringLiteral("A:"));
}

void TestLinuxFileSystem::readBackAndErase(platform::DriveFileSystem &files, const platform::CopyRecord &record,
                                           const QString &name, bool folder)
{
    // The read-back and the size look where the record says the copy went,
    // as the pass asks them, by the name the copy has.
    const QString source = QStringLiteral("A:\\") + name;
    const QString copy = m_save + QLatin1Char('\\') + platform::nameFromBytes(record.first().saved);
    QVERIFY(folder ? files.FolderExists(copy) : files.FileExists(copy));
    files.VerifyCopy(copy, record);
    QCOMPARE(files.CopySize(copy, record), folder ? files.FolderSize(source) : files.FileSize(source));

    // The erase takes the diskette's item by its own long name.
    files.DeleteCopied(source, record);
    const platform::Item gone{source, name};
    QVERIFY(!files.SubFolders(QStringLiteral("A:")).contains(gone));
    QVERIFY(!files.Files(QStringLiteral("A:")).contains(gone));
}

void TestLinuxFileSystem::checkSaved(const platform::CopyRecord &record, const QString &mountPoint, const QString &name,
                                     QByteArrayList *savedAt)
{
    for (const platform::CopiedEntry &entry : record) {
        for (const QByteArray &part : entry.saved.split('/'))
            QVERIFY2(part.size() <= 255, entry.saved.constData());
        if (entry.type == platform::CopiedEntry::Type::Folder)
            continue;
        savedAt->append(entry.saved + (entry.found ? "+" : ""));
        // The copy holds the diskette's bytes, under the name the record gives.
        const QByteArray top = platform::bytesOfName(name);
        QCOMPARE(fileBytes(m_save, entry.saved),
                 fileBytes(mountPoint, entry.path.isEmpty() ? top : top + '/' + entry.path));
    }
}

QTEST_MAIN(TestLinuxFileSystem)
#include "tst_linux_file_system.moc"
