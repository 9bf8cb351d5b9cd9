// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Texts.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/FakeView.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/SmallDisk.h"
#include "transfer/DiskettePass.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Trees written as lines of raw bytes, so that names that are no text can
// be written: "A/B/" a folder, "A/B=bytes" a file, "A/B" N levels deep as
// "deep N" (a file at the bottom of N nested folders D).
void build(const QByteArray &root, const QList<QByteArray> &lines)
{
    for (QByteArray line : lines) {
        if (line.startsWith("deep ")) {
            const int levels = line.mid(5).toInt();
            QByteArray path;
            for (int i = 0; i < levels; ++i)
                path += "D/";
            line = path + "bottom.txt=at the bottom";
        }
        const qsizetype equals = line.indexOf('=');
        const QByteArray path = equals < 0 ? line : line.left(equals);
        const QList<QByteArray> parts = path.split('/');
        QByteArray at = root;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            at += '/' + parts[i];
            ::mkdir(at.constData(), 0755);
        }
        if (equals < 0)
            continue;
        at += '/' + parts.last();
        const int fd = ::open(at.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY2(fd >= 0, at.constData());
        const QByteArray bytes = line.mid(equals + 1);
        QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(fd);
    }
}

// Everything under root by its path's bytes: "folder", "file " + bytes, or
// "other". A mount point below root is listed, not entered.
void snapshotInto(const QByteArray &root, const QByteArray &relative, dev_t device, QMap<QByteArray, QByteArray> &out)
{
    DIR *dir = ::opendir((root + relative).constData());
    if (!dir)
        return;
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name = entry->d_name;
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    for (const QByteArray &name : names) {
        const QByteArray path = relative + '/' + name;
        struct stat st = {};
        if (::lstat((root + path).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && st.st_dev != device) {
            out[path] = "mount";
        } else if (S_ISDIR(st.st_mode)) {
            out[path] = "folder";
            snapshotInto(root, path, device, out);
        } else if (S_ISREG(st.st_mode)) {
            QFile file(QFile::decodeName(root + path));
            out[path] = "file " + (file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable"));
        } else {
            out[path] = "other";
        }
    }
}

QMap<QByteArray, QByteArray> snapshot(const QString &root)
{
    QMap<QByteArray, QByteArray> out;
    const QByteArray raw = QFile::encodeName(root);
    struct stat st = {};
    if (::stat(raw.constData(), &st) == 0)
        snapshotInto(raw, {}, st.st_dev, out);
    return out;
}

bool mountBind(const QString &from, const QString &onto)
{
    return ::mount(QFile::encodeName(from).constData(), QFile::encodeName(onto).constData(), nullptr, MS_BIND, nullptr)
        == 0;
}

// The report of a pass refused because the save folder and the diskette
// lie one in the other.
QString overlapReport(const QString &description)
{
    return QStringLiteral("Ошибка vGet_Data №22, '") + description
        + QStringLiteral(". Ничего не скопировано и не стёрто, опрос остановлен.', строка 73");
}

} // namespace

// Hostile input on both sides of the pass, over the real file service: a
// save folder that is the diskette, lies on it or holds it, folder trees
// that loop or go too deep, and names that are no text. Whatever the case,
// every byte that was on the diskette is, identical, on the diskette or in
// the save folder, and nothing that was in the save folder changes.
class TestHostileInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pass_data();
    void pass();
    void walkStops_data();
    void walkStops();
};

namespace {

// Lets go of the row's mounts and removes its folder, names that are no
// text included, before the temporary folder is gone.
struct Leftovers
{
    QString base;
    QStringList mounts;

    ~Leftovers()
    {
        for (auto it = mounts.crbegin(); it != mounts.crend(); ++it)
            ::umount2(QFile::encodeName(*it).constData(), MNT_DETACH);
        std::error_code error;
        std::filesystem::remove_all(QFile::encodeName(base).toStdString(), error);
    }
};

} // namespace

void TestHostileInput::pass_data()
{
    // How "A:" and the save folder are laid out:
    //   plain        "A:" a folder, the save folder made at startup
    //   tmpfs        "A:" a file system of its own (a tmpfs)
    //   loop DOCS    "A:" the test file system, with DOCS holding itself
    //   link root    the save folder a link to the diskette's root
    //   link DOCS    the save folder a link to the diskette's DOCS
    //   bind root    the diskette's root bind-mounted on the save folder
    //   bind DOCS    "A:" a tmpfs, its DOCS bind-mounted on the save folder
    //   in save      "A:" a folder inside the save folder
    //   mounted in save  "A:" a tmpfs mounted inside the save folder
    //   bind deep    "A:" a tmpfs, bind-mounted on the save folder's DOCS/SUB
    //   hard link    the save folder's a.txt is the diskette's a.txt
    //   program on it  the program's folder on the diskette, and so the save folder and the journal
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QList<QByteArray>>("diskette");
    QTest::addColumn<QString>("failCopyOf");   // a copy made to fail, by the item's path; "" for none
    QTest::addColumn<QStringList>("messages"); // "$SAVE" for the save folder's path
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("erased"); // else the diskette is untouched

    const QList<QByteArray> docs{"DOCS/a.txt=alpha", "DOCS/SUB/b.bin=bravo", "top.txt=top"};
    const QString same = QStringLiteral("Папка сохранения $SAVE — это сама дискета A:");
    const QString on = QStringLiteral("Папка сохранения $SAVE находится на дискете A:");
    const QString in = QStringLiteral("Дискета A: находится внутри папки сохранения $SAVE");

    QTest::newRow("save folder a link to the diskette's root")
        << "link root" << docs << "" << QStringList{overlapReport(same)} << false << false;
    QTest::newRow("save folder a link to a folder on the diskette")
        << "link DOCS" << docs << "" << QStringList{overlapReport(on)} << false << false;
    QTest::newRow("diskette's root bind-mounted on the save folder")
        << "bind root" << docs << "" << QStringList{overlapReport(same)} << false << false;
    QTest::newRow("a folder of a mounted diskette bind-mounted on the save folder")
        << "bind DOCS" << docs << "" << QStringList{overlapReport(on)} << false << false;
    QTest::newRow("diskette a folder inside the save folder")
        << "in save" << docs << "" << QStringList{overlapReport(in)} << false << false;
    QTest::newRow("diskette mounted inside the save folder")
        << "mounted in save" << docs << "" << QStringList{overlapReport(in)} << false << false;
    // Its refusal is not journalled either: the journal would be written
    // onto the diskette.
    QTest::newRow("the program's folder on the diskette")
        << "program on it" << docs << "" << QStringList{overlapReport(on)} << false << false;
    // Deeper than the probe looks: the copy itself stops before it writes
    // into the diskette, or replaces a file with itself.
    QTest::newRow("diskette bind-mounted deep in the save folder")
        << "bind deep" << docs << "" << QStringList{folderMessage("A:\\DOCS")} << false << false;
    QTest::newRow("a file of the save folder that is the diskette's file")
        << "hard link" << QList<QByteArray>{"a.txt=alpha"} << "" << QStringList{fileMessage("A:\\a.txt")} << false
        << false;

    // Trees that cannot be copied whole are refused before anything is
    // written; at the limit a tree goes through every walk.
    QTest::newRow("a folder that holds itself")
        << "loop DOCS" << docs << "" << QStringList{folderMessage("A:\\DOCS")} << false << false;
    QTest::newRow("300 levels of folders") << "tmpfs" << QList<QByteArray>{"deep 300", "top.txt=top"} << ""
                                           << QStringList{folderMessage("A:\\D")} << false << false;
    QTest::newRow("256 levels of folders, the limit")
        << "tmpfs" << QList<QByteArray>{"deep 256", "top.txt=top"} << "" << QStringList() << true << true;

    // Names that are no text, or hold a "\", are copied and erased byte for
    // byte like any other; a copy of one that fails names it readably.
    QTest::newRow("top-level file not UTF-8") << "plain" << QList<QByteArray>{"\xff\xfe.TXT=not text", "plain.txt=text"}
                                              << "" << QStringList() << true << true;
    QTest::newRow("top-level folder in a DOS code page, odd names inside")
        << "plain"
        << QList<QByteArray>{"\x8f\xe0\xa8\xa2\xa5\xe2/\xa4\xae\xaa.txt=doc", "\x8f\xe0\xa8\xa2\xa5\xe2/\xff/x=y"} << ""
        << QStringList() << true << true;
    QTest::newRow("top-level names with a backslash")
        << "plain" << QList<QByteArray>{"a\\b.txt=file", "x\\y/z=in a folder", "\\=alone"} << "" << QStringList()
        << true << true;
    // Names that an unwary mapping would take for one another.
    QTest::newRow("names a lossy mapping would join")
        << "plain"
        << QList<QByteArray>{"\\=backslash", "\xed\xb1\x9c=encoded surrogate", "\xef\xbf\xbd=replacement", "\xff=byte",
                             "\xc0\xaf=overlong slash"}
        << "" << QStringList() << true << true;
    QTest::newRow("failed copy of a name that is not text")
        << "plain" << QList<QByteArray>{"\xff.TXT=x", "z.txt=z"} << QStringLiteral("A:\\\xdcff.TXT")
        << QStringList{fileMessage(QStringLiteral("A:\\\xfffd.TXT"))} << false << false;
    QTest::newRow("failed copy of a folder with a backslash")
        << "plain" << QList<QByteArray>{"x\\y/z=z"} << QStringLiteral("A:\\x\xdc5cy")
        << QStringList{folderMessage(QStringLiteral("A:\\x\\y"))} << false << false;
}

void TestHostileInput::pass()
{
    QFETCH(QString, layout);
    QFETCH(QList<QByteArray>, diskette);
    QFETCH(QString, failCopyOf);
    QFETCH(QStringList, messages);
    QFETCH(bool, running);
    QFETCH(bool, erased);

    QString why;
    const bool needsRoot = layout.startsWith("bind") || layout == "mounted in save" || layout == "tmpfs";
    if (needsRoot && !SmallDisk::available(&why))
        QSKIP(qPrintable(why));
    if (layout.startsWith("loop") && !FaultFsMount::available(&why))
        QSKIP(qPrintable(why));

    QTemporaryDir base;
    QVERIFY(base.isValid());
    Leftovers leftovers{base.path(), {}};
    QString disk = base.filePath("disk"); // what "A:" is
    QString content = disk;               // where the diskette's bytes really are
    const QString program = layout == "program on it" ? disk + "/PROG" : base.filePath("program");
    const QString save = program + "/" + texts::kSaveFolderName;
    QVERIFY(QDir().mkpath(program));
    std::unique_ptr<SmallDisk> tmpfs;
    std::unique_ptr<FaultFsMount> faultfs;
    // What a diskette and the save folder hold, before the pass.
    const auto makeTmpfs = [&] {
        tmpfs = std::make_unique<SmallDisk>();
        QVERIFY2(tmpfs->mount(4 * 1024 * 1024), qPrintable(tmpfs->error()));
        disk = content = tmpfs->path();
    };
    if (layout == "tmpfs" || layout == "bind DOCS" || layout == "mounted in save" || layout == "bind deep")
        makeTmpfs();
    if (layout == "in save") {
        disk = content = save + "/A";
    } else if (layout.startsWith("loop")) {
        faultfs = std::make_unique<FaultFsMount>();
        disk = faultfs->mountPoint();
        content = faultfs->backing();
    }
    QVERIFY(QDir().mkpath(content));
    build(QFile::encodeName(content), diskette);
    if (faultfs)
        QVERIFY2(faultfs->start({"loop /" + layout.section(' ', 1)}), qPrintable(faultfs->error()));

    if (layout == "link root" || layout == "link DOCS") {
        QVERIFY(QFile::link(layout == "link root" ? disk : disk + "/DOCS", save));
    } else if (layout == "bind root" || layout == "bind DOCS") {
        QVERIFY(QDir().mkpath(save));
        QVERIFY(mountBind(layout == "bind root" ? disk : disk + "/DOCS", save));
        leftovers.mounts.append(save);
    } else if (layout == "mounted in save") {
        QVERIFY(QDir().mkpath(save + "/A"));
        QVERIFY(mountBind(disk, save + "/A"));
        leftovers.mounts.append(save + "/A");
        disk = save + "/A";
    } else if (layout == "bind deep") {
        QVERIFY(QDir().mkpath(save + "/DOCS/SUB"));
        QVERIFY(mountBind(disk, save + "/DOCS/SUB"));
        leftovers.mounts.append(save + "/DOCS/SUB");
    } else if (layout == "hard link") {
        QVERIFY(QDir().mkpath(save));
        QCOMPARE(::link(QFile::encodeName(disk + "/a.txt").constData(), QFile::encodeName(save + "/a.txt").constData()),
                 0);
    }
    // Something an earlier diskette left, which must stay as it is.
    if (layout == "plain" || layout == "tmpfs" || layout.startsWith("loop")) {
        QVERIFY(QDir().mkpath(save));
        build(QFile::encodeName(save), {"earlier.txt=from an earlier diskette"});
    }

    // The save folder as startup makes it, where the layout made none.
    if (!QFileInfo::exists(save))
        QVERIFY(QDir().mkpath(save));

    RecordingServices services;
    services.onYield = [] {};
    FaultyFileSystem files(std::make_unique<platform::DriveFileSystem>(std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{{"A:", QFile::encodeName(disk).toStdString()}}, false)));
    FakeView view;
    view.save = program + "\\" + texts::kSaveFolderName;
    if (!failCopyOf.isEmpty())
        files.failWhen = [&](const QString &op, const QString &path) {
            return op.startsWith("Copy") && path == failCopyOf;
        };

    const QMap<QByteArray, QByteArray> diskBefore = snapshot(content);
    const QMap<QByteArray, QByteArray> saveBefore = snapshot(save);
    QVERIFY(!diskBefore.isEmpty());

    DiskettePass(files, files, services, view, "A:").run();

    QStringList expected = messages;
    expected.replaceInStrings("$SAVE", save);
    QCOMPARE(view.texts(), expected);
    QCOMPARE(view.running, running);
    if (running)
        QCOMPARE(view.status, kCleared);
    else
        QCOMPARE(view.stops, 1);
    QCOMPARE(services.beeps.size(), qsizetype(erased ? 1 : 0));

    // No loss: every file of the diskette is still on it or, the same, in
    // the save folder; nothing that was in the save folder changed.
    const QMap<QByteArray, QByteArray> diskAfter = snapshot(content);
    const QMap<QByteArray, QByteArray> saveAfter = snapshot(save);
    for (auto it = diskBefore.cbegin(); it != diskBefore.cend(); ++it) {
        if (it.value().startsWith("file "))
            QVERIFY2(diskAfter.value(it.key()) == it.value() || saveAfter.value(it.key()) == it.value(),
                     qPrintable("lost " + it.key().toPercentEncoding("/")));
    }
    for (auto it = saveBefore.cbegin(); it != saveBefore.cend(); ++it)
        QVERIFY2(saveAfter.value(it.key()) == it.value(), qPrintable("changed " + it.key().toPercentEncoding("/")));

    // A refusal is the journal's line of its own, with the reason the
    // report gives, beside the save folder; unless that is on the diskette,
    // which the pass left as it was.
    if (messages.value(0).endsWith(QStringLiteral("строка 73"))) {
        QFile journal(program + "/Журнал.txt");
        const QString reason = expected.first().section('\'', 1, -2);
        if (layout == "program on it") {
            QVERIFY(!journal.exists());
        } else {
            QVERIFY(journal.open(QIODevice::ReadOnly));
            const QList<QByteArray> lines = journal.readAll().split('\n');
            QCOMPARE(lines.size(), 2);
            QCOMPARE(QString::fromUtf8(lines.first()).section('\t', 1), "A:\tотказ\t" + reason);
        }
    }
    if (erased) {
        QCOMPARE(diskAfter, (QMap<QByteArray, QByteArray>()));
        QMap<QByteArray, QByteArray> copied = saveAfter;
        copied.remove("/earlier.txt");
        QCOMPARE(copied, diskBefore);
    } else {
        QCOMPARE(diskAfter, diskBefore);
        // Nothing of a refused or failed copy is left in the save folder.
        if (layout != "hard link" && !layout.startsWith("link") && !layout.startsWith("bind") && layout != "in save"
            && layout != "mounted in save" && failCopyOf.isEmpty())
            QCOMPARE(saveAfter, saveBefore);
    }
}

void TestHostileInput::walkStops_data()
{
    QTest::addColumn<QString>("tree");      // "loop": DOCS holds itself; "deep": 300 levels below DOCS
    QTest::addColumn<QString>("operation"); // size or copy of A:\DOCS
    QTest::addColumn<QString>("why");       // what the failure's description says

    const QString loop = QStringLiteral("содержит саму себя");
    const QString deep = QStringLiteral("глубже 256 уровней");
    for (const char *operation : {"size", "copy"}) {
        QTest::addRow("loop, %s", operation) << "loop" << operation << loop;
        QTest::addRow("300 levels, %s", operation) << "deep" << operation << deep;
    }
}

// Each walk stops where the tree goes wrong: at the folder that is its own
// ancestor at once, not at the depth limit, and at the limit in a deep
// tree. A size or a copy changes nothing on the way.
void TestHostileInput::walkStops()
{
    QFETCH(QString, tree);
    QFETCH(QString, operation);
    QFETCH(QString, why);
    QString whyNot;
    if (!FaultFsMount::available(&whyNot))
        QSKIP(qPrintable(whyNot));

    FaultFsMount diskette;
    const QByteArray backing = QFile::encodeName(diskette.backing());
    build(backing, {"DOCS/a.txt=alpha", "DOCS/SUB/b=bravo"});
    if (tree == "deep") {
        QByteArray path = "DOCS";
        for (int i = 0; i < 300; ++i)
            path += "/D";
        build(backing, {path + "/bottom=deep"});
    }
    QVERIFY2(diskette.start(tree == "loop" ? QStringList{"loop /DOCS"} : QStringList()), qPrintable(diskette.error()));
    QTemporaryDir save;
    auto drives = std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{
            {"A:", QFile::encodeName(diskette.mountPoint()).toStdString()}},
        false);
    platform::DriveFileSystem files(drives);
    QVERIFY(files.FolderExists("A:"));
    const QMap<QByteArray, QByteArray> before = snapshot(diskette.backing());

    QVERIFY(diskette.resetCount());
    try {
        if (operation == "size")
            files.FolderSize("A:\\DOCS");
        else
            files.CopyFolder("A:\\DOCS", save.path() + "\\DOCS");
        QFAIL("the walk went through");
    } catch (const platform::Failure &failure) {
        QCOMPARE(failure.number(), ELOOP);
        QVERIFY2(failure.description().contains(why), qPrintable(failure.description()));
    }
    // A loop is seen at its first level, long before the depth limit.
    if (tree == "loop")
        QVERIFY2(diskette.operationCount() < 100, qPrintable(QString::number(diskette.operationCount())));
    QCOMPARE(snapshot(diskette.backing()), before);
    QCOMPARE(QDir(save.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

QTEST_MAIN(TestHostileInput)
#include "tst_hostile_input.moc"
