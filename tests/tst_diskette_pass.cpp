// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Digest.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassTexts.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/ViewBench.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace {

const QColor kGreen(0, 255, 0);

// Every message the pass shows past its probe is a stop box, never an error
// report.
void checkStopBoxes(const FakeView &view)
{
    QVERIFY2(view.boxesOnly(), qPrintable(view.texts().join('\n')));
}

// The journal beside the save folder, line by line, each split into its
// fields. Every line must be whole.
QList<QStringList> journalOf(const ViewBench &bench)
{
    QFile file(bench.program + QStringLiteral("/Журнал.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    QList<QStringList> lines;
    if (!all.isEmpty() && !all.endsWith('\n'))
        lines.append(QStringList{QStringLiteral("a torn last line")});
    for (const QByteArray &line : all.split('\n')) {
        if (!line.isEmpty())
            lines.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
    }
    return lines;
}

// A journal path as the bytes of its names, "/" between them, the first
// name dropped: the drive's or the save folder's.
QString pathBelow(const QString &field)
{
    QStringList names;
    for (const QString &name : field.split(QLatin1Char('/')).mid(1))
        names.append(QString::fromUtf8(QByteArray::fromPercentEncoding(name.toUtf8())));
    return names.join(QLatin1Char('/'));
}

QByteArray digestNamed(const QString &algorithm, const QByteArray &bytes)
{
    if (algorithm == QLatin1String("SHA256"))
        return testsupport::sha256Hex(bytes);
    return "unknown digest " + algorithm.toUtf8();
}

} // namespace

namespace {

// What a pass did, call by call, as the file-system wrapper and the
// services recorded it.
struct PassRecord
{
    QStringList log;
    QSet<qsizetype> failed;
    QHash<QString, QString> copies;        // source -> where its copy went
    QHash<qsizetype, QByteArray> appended; // by call: the text an AppendToFile added
    QList<bool> onWorker;                  // by call: run on the thread for slow work
    QList<qsizetype> yields;               // each yield, before the call at that place
    // Each beep and message box, after the calls before that place.
    QList<QPair<QString, qsizetype>> moments;
    QString save;
    QString journal;

    bool appendsTo(qsizetype i, const QString &file) const { return done(i) && is(i, "AppendToFile", file); }
    // The lines the call added to the journal, each split into its fields.
    QList<QStringList> journalLines(qsizetype i) const
    {
        QList<QStringList> lines;
        if (!appendsTo(i, journal))
            return lines;
        for (const QByteArray &line : appended.value(i).split('\n')) {
            if (!line.isEmpty())
                lines.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
        }
        return lines;
    }
    // The first call that makes the diskette writable or deletes on it: the
    // erase's beginning, or -1.
    qsizetype eraseBegins() const
    {
        return first([&](qsizetype i) { return is(i, "MakeWritable", QStringLiteral("A:")) || isDeletion(i); });
    }

    QString operation(qsizetype i) const { return log[i].section(QLatin1Char(' '), 0, 0); }
    QString path(qsizetype i) const { return log[i].section(QLatin1Char(' '), 1); }
    bool done(qsizetype i) const { return !failed.contains(i); }
    QString call(qsizetype i) const { return QStringLiteral("call %1 (%2)").arg(i).arg(log[i]); }

    static bool onDiskette(const QString &path)
    {
        return path == QLatin1String("A:") || path.startsWith(QLatin1String("A:\\"));
    }
    bool isCopy(qsizetype i) const
    {
        return operation(i) == QLatin1String("CopyFolder") || operation(i) == QLatin1String("CopyFile");
    }
    bool isDeletion(qsizetype i) const
    {
        return operation(i).startsWith(QLatin1String("Delete")) && onDiskette(path(i));
    }
    bool is(qsizetype i, const char *operation, const QString &path) const
    {
        return this->operation(i) == QLatin1String(operation) && this->path(i) == path;
    }
    // The first call in [from, to) that is done and matches, or -1.
    template <typename Match>
    qsizetype find(qsizetype from, qsizetype to, Match match) const
    {
        for (qsizetype i = std::max<qsizetype>(from, 0); i < std::min(to, log.size()); ++i) {
            if (match(i))
                return i;
        }
        return -1;
    }
    qsizetype first(const std::function<bool(qsizetype)> &match) const { return find(0, log.size(), match); }
    // The read-back that succeeded of the copy made at call c, or -1.
    qsizetype readBack(qsizetype c) const
    {
        const QString copy = copies.value(path(c));
        return find(c + 1, log.size(), [&](qsizetype i) { return done(i) && is(i, "VerifyCopy", copy); });
    }
};

// An order of calls, checked over a whole pass: the empty text when it holds,
// else what broke it. It sets exercised when the pass did what the order is
// about (read a copy back, deleted on the diskette, showed a message...):
// an order that no scenario exercised would hold whatever the pass did.
using Order = QPair<QString, std::function<QString(const PassRecord &, bool &exercised)>>;

// The orders of calls that keep a diskette from being erased uncopied.
const QList<Order> kOrders{
    {"every copy is flushed to the disk before it is read back",
     [](const PassRecord &r, bool &exercised) -> QString {
         for (qsizetype v = 0; v < r.log.size(); ++v) {
             if (r.operation(v) != QLatin1String("VerifyCopy"))
                 continue;
             exercised = true;
             const QString source = r.copies.key(r.path(v));
             qsizetype c = -1;
             for (qsizetype i = 0; i < v; ++i) {
                 if (r.isCopy(i) && r.done(i) && r.path(i) == source)
                     c = i;
             }
             if (c < 0)
                 return r.call(v) + " reads back what was not copied";
             if (r.find(c + 1, v, [&](qsizetype i) { return r.done(i) && r.is(i, "Flush", r.save); }) < 0)
                 return r.call(v) + " reads back a copy not flushed since " + r.call(c);
         }
         return {};
     }},
    {"every copy is read back before the first deletion on the diskette",
     [](const PassRecord &r, bool &exercised) -> QString {
         const qsizetype d = r.first([&](qsizetype i) { return r.isDeletion(i); });
         if (d < 0)
             return {};
         exercised = true;
         for (qsizetype c = 0; c < r.log.size(); ++c) {
             if (!r.isCopy(c))
                 continue;
             const qsizetype v = r.done(c) ? r.readBack(c) : -1;
             if (v < 0 || v > d)
                 return r.call(c) + " is not read back before " + r.call(d);
         }
         return {};
     }},
    {"nothing is deleted from the diskette that was not copied and read back",
     [](const PassRecord &r, bool &exercised) -> QString {
         for (qsizetype d = 0; d < r.log.size(); ++d) {
             if (!r.isDeletion(d))
                 continue;
             exercised = true;
             const qsizetype c =
                 r.find(0, d, [&](qsizetype i) { return r.isCopy(i) && r.done(i) && r.path(i) == r.path(d); });
             const qsizetype v = c < 0 ? -1 : r.readBack(c);
             if (c < 0 || v < 0 || v > d)
                 return r.call(d) + " deletes what was not copied and read back before it";
         }
         return {};
     }},
    {"the diskette is made writable only once every copy is read back",
     [](const PassRecord &r, bool &exercised) -> QString {
         const qsizetype m = r.first([&](qsizetype i) { return r.operation(i) == QLatin1String("MakeWritable"); });
         if (m < 0)
             return {};
         exercised = true;
         for (qsizetype i = 0; i < r.log.size(); ++i) {
             if (r.isCopy(i)) {
                 const qsizetype v = r.done(i) ? r.readBack(i) : -1;
                 if (v < 0 || v > m)
                     return r.call(i) + " is not read back before " + r.call(m);
             } else if (r.operation(i) == QLatin1String("VerifyCopy") && i < m && !r.done(i)) {
                 return r.call(i) + " failed, and still " + r.call(m);
             }
         }
         return {};
     }},
    {"the diskette is still the one probed, and writable, when its deletion begins",
     [](const PassRecord &r, bool &exercised) -> QString {
         const qsizetype d = r.first([&](qsizetype i) { return r.isDeletion(i); });
         if (d < 0)
             return {};
         exercised = true;
         const qsizetype m = r.find(0, d, [&](qsizetype i) { return r.is(i, "MakeWritable", "A:"); });
         if (m < 0)
             return r.call(d) + " on a diskette not made writable";
         if (r.find(m + 1, d, [&](qsizetype i) { return r.done(i) && r.is(i, "SameDiskette", "A:"); }) < 0)
             return r.call(d) + " without asking whether the diskette is the same since " + r.call(m);
         return {};
     }},
    {"the diskette is flushed after its last deletion and before its final check",
     [](const PassRecord &r, bool &exercised) -> QString {
         for (qsizetype s = 0; s < r.log.size(); ++s) {
             if (!r.is(s, "FolderSize", "A:"))
                 continue;
             qsizetype last = -1;
             for (qsizetype i = 0; i < s; ++i) {
                 if (r.isDeletion(i))
                     last = i;
             }
             if (last < 0)
                 continue;
             exercised = true;
             if (r.find(last + 1, s, [&](qsizetype i) { return r.done(i) && r.is(i, "Flush", "A:"); }) < 0)
                 return r.call(s) + " checks a diskette not flushed since " + r.call(last);
         }
         return {};
     }},
    {"the drive is let go before the beep and before any message",
     [](const PassRecord &r, bool &exercised) -> QString {
         for (const auto &[what, at] : r.moments) {
             exercised = true;
             qsizetype release = -1;
             for (qsizetype i = 0; i < at; ++i) {
                 if (r.is(i, "Release", "A:"))
                     release = i;
             }
             if (release < 0)
                 return what + " after call " + QString::number(at - 1) + ", with the drive never let go";
             // Asking what went away from the drive takes nothing of it.
             const qsizetype later = r.find(release + 1, at, [&](qsizetype i) {
                 return PassRecord::onDiskette(r.path(i)) && r.operation(i) != QLatin1String("WhatIsGone");
             });
             if (later >= 0)
                 return what + " after " + r.call(later) + ", with the drive taken again";
         }
         return {};
     }},
    {"the save folder is compared with the diskette before anything on it is read",
     [](const PassRecord &r, bool &exercised) -> QString {
         const qsizetype o =
             r.first([&](qsizetype i) { return r.done(i) && r.operation(i) == QLatin1String("Overlapping"); });
         const qsizetype read = r.first([&](qsizetype i) {
             return PassRecord::onDiskette(r.path(i)) && r.operation(i) != QLatin1String("DriveExists")
                 && r.operation(i) != QLatin1String("FolderExists") && r.operation(i) != QLatin1String("Release");
         });
         exercised = read >= 0;
         if (read >= 0 && (o < 0 || o > read))
             return r.call(read) + " before the comparison";
         return {};
     }},
    {"the window gets a turn before each top-level item is copied and before each is erased",
     [](const PassRecord &r, bool &exercised) -> QString {
         qsizetype previous = -1;
         for (qsizetype i = 0; i < r.log.size(); ++i) {
             if (!r.isCopy(i) && !r.isDeletion(i))
                 continue;
             exercised = true;
             const bool yielded =
                 std::any_of(r.yields.cbegin(), r.yields.cend(), [&](qsizetype y) { return y > previous && y <= i; });
             if (!yielded)
                 return r.call(i) + " with no yield since "
                     + (previous < 0 ? QStringLiteral("the start") : r.call(previous));
             previous = i;
         }
         return {};
     }},
    {"the calls that can take long run off the window's thread",
     [](const PassRecord &r, bool &exercised) -> QString {
         static const QStringList slow{"CopyFolder",   "CopyFile",     "Flush",        "VerifyCopy",
                                       "MakeWritable", "SameDiskette", "DeleteCopied", "WhatIsGone"};
         // The probe's look at the diskette and its two listings, and the final check's size.
         const qsizetype probe = r.first([&](qsizetype i) { return r.is(i, "FolderExists", "A:"); });
         const qsizetype files = r.first([&](qsizetype i) { return r.is(i, "Files", "A:"); });
         const qsizetype folders = r.first([&](qsizetype i) { return r.is(i, "SubFolders", "A:"); });
         for (qsizetype i = 0; i < r.log.size(); ++i) {
             const bool long_ = slow.contains(r.operation(i)) || r.is(i, "FolderSize", "A:") || i == probe || i == files
                 || i == folders;
             exercised = exercised || long_;
             if (long_ && !r.onWorker.value(i))
                 return r.call(i) + " on the window's thread";
         }
         return {};
     }},
};

// The orders of the journal's calls that make it tell the truth through a
// power cut.
const QList<Order> kJournalOrders{
    {"no file is journalled as written before its copy is read back",
     [](const PassRecord &r, bool &exercised) -> QString {
         for (qsizetype a = 0; a < r.log.size(); ++a) {
             for (const QStringList &fields : r.journalLines(a)) {
                 const QString kind = fields.value(2);
                 const QString how = fields.value(7);
                 if ((kind != QStringLiteral("файл") && kind != QStringLiteral("ссылка"))
                     || (how != QStringLiteral("записан") && how != QStringLiteral("уже был")))
                     continue;
                 exercised = true;
                 const QString copy = r.save + QLatin1Char('\\') + pathBelow(fields.value(4)).section('/', 0, 0);
                 if (r.find(0, a, [&](qsizetype i) { return r.done(i) && r.is(i, "VerifyCopy", copy); }) < 0)
                     return r.call(a) + " journals " + fields.value(3) + " as " + how + " before " + copy
                         + " was read back";
             }
         }
         return {};
     }},
    {"the line that the erase begins is on the disk before the diskette is made writable or erased",
     [](const PassRecord &r, bool &exercised) -> QString {
         const qsizetype e = r.eraseBegins();
         if (e < 0)
             return {};
         exercised = true;
         const qsizetype line = r.find(0, e, [&](qsizetype i) {
             const QList<QStringList> lines = r.journalLines(i);
             return std::any_of(lines.cbegin(), lines.cend(), [](const QStringList &fields) {
                 return fields.value(2) == QStringLiteral("стирание");
             });
         });
         if (line < 0)
             return r.call(e) + " with no line in the journal that the erase begins";
         if (r.find(line + 1, e, [&](qsizetype i) { return r.done(i) && r.is(i, "Flush", r.journal); }) < 0)
             return r.call(e) + " before the journal was flushed since " + r.call(line);
         return {};
     }},
    {"all the journal and the manifest were told is on the disk before the diskette is made writable or erased",
     [](const PassRecord &r, bool &exercised) -> QString {
         const qsizetype e = r.eraseBegins();
         for (qsizetype a = 0; a < e; ++a) {
             if (!r.done(a) || r.operation(a) != QLatin1String("AppendToFile"))
                 continue;
             exercised = true;
             if (r.find(a + 1, e, [&](qsizetype i) { return r.done(i) && r.is(i, "Flush", r.path(a)); }) < 0)
                 return r.call(e) + " before " + r.call(a) + " was flushed";
         }
         return {};
     }},
};

// For each order, the scenarios of callOrder that exercised it; and the
// scenarios run so far and in all.
QHash<QString, int> g_exercising;
int g_orderScenariosRun = 0;
int g_orderScenarios = 0;

} // namespace

// One pass over a drive mapped to a temporary folder, from the probe to the
// beep: what the status line, the messages, the run state, the save folder
// and the diskette show afterwards.
class TestDiskettePass : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pass_data();
    void pass();
    void itemsThatCameLaterStay_data();
    void itemsThatCameLaterStay();
    void itemsChangedSinceTheirCheckStay_data();
    void itemsChangedSinceTheirCheckStay();
    void eraseBoxReadOnce_data();
    void eraseBoxReadOnce();
    void callOrder_data();
    void callOrder();
    void slices_data();
    void slices();
    void refusedDiskette_data();
    void refusedDiskette();
    void uncheckedNotErased_data();
    void uncheckedNotErased();
    void changedDuringErase_data();
    void changedDuringErase();
    void wentAway_data();
    void wentAway();
    void boxOfDiskettes_data();
    void boxOfDiskettes();
    void journalTellsTheEnding_data();
    void journalTellsTheEnding();
    void journalOnAFullDisk();
    void brokenOffPassEnded_data();
    void brokenOffPassEnded();
    void stopDuringYield();
    void stoppedBeforeThePass();
};

void TestDiskettePass::pass_data()
{
    QTest::addColumn<QString>("drive");      // "diskette", "missing" drive, "no diskette" in it
    QTest::addColumn<QString>("saveFolder"); // "" as made at startup, "none" (startup could not set it), "gone"
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<QStringList>("saveBefore");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<int>("runs");            // each after a new start, the save folder emptied in between
    QTest::addColumn<QString>("undeletable"); // a path whose deletion fails
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("saveAfter");
    QTest::addColumn<QStringList>("disketteAfter");
    QTest::addColumn<int>("beeps");

    const QStringList none;
    const QStringList mixed{"DOCS/",        "DOCS/SUB/",   "DOCS/SUB/y.bin=twenty-two",
                            "DOCS/x.txt=x", "a.txt=alpha", "b.txt=bravo!"};
    // The last caption the pass gave the status line; a stop leaves it.
    const QString cleared = QStringLiteral("Дискета A: очищена.");
    const QString copying = QStringLiteral("Дискета A: копируется...");
    const QString copied = QStringLiteral("Дискета A: скопирована.");
    const QString erasing = QStringLiteral("Дискета A: стирается...");

    QTest::newRow("missing drive") << "missing"
                                   << "" << QStringList{"a.txt=alpha"} << none << true << 1 << ""
                                   << "Дисковод A: не найден." << none << true << none << QStringList{"a.txt=alpha"}
                                   << 0;
    QTest::newRow("no diskette") << "no diskette"
                                 << "" << QStringList{"a.txt=alpha"} << none << true << 1 << ""
                                 << "Дискета A: отсутствует." << none << true << none << QStringList{"a.txt=alpha"}
                                 << 0;
    QTest::newRow("empty diskette, save folder left alone")
        << "diskette"
        << "" << none << QStringList{"old.txt=kept"} << true << 1 << ""
        << "Дискета A: пуста." << none << true << QStringList{"old.txt=kept"} << none << 0;
    QTest::newRow("only files") << "diskette"
                                << "" << QStringList{"a.txt=alpha", "b.bin=bravo!"} << none << true << 1 << ""
                                << cleared << none << true << QStringList{"a.txt=alpha", "b.bin=bravo!"} << none << 1;
    QTest::newRow("only folders") << "diskette"
                                  << "" << QStringList{"DOCS/x=1", "DOCS/SUB/y=22", "PICS/z=333"} << none << true << 1
                                  << "" << cleared << none << true
                                  << QStringList{"DOCS/",    "DOCS/SUB/", "DOCS/SUB/y=22",
                                                 "DOCS/x=1", "PICS/",     "PICS/z=333"}
                                  << none << 1;
    QTest::newRow("only empty folders") << "diskette"
                                        << "" << QStringList{"E1/", "E2/SUB/"} << none << true << 1 << "" << cleared
                                        << none << true << QStringList{"E1/", "E2/", "E2/SUB/"} << none << 1;
    QTest::newRow("a file of the same name is kept, the copy beside it")
        << "diskette"
        << "" << QStringList{"a.txt=new"} << QStringList{"a.txt=older and longer", "z=kept"} << true << 1 << ""
        << cleared << none << true << QStringList{"a (2).txt=new", "a.txt=older and longer", "z=kept"} << none << 1;
    QTest::newRow("merge into a folder of the same name")
        << "diskette"
        << "" << QStringList{"DOCS/x=new"} << QStringList{"DOCS/x=older and longer"} << true << 1 << "" << cleared
        << none << true << QStringList{"DOCS/", "DOCS/x (2)=new", "DOCS/x=older and longer"} << none << 1;
    // The check looks at what this pass wrote, not at what was there before.
    QTest::newRow("merge into a folder holding extra files")
        << "diskette"
        << "" << QStringList{"DOCS/x=new", "a.txt=alpha"} << QStringList{"DOCS/extra=kept"} << true << 1 << ""
        << cleared << none << true << QStringList{"DOCS/", "DOCS/extra=kept", "DOCS/x=new", "a.txt=alpha"} << none << 1;
    QTest::newRow("erasing off, and a new start copies it again")
        << "diskette"
        << "" << mixed << none << false << 2 << "" << copied << none << false << mixed << mixed << 2;
    QTest::newRow("a file that cannot be deleted")
        << "diskette"
        << "" << mixed << none << true << 1 << "A:\\b.txt" << erasing << QStringList{kNotCleared} << false << mixed
        << QStringList{"b.txt=bravo!"} << 1;
    QTest::newRow("a folder that cannot be deleted")
        << "diskette"
        << "" << mixed << none << true << 1 << "A:\\DOCS" << erasing << QStringList{kNotCleared} << false << mixed
        << QStringList{"DOCS/", "DOCS/SUB/", "DOCS/SUB/y.bin=twenty-two", "DOCS/x.txt=x"} << 1;
    QTest::newRow("an empty file that cannot be deleted")
        << "diskette"
        << "" << QStringList{"a.txt=alpha", "e="} << none << true << 1 << "A:\\e" << cleared << none << true
        << QStringList{"a.txt=alpha", "e="} << QStringList{"e="} << 1;
    QTest::newRow("a pipe is a failed copy") << "diskette"
                                             << "" << QStringList{"a.txt=alpha", "p|"} << none << true << 1 << ""
                                             << copying << QStringList{fileMessage("A:\\p")} << false
                                             << QStringList{"a.txt=alpha"} << QStringList{"a.txt=alpha", "p|"} << 0;
    QTest::newRow("a pipe inside a folder")
        << "diskette"
        << "" << QStringList{"DOCS/p|", "DOCS/x=1"} << none << true << 1 << "" << copying
        << QStringList{folderMessage("A:\\DOCS")} << false << none << QStringList{"DOCS/", "DOCS/p|", "DOCS/x=1"} << 0;
    // The save folder holds the links; the folder they point to is not touched.
    QTest::newRow("links to outside") << "diskette"
                                      << "" << QStringList{"L->$OUT", "DOCS/in->$OUT/secret.txt", "a.txt=alpha"} << none
                                      << true << 1 << "" << cleared << none << true
                                      << QStringList{"DOCS/", "DOCS/in->$OUT/secret.txt", "L->$OUT", "a.txt=alpha"}
                                      << none << 1;
    // With no save folder, the diskette is not touched and polling goes on.
    QTest::newRow("no save folder copies nothing anywhere")
        << "diskette"
        << "none" << QStringList{"Ostrivel-test-DOCS/x=1", "Ostrivel-test-a.txt=alpha"} << none << true << 1 << ""
        << "Нет папки сохранения." << none << true << none
        << QStringList{"Ostrivel-test-DOCS/", "Ostrivel-test-DOCS/x=1", "Ostrivel-test-a.txt=alpha"} << 0;
    QTest::newRow("save folder gone") << "diskette"
                                      << "gone" << QStringList{"a.txt=alpha"} << none << true << 1 << ""
                                      << "Нет папки сохранения." << none << true << none << QStringList{"a.txt=alpha"}
                                      << 0;
}

void TestDiskettePass::pass()
{
    QFETCH(QString, drive);
    QFETCH(QString, saveFolder);
    QFETCH(QStringList, diskette);
    QFETCH(QStringList, saveBefore);
    QFETCH(bool, erase);
    QFETCH(int, runs);
    QFETCH(QString, undeletable);
    QFETCH(QString, status);
    QFETCH(QStringList, messages);
    QFETCH(bool, running);
    QFETCH(QStringList, saveAfter);
    QFETCH(QStringList, disketteAfter);
    QFETCH(int, beeps);

    ViewBench::Options options;
    options.mapA = drive != QLatin1String("missing");
    options.requireMount = drive == QLatin1String("no diskette"); // a plain folder is then an empty drive
    options.saveFolder = saveFolder != QLatin1String("none");
    ViewBench bench(options);
    QVERIFY(bench.valid());
    foldertree::build(bench.outside, {QStringLiteral("secret.txt=not to be touched"), QStringLiteral("deep/more=too")});
    foldertree::build(bench.disk, diskette, bench.outside);
    foldertree::build(bench.save, saveBefore, bench.outside);
    if (saveFolder == QLatin1String("gone"))
        QVERIFY(QDir(bench.save).removeRecursively());
    const QStringList outside = foldertree::listing(bench.outside);
    QVERIFY(saveFolder != QLatin1String("none") || bench.view.saveFolder().isEmpty());
    bench.view.erase = erase;

    QStringList callsAtBeep;
    for (int run = 1; run <= runs; ++run) {
        if (run > 1) {
            QVERIFY(QDir(bench.save).removeRecursively() && QDir().mkpath(bench.save));
            bench.view.running = true; // a new start
        }
        if (!undeletable.isEmpty()) {
            bench.files->failWhen = [undeletable](const QString &operation, const QString &path) {
                return operation.startsWith(QLatin1String("Delete")) && path == undeletable;
            };
        }
        if (run == runs) {
            bench.services.failure = [&](const char *operation) {
                if (qstrcmp(operation, "Beep") == 0)
                    callsAtBeep = bench.files->log;
            };
            bench.files->log.clear();
            bench.view.indicatorOns = 0;
        }
        bench.pass(QStringLiteral("A:"));
    }

    // The pass ends by letting the drive go, before its beep when it has one:
    // after it, the drive is only asked what went away from it, and the
    // journal may take its last line.
    QCOMPARE(bench.files->log.count(QStringLiteral("Release A:")), 1);
    for (const QString &call : bench.files->log.mid(bench.files->log.indexOf(QStringLiteral("Release A:")) + 1)) {
        QVERIFY2(call == QLatin1String("WhatIsGone A:") || !PassRecord::onDiskette(call.section(QLatin1Char(' '), 1)),
                 qPrintable(call));
    }
    QCOMPARE(callsAtBeep.isEmpty(), beeps == 0);
    if (beeps > 0)
        QCOMPARE(callsAtBeep, bench.files->log);

    QCOMPARE(bench.view.status, status);
    QCOMPARE(bench.view.texts(), messages);
    checkStopBoxes(bench.view);
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QCOMPARE(foldertree::listing(bench.save, bench.outside), saveAfter);
    QCOMPARE(foldertree::listing(bench.disk, bench.outside), disketteAfter);
    const QList<QPair<int, int>> tones(beeps, {2000, 500});
    QCOMPARE(bench.services.beeps, tones);
    QCOMPARE(foldertree::listing(bench.outside), outside);
    // Every pass flashes the status line, and one that gets to its end
    // without stopping on a bad copy has the indicator run.
    QCOMPARE(bench.view.background, kGreen);
    QCOMPARE(bench.view.refreshes, runs);
    QCOMPARE(bench.view.indicatorOns, beeps > 0 || messages.isEmpty() ? 1 : 0);
    if (saveFolder == QLatin1String("gone"))
        QVERIFY(!QFileInfo::exists(bench.save));
    for (const QString &item : diskette) {
        // Without a save folder the copies would land at the file system's root.
        const QString top = item.section(QLatin1Char('/'), 0, 0).section(QLatin1Char('='), 0, 0);
        QVERIFY2(saveFolder != QLatin1String("none") || !QFileInfo::exists(QLatin1Char('/') + top), qPrintable(top));
    }
}

void TestDiskettePass::itemsThatCameLaterStay_data()
{
    QTest::addColumn<QStringList>("later"); // written to the diskette while the last item is copied
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("a file") << QStringList{"later.txt=came later"} << "Дискета A: стирается..."
                            << QStringList{kNotCleared};
    QTest::newRow("a folder") << QStringList{"LATER/n=came later"} << "Дискета A: стирается..."
                              << QStringList{kNotCleared};
    QTest::newRow("an empty file") << QStringList{"later="} << "Дискета A: очищена." << QStringList{};
}

// The erase lists the diskette afresh but deletes only what this pass copied
// and checked: an item that came afterwards stays on the diskette.
void TestDiskettePass::itemsThatCameLaterStay()
{
    QFETCH(QStringList, later);
    QFETCH(QString, status);
    QFETCH(QStringList, messages);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    // The yields come one per top-level item: DOCS, then a.txt, then the erase.
    bench.services.onYield = [&] {
        if (bench.services.yields == 2)
            foldertree::build(bench.disk, later);
    };
    bench.pass(QStringLiteral("A:"));

    QCOMPARE(bench.view.status, status);
    QCOMPARE(bench.view.texts(), messages);
    QCOMPARE(bench.runState(), QString::fromLatin1(messages.isEmpty() ? "running" : "stopped"));
    QStringList left = later;
    if (later.first().contains(QLatin1Char('/')))
        left.prepend(later.first().section(QLatin1Char('/'), 0, 0) + QLatin1Char('/'));
    QCOMPARE(foldertree::listing(bench.disk), left);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QCOMPARE(bench.services.beeps.size(), 1);
}

void TestDiskettePass::itemsChangedSinceTheirCheckStay_data()
{
    QTest::addColumn<int>("atYield"); // 2: while a.txt is copied, 3: as the erase begins
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    // Written in place, or a new file with the old one's time put in its place.
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QStringList>("disketteAfter");

    // What was copied of the folder goes; what came since stays.
    QTest::newRow("a file written into a checked folder") << 2 << "DOCS/new.txt" << QByteArray("written later") << false
                                                          << QStringList{"DOCS/", "DOCS/new.txt=written later"};
    QTest::newRow("a checked file that grew")
        << 3 << "a.txt" << QByteArray("alpha and more") << false << QStringList{"a.txt=alpha and more"};
    QTest::newRow("a checked file rewritten, same size")
        << 3 << "a.txt" << QByteArray("ALPHA") << false << QStringList{"a.txt=ALPHA"};
    QTest::newRow("a file of a checked folder replaced, same size and time")
        << 3 << "DOCS/x" << QByteArray("2") << true << QStringList{"DOCS/", "DOCS/x=2"};
}

// What changed on the diskette after its copy was checked is not what the
// save folder holds: it stays on the diskette, and the user is told.
void TestDiskettePass::itemsChangedSinceTheirCheckStay()
{
    QFETCH(int, atYield);
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(bool, replace);
    QFETCH(QStringList, disketteAfter);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    bench.services.onYield = [&] {
        if (bench.services.yields != atYield)
            return;
        const QString target = bench.disk + QLatin1Char('/') + path;
        QFile file(replace ? target + QStringLiteral(".new") : target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        if (replace) {
            // Only which file it is tells them apart: same name, size and time to the nanosecond.
            const QByteArray from = QFile::encodeName(file.fileName());
            const QByteArray to = QFile::encodeName(target);
            struct stat old = {};
            QVERIFY(::stat(to.constData(), &old) == 0);
            const struct timespec times[2] = {old.st_atim, old.st_mtim};
            QVERIFY(::utimensat(AT_FDCWD, from.constData(), times, 0) == 0);
            QVERIFY(::rename(from.constData(), to.constData()) == 0);
        }
    };
    bench.pass(QStringLiteral("A:"));

    QCOMPARE(bench.view.texts(), QStringList{kNotCleared});
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
}

void TestDiskettePass::eraseBoxReadOnce_data()
{
    QTest::addColumn<bool>("before"); // the erase box as the pass begins
    QTest::addColumn<int>("atYield"); // 1: while DOCS is copied, 3: as the erase of DOCS begins
    QTest::addColumn<bool>("after");  // the box from then on
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("disketteAfter");

    const QStringList diskette{"DOCS/", "DOCS/x=1", "a.txt=alpha"};
    QTest::newRow("unticked while copying: kept, polling stops")
        << true << 1 << false << "Дискета A: скопирована." << false << diskette;
    QTest::newRow("ticked while copying: erased") << false << 1 << true << kCleared << true << QStringList{};
    QTest::newRow("unticked during the erase: the erase goes on")
        << true << 3 << false << kCleared << true << QStringList{};
}

// The erase box is read once, when the copies are done: a change while
// copying counts, a change in the middle of the erase does not stop it.
void TestDiskettePass::eraseBoxReadOnce()
{
    QFETCH(bool, before);
    QFETCH(int, atYield);
    QFETCH(bool, after);
    QFETCH(QString, status);
    QFETCH(bool, running);
    QFETCH(QStringList, disketteAfter);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    bench.view.erase = before;
    bench.services.onYield = [&] {
        if (bench.services.yields == atYield)
            bench.view.erase = !bench.view.erase;
    };
    bench.pass(QStringLiteral("A:"));

    QCOMPARE(bench.view.erase, after);
    QCOMPARE(bench.view.status, status);
    QVERIFY(bench.view.messages.isEmpty());
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QCOMPARE(bench.services.beeps.size(), 1);
}

void TestDiskettePass::callOrder_data()
{
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<QStringList>("saveBefore");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QString>("fault");  // the one call that fails, "Operation path" ($SAVE: the save folder)
    QTest::addColumn<bool>("changed");   // the diskette counts as changed for another since the probe
    QTest::addColumn<QString>("later");  // an item put on the diskette as it is made writable
    QTest::addColumn<QString>("status"); // where the pass ended
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("beeps");

    const QStringList several{"DOCS/x=1", "DOCS/SUB/y=22", "PICS/z=333", "a.txt=alpha", "b.txt=bravo", "c=charlie"};
    const QString copying = QStringLiteral("Дискета A: копируется...");
    const QString copied = QStringLiteral("Дискета A: скопирована.");
    const QString erasing = QStringLiteral("Дискета A: стирается...");
    g_orderScenarios = 0;
    const auto row = [](const char *name) -> QTestData & {
        ++g_orderScenarios;
        return QTest::newRow(name);
    };
    row("folders and files, cleared") << several << QStringList{} << true << "" << false << "" << kCleared << 0 << 1;
    row("copies kept beside older ones") << several << QStringList{"a.txt=older", "DOCS/x=older"} << true << "" << false
                                         << "" << kCleared << 0 << 1;
    row("erasing off") << several << QStringList{} << false << "" << false << "" << copied << 0 << 1;
    row("a file that cannot be deleted") << several << QStringList{} << true << "DeleteCopied A:\\b.txt" << false << ""
                                         << erasing << 1 << 1;
    row("a file put on the diskette after the copies")
        << several << QStringList{} << true << "" << false << "late.txt=late" << erasing << 1 << 1;
    row("another diskette in the drive by the erase")
        << several << QStringList{} << true << "" << true << "" << erasing << 1 << 1;
    row("a copy that fails") << QStringList{"DOCS/x=1", "a.txt=alpha", "p|"} << QStringList{} << true << "" << false
                             << "" << copying << 1 << 0;
    row("the copies cannot be flushed") << several << QStringList{} << true << "Flush $SAVE" << false << "" << copying
                                        << 1 << 0;
    row("a copy that does not read back")
        << several << QStringList{} << true << "VerifyCopy $SAVE\\b.txt" << false << "" << copying << 1 << 0;
    row("the journal cannot be flushed") << several << QStringList{} << true << "Flush $JOURNAL" << false << ""
                                         << copying << 1 << 0;
    row("the probe's listing fails") << several << QStringList{} << true << "Files A:" << false << ""
                                     << "" << 1 << 0;
}

// Whatever way a pass goes, its calls keep the orders that keep a diskette
// from being erased uncopied.
void TestDiskettePass::callOrder()
{
    QFETCH(QStringList, diskette);
    QFETCH(QStringList, saveBefore);
    QFETCH(bool, erase);
    QFETCH(QString, fault);
    QFETCH(bool, changed);
    QFETCH(QString, later);
    QFETCH(QString, status);
    QFETCH(int, messages);
    QFETCH(int, beeps);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, diskette);
    foldertree::build(bench.save, saveBefore);
    if (changed)
        bench.drives->changed = QStringList{QStringLiteral("A:")};
    bench.view.erase = erase;
    ++g_orderScenariosRun;

    PassRecord record;
    record.save = bench.view.saveFolder();
    record.journal = bench.program + QStringLiteral("\\Журнал.txt");
    fault.replace(QStringLiteral("$SAVE"), record.save).replace(QStringLiteral("$JOURNAL"), record.journal);
    bench.services.onYield = [&] { record.yields.append(bench.files->log.size()); };
    bench.services.failure = [&](const char *operation) {
        if (qstrcmp(operation, "Beep") == 0)
            record.moments.append({QString::fromLatin1(operation), bench.files->log.size()});
    };
    bench.view.onMessage = [&](const FakeView::Message &) {
        record.moments.append({QStringLiteral("message"), bench.files->log.size()});
    };
    bool faulted = false;
    bench.files->failWhen = [&](const QString &operation, const QString &path) {
        record.onWorker.append(bench.services.onWorker);
        if (operation == QLatin1String("MakeWritable") && !later.isEmpty())
            foldertree::build(bench.disk, {later});
        if (faulted || operation + QLatin1Char(' ') + path != fault)
            return false;
        faulted = true;
        return true;
    };
    bench.pass(QStringLiteral("A:"));

    record.log = bench.files->log;
    record.failed = bench.files->failed;
    record.copies = bench.files->copies;
    record.appended = bench.files->appended;
    QCOMPARE(record.onWorker.size(), record.log.size());
    QStringList broken;
    for (const QList<Order> &orders : {kOrders, kJournalOrders}) {
        for (const auto &[order, check] : orders) {
            bool exercised = false;
            if (const QString why = check(record, exercised); !why.isEmpty())
                broken.append(order + ": " + why);
            if (exercised)
                ++g_exercising[order];
        }
    }
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n') + "\n\n" + record.log.join('\n')));

    // The pass went the way the row says.
    QCOMPARE(faulted, !fault.isEmpty());
    QCOMPARE(bench.view.status, status);
    QCOMPARE(bench.view.messages.size(), messages);
    QCOMPARE(bench.services.beeps.size(), beeps);

    // Once every scenario ran: an order that none of them exercised would
    // hold whatever the pass did.
    if (g_orderScenariosRun == g_orderScenarios) {
        QStringList unexercised;
        for (const QList<Order> &orders : {kOrders, kJournalOrders}) {
            for (const Order &order : orders) {
                const int scenarios = g_exercising.value(order.first);
                qInfo("%d of %d scenarios exercised: %s", scenarios, g_orderScenarios, qPrintable(order.first));
                if (scenarios == 0)
                    unexercised.append(order.first);
            }
        }
        QVERIFY2(unexercised.isEmpty(), qPrintable("no scenario exercised: " + unexercised.join("; ")));
    }
}

void TestDiskettePass::slices_data()
{
    QTest::addColumn<QString>("failing"); // the file whose copy fails, if any
    QTest::addColumn<QStringList>("copied");
    QTest::addColumn<QStringList>("disketteAfter");

    const QStringList all{"a.txt=1", "b.txt=2", "c.txt=3", "d.txt=4"};
    QTest::newRow("all copied in one slice, erased in one") << QString() << all << QStringList();
    // The pass stops at the failed copy: what came after it in its slice is
    // never copied, and nothing is erased.
    QTest::newRow("a failed copy ends its slice") << "b.txt" << QStringList{"a.txt=1"} << all;
}

// Given time, the pass hands the worker its small files a slice at a time,
// not one by one, and yields to the window between slices; every copy is
// still checked on its own before anything is erased.
void TestDiskettePass::slices()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, copied);
    QFETCH(QStringList, disketteAfter);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {"a.txt=1", "b.txt=2", "c.txt=3", "d.txt=4"});
    bench.services.slice = std::chrono::hours(1);
    QList<int> copiedInHandOver; // the number of the hand-over each copy came in
    QStringList copiesTried;
    bench.files->failWhen = [&](const QString &operation, const QString &path) {
        if (operation != QLatin1String("CopyFile"))
            return false;
        copiedInHandOver.append(bench.services.workerRuns);
        copiesTried.append(path.section(QLatin1Char('\\'), -1));
        return !failing.isEmpty() && path.endsWith(failing);
    };
    const int yieldsBefore = bench.services.yields;
    bench.pass(QStringLiteral("A:"));

    QCOMPARE(foldertree::listing(bench.save), copied);
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QVERIFY2(std::all_of(copiedInHandOver.cbegin(), copiedInHandOver.cend(),
                         [&](int handOver) { return handOver == copiedInHandOver.first(); }),
             "the copies came in more than one hand-over");
    if (failing.isEmpty()) {
        QCOMPARE(copiesTried.size(), 4);
        QCOMPARE(bench.view.status, kCleared);
        // One yield before the copies' slice, one before the deletions'.
        QCOMPARE(bench.services.yields - yieldsBefore, 2);
    } else {
        QCOMPARE(copiesTried, (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(bench.view.texts().size(), 1);
        QVERIFY2(bench.view.texts().first().contains(failing), qPrintable(bench.view.texts().first()));
        QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    }
}

void TestDiskettePass::refusedDiskette_data()
{
    QTest::addColumn<bool>("refuses");
    QTest::addColumn<QString>("step"); // the probe's call that fails: "FolderExists" or "Files"
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("report"); // the error report, else the stop box
    QTest::addColumn<QString>("runState");
    const QString damaged = QStringLiteral("Файловая система дискеты A: повреждена: тест.");
    // A diskette refused for what it is: a message about the diskette, not
    // a failing step, and polling stops, since every later poll would find
    // the same.
    QTest::newRow("refused at its look") << true << QStringLiteral("FolderExists") << damaged << false
                                         << QStringLiteral("stopped");
    QTest::newRow("refused at its listing")
        << true << QStringLiteral("Files") << damaged << false << QStringLiteral("stopped");
    // Any other failure of the probe is a failing step: the error report,
    // and polling goes on.
    QTest::newRow("any other failure of the probe")
        << false << QStringLiteral("FolderExists")
        << QStringLiteral("Ошибка vGet_Data №%1, '%2', строка 8").arg(EUCLEAN).arg(damaged) << true
        << QStringLiteral("running");
}

// Nothing of the diskette is copied or erased, the one message names what
// was found, and the journal tells of a refusal.
void TestDiskettePass::refusedDiskette()
{
    QFETCH(bool, refuses);
    QFETCH(QString, step);
    QFETCH(QString, text);
    QFETCH(bool, report);
    QFETCH(QString, runState);
    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("a.txt=alpha")});
    const platform::Failure found(EUCLEAN, QStringLiteral("Файловая система дискеты A: повреждена: тест."));
    bench.files->failure = refuses ? found.refusingDiskette() : found;
    bench.files->failWhen = [&](const QString &operation, const QString &path) {
        return operation == step && path == QLatin1String("A:");
    };
    bench.pass(QStringLiteral("A:"));
    QCOMPARE(bench.view.texts(), QStringList{text});
    QCOMPARE(bench.view.messages.first().report, report);
    QCOMPARE(bench.runState(), runState);
    QCOMPARE(foldertree::listing(bench.disk), QStringList{"a.txt=alpha"});
    QCOMPARE(foldertree::listing(bench.save), QStringList());
    QCOMPARE(bench.services.beeps.size(), 0);
    // A refusal is the journal's line of its own, with the reason the user
    // was told; a probe that may find the diskette at the next poll is not.
    QList<QStringList> lines;
    for (const QStringList &line : journalOf(bench))
        lines.append(line.mid(1));
    const QList<QStringList> refusal{{"A:", "отказ", found.description()}};
    QCOMPARE(lines, refuses ? refusal : QList<QStringList>());
}

void TestDiskettePass::changedDuringErase_data()
{
    QTest::addColumn<QString>("when");        // the status at the yield where the diskette is changed
    QTest::addColumn<QString>("undeletable"); // a file whose deletion fails
    QTest::addColumn<QStringList>("disketteAfter");
    // Found before anything is deleted: even what has the copies' names stays.
    QTest::newRow("before the erase") << QStringLiteral("копируется...") << QString()
                                      << QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"};
    // Found when something is left: the one in the drive now is not to be
    // cleaned by hand, it was never copied.
    QTest::newRow("during the erase, something left")
        << QStringLiteral("стирается...") << QStringLiteral("a.txt") << QStringList{"a.txt=alpha"};
}

// A diskette changed for another after its copy: the message says so and
// that the one in the drive now was not copied, never that it should be
// erased by hand; polling stops, and the beep still marks the end.
void TestDiskettePass::changedDuringErase()
{
    QFETCH(QString, when);
    QFETCH(QString, undeletable);
    QFETCH(QStringList, disketteAfter);
    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    bench.services.onYield = [&] {
        if (bench.view.status.endsWith(when))
            bench.drives->changed = QStringList{QStringLiteral("A:")};
    };
    if (!undeletable.isEmpty()) {
        bench.files->failWhen = [&](const QString &operation, const QString &path) {
            return operation == QLatin1String("DeleteCopied") && path.endsWith(undeletable);
        };
    }
    bench.pass(QStringLiteral("A:"));

    const QString changed = QStringLiteral(
        "Дискету A: заменили во время стирания. Дискета, которая сейчас в дисководе, не скопирована; не стирайте её: "
        "нажмите «ПУСК», и программа скопирует её. Программа остановлена.");
    QCOMPARE(bench.view.texts(), QStringList{changed});
    checkStopBoxes(bench.view);
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(bench.services.beeps.size(), 1);
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QVERIFY(bench.files->log.contains(QStringLiteral("SameDiskette A:")));
}

void TestDiskettePass::wentAway_data()
{
    QTest::addColumn<QString>("failing"); // "operation path" that fails as the diskette or drive goes
    QTest::addColumn<bool>("changed");    // the drive says its diskette was changed (a kernel drive, emptied)
    QTest::addColumn<int>("gone");        // what the drive, looked at once let go, has lost
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("ending"); // of the journal's last line
    QTest::addColumn<QStringList>("saveAfter");
    QTest::addColumn<int>("beeps");

    const QStringList all{"DOCS/", "DOCS/x=1", "a.txt=alpha", "b.txt=bravo", "c.txt=charlie"};
    const QString copyFailed = QStringLiteral("не скопирована");
    const QString notCleared = QStringLiteral("не очищена");
    const int diskette_ = int(platform::Gone::Diskette);
    const int drive = int(platform::Gone::Drive);
    QTest::newRow("taken out during a file's copy")
        << "CopyFile A:\\c.txt" << false << diskette_
        << takenOutDuringCopy(QStringLiteral("A:\\c.txt"), QStringLiteral("1 папка и 2 файла")) << copyFailed
        << QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha", "b.txt=bravo"} << 0;
    QTest::newRow("drive disconnected during the first copy")
        << "CopyFolder A:\\DOCS" << false << drive << driveGoneDuringCopy(QStringLiteral("A:\\DOCS"), QString())
        << copyFailed << QStringList() << 0;
    // The same failure with the diskette and the drive still there is the diskette's.
    QTest::newRow("a faulty file") << "CopyFile A:\\b.txt" << false << int(platform::Gone::Nothing)
                                   << fileMessage(QStringLiteral("A:\\b.txt")) << copyFailed
                                   << QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"} << 0;
    // A kernel drive that says its diskette changed, found empty: taken out, not changed for another.
    QTest::newRow("taken out during the erase")
        << "DeleteCopied A:\\b.txt" << true << diskette_ << takenOutDuringErase(QStringLiteral("1 папка и 3 файла"))
        << notCleared << all << 1;
    QTest::newRow("drive disconnected during the erase")
        << "DeleteCopied A:\\b.txt" << false << drive << driveGoneDuringErase(QStringLiteral("1 папка и 3 файла"))
        << notCleared << all << 1;
}

// A copy or an erase that failed because the diskette was taken out or its
// drive disconnected says so, with what is saved and what is left, and
// stops as any failed copy or erase does; the journal's last line has the
// same words. The drive is asked only once it is let go.
void TestDiskettePass::wentAway()
{
    QFETCH(QString, failing);
    QFETCH(bool, changed);
    QFETCH(int, gone);
    QFETCH(QString, message);
    QFETCH(QString, ending);
    QFETCH(QStringList, saveAfter);
    QFETCH(int, beeps);
    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {"DOCS/x=1", "a.txt=alpha", "b.txt=bravo", "c.txt=charlie"});
    bench.files->failWhen = [&](const QString &operation, const QString &path) {
        if (operation + QLatin1Char(' ') + path != failing)
            return false;
        // It goes now, and the drive tells so from here on.
        bench.drives->gone.insert(QStringLiteral("A:"), platform::Gone(gone));
        if (changed)
            bench.drives->changed = QStringList{QStringLiteral("A:")};
        return true;
    };
    bench.pass(QStringLiteral("A:"));

    QCOMPARE(bench.view.texts(), QStringList{message});
    checkStopBoxes(bench.view);
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(bench.services.beeps.size(), beeps);
    QCOMPARE(foldertree::listing(bench.save), saveAfter);
    if (beeps == 0)
        QCOMPARE(foldertree::listing(bench.disk),
                 (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha", "b.txt=bravo", "c.txt=charlie"}));
    const QList<QStringList> journal = journalOf(bench);
    QVERIFY(!journal.isEmpty());
    QCOMPARE(journal.last().mid(2), (QStringList{"конец", ending, message}));
    const qsizetype asked = bench.files->log.indexOf(QStringLiteral("WhatIsGone A:"));
    QVERIFY(asked > bench.files->log.indexOf(QStringLiteral("Release A:")));
}

void TestDiskettePass::uncheckedNotErased_data()
{
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<QStringList>("saved");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("outcome"); // of the journal's last line
    QTest::addColumn<int>("beeps");

    const QStringList two{"DOCS/", "DOCS/x=1", "a.txt=alpha"};
    const QString notErased =
        QStringLiteral("Дискета A: скопирована, но не стёрта: дисковод не прочитан.\nПрограмма остановлена.");
    const QString unchecked = QStringLiteral("скопирована без проверки дискеты, не стерта");
    QTest::newRow("erasing on") << true << two << two << notErased << unchecked << 1;
    QTest::newRow("erasing off") << false << two << two << notErased << unchecked << 1;
    QTest::newRow("a copy that fails") << true << QStringList{"DOCS/x=1", "p|"} << QStringList{"DOCS/", "DOCS/x=1"}
                                       << fileMessage("A:\\p")
            + QStringLiteral(" Дискета не проверена: дисковод не прочитан.")
                                       << QStringLiteral("не скопирована") << 0;
}

// A diskette whose file system the drive map could not check before it was
// mounted: it is copied with every check of the copies (their sizes, the
// flush, the read-back, the manifest) and left as it is, erasing on or
// off. One message says it was not erased and why, the journal ends with
// it, polling stops so that it is not copied again, and the beep sounds. A
// copy that fails says why the diskette was not checked, too.
void TestDiskettePass::uncheckedNotErased()
{
    QFETCH(bool, erase);
    QFETCH(QStringList, diskette);
    QFETCH(QStringList, saved);
    QFETCH(QString, message);
    QFETCH(QString, outcome);
    QFETCH(int, beeps);
    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, diskette);
    const QStringList before = foldertree::listing(bench.disk);
    bench.drives->uncheckedWhy.insert(QStringLiteral("A:"), QStringLiteral("дисковод не прочитан."));
    bench.view.erase = erase;
    bench.pass(QStringLiteral("A:"));

    QCOMPARE(bench.view.texts(), QStringList{message});
    checkStopBoxes(bench.view);
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    // Told copied, never erasing.
    QCOMPARE(bench.view.status,
             beeps > 0 ? QStringLiteral("Дискета A: скопирована.") : QStringLiteral("Дискета A: копируется..."));
    QCOMPARE(bench.services.beeps.size(), beeps);
    QCOMPARE(foldertree::listing(bench.disk), before);
    QCOMPARE(foldertree::listing(bench.save), saved);
    for (const QString &call : std::as_const(bench.files->log))
        QVERIFY2(!call.startsWith(QLatin1String("MakeWritable")) && !call.startsWith(QLatin1String("Delete")),
                 qPrintable(call));
    const QList<QStringList> journal = journalOf(bench);
    QVERIFY(!journal.isEmpty());
    // The journal writes a line's end in a field as "%0A".
    QCOMPARE(journal.last().mid(2), (QStringList{"конец", outcome, QString(message).replace('\n', "%0A")}));
    if (beeps == 0)
        return;
    // Every copy was flushed and read back, and is in the manifest.
    const QString save = bench.view.saveFolder();
    for (const QString &call : {QStringLiteral("Flush ") + save, QStringLiteral("VerifyCopy ") + save + "\\DOCS",
                                QStringLiteral("VerifyCopy ") + save + "\\a.txt"})
        QVERIFY2(bench.files->log.contains(call), qPrintable(call + "\n\n" + bench.files->log.join('\n')));
    QCOMPARE(journal.size(), 4);
    QCOMPARE(journal[1].value(2), QStringLiteral("файл"));
    QCOMPARE(journal[2].value(2), QStringLiteral("файл"));
    QFile manifest(bench.program + QStringLiteral("/Сохраненное.sha256"));
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    QCOMPARE(manifest.readAll().count('\n'), 2);
}

void TestDiskettePass::boxOfDiskettes_data()
{
    QTest::addColumn<QList<QStringList>>("diskettes"); // fed one after the other into A:
    QTest::addColumn<QStringList>("saveAfter");
    QTest::addColumn<int>("found"); // files found in the save folder already the same, not written again

    using Box = QList<QStringList>;
    QTest::newRow("same file, same bytes: one copy")
        << Box{{"README.TXT=hello"}, {"README.TXT=hello"}} << QStringList{"README.TXT=hello"} << 1;
    QTest::newRow("same name, other bytes: both kept") << Box{{"README.TXT=first"}, {"README.TXT=second"}}
                                                       << QStringList{"README (2).TXT=second", "README.TXT=first"} << 0;
    QTest::newRow("a third diskette with the name")
        << Box{{"README.TXT=first"}, {"README.TXT=second"}, {"README.TXT=third"}}
        << QStringList{"README (2).TXT=second", "README (3).TXT=third", "README.TXT=first"} << 0;
    QTest::newRow("same folder, other files: merged")
        << Box{{"DOCS/a=1", "DOCS/S/b=22"}, {"DOCS/c=333", "DOCS/S/d=4444"}}
        << QStringList{"DOCS/", "DOCS/S/", "DOCS/S/b=22", "DOCS/S/d=4444", "DOCS/a=1", "DOCS/c=333"} << 0;
    QTest::newRow("same folder, one file colliding")
        << Box{{"DOCS/a=1", "DOCS/same=x"}, {"DOCS/a=one", "DOCS/same=x", "DOCS/new=n"}}
        << QStringList{"DOCS/", "DOCS/a (2)=one", "DOCS/a=1", "DOCS/new=n", "DOCS/same=x"} << 1;
    QTest::newRow("the same folder again") << Box{{"DOCS/a=1", "DOCS/S/b=22"}, {"DOCS/a=1", "DOCS/S/b=22"}}
                                           << QStringList{"DOCS/", "DOCS/S/", "DOCS/S/b=22", "DOCS/a=1"} << 2;
    QTest::newRow("a file where a folder stands")
        << Box{{"DOC/x=1"}, {"DOC=a file"}} << QStringList{"DOC (2)=a file", "DOC/", "DOC/x=1"} << 0;
    QTest::newRow("a folder where a file stands")
        << Box{{"DOC=a file"}, {"DOC/x=1"}} << QStringList{"DOC (2)/", "DOC (2)/x=1", "DOC=a file"} << 0;
    QTest::newRow("names the journal must escape") << Box{{"100%.txt=a", "tab\there=b"}, {"100%.txt=c"}}
                                                   << QStringList{"100% (2).txt=c", "100%.txt=a", "tab\there=b"} << 0;
}

// A box of diskettes with the same names, one after the other: each is
// emptied, nothing in the save folder is overwritten, no healthy diskette is
// reported faulty, and the journal tells where every file of each went.
void TestDiskettePass::boxOfDiskettes()
{
    QFETCH(QList<QStringList>, diskettes);
    QFETCH(QStringList, saveAfter);
    QFETCH(int, found);

    ViewBench bench;
    QVERIFY(bench.valid());
    QList<QMap<QString, QString>> fed;
    for (const QStringList &diskette : diskettes) {
        foldertree::build(bench.disk, diskette);
        fed.append(foldertree::filesByPath(foldertree::listing(bench.disk)));
        bench.pass(QStringLiteral("A:"));
        QCOMPARE(bench.view.status, kCleared);
        QCOMPARE(bench.view.texts(), QStringList());
        QCOMPARE(bench.runState(), QStringLiteral("running"));
        QCOMPARE(foldertree::listing(bench.disk), QStringList());
    }
    QCOMPARE(foldertree::listing(bench.save), saveAfter);
    QCOMPARE(bench.services.beeps.size(), diskettes.size());

    // Per diskette: its start, a line for each of its files, its erase, its end.
    const QList<QStringList> journal = journalOf(bench);
    int line = 0;
    int foundLines = 0;
    for (const QMap<QString, QString> &files : fed) {
        QVERIFY(line < journal.size());
        QCOMPARE(journal[line].mid(1), (QStringList{"A:", "начало"}));
        QVERIFY2(QDateTime::fromString(journal[line][0], Qt::ISODate).isValid(), qPrintable(journal[line][0]));
        ++line;
        QMap<QString, QString> listed;
        for (; line < journal.size() && journal[line].value(2) == QStringLiteral("файл"); ++line) {
            const QStringList &fields = journal[line];
            QCOMPARE(fields.size(), 8);
            QVERIFY2(fields[3].startsWith(QLatin1String("A:/")), qPrintable(fields[3]));
            QVERIFY2(fields[4].startsWith(QStringLiteral("Сохраненное/")), qPrintable(fields[4]));
            const QString from = pathBelow(fields[3]);
            const QString to = pathBelow(fields[4]);
            // The copy is where the line says, with the bytes the diskette had.
            QFile copy(bench.save + QLatin1Char('/') + to);
            QVERIFY2(copy.open(QIODevice::ReadOnly), qPrintable(to));
            const QByteArray bytes = copy.readAll();
            QCOMPARE(QString::fromUtf8(bytes), files.value(from, QStringLiteral("not on the diskette")));
            QCOMPARE(fields[5], QString::number(bytes.size()));
            const QString algorithm = fields[6].section(QLatin1Char(':'), 0, 0);
            QCOMPARE(fields[6].section(QLatin1Char(':'), 1).toUtf8(), digestNamed(algorithm, bytes));
            QVERIFY2(fields[7] == QStringLiteral("записан") || fields[7] == QStringLiteral("уже был"),
                     qPrintable(fields[7]));
            foundLines += fields[7] == QStringLiteral("уже был");
            listed.insert(from, QString::fromUtf8(bytes));
        }
        QCOMPARE(listed, files);
        QVERIFY(line < journal.size());
        QCOMPARE(journal[line].mid(1), (QStringList{"A:", "стирание"}));
        ++line;
        QVERIFY(line < journal.size());
        QCOMPARE(journal[line].mid(1), (QStringList{"A:", "конец", "очищена"}));
        ++line;
    }
    QCOMPARE(line, journal.size());
    QCOMPARE(foundLines, found);

    // The manifest beside the journal checks every file of the save folder
    // as sha256sum reads it, from the folder that holds the save folder.
    QProcess check;
    check.setWorkingDirectory(bench.program);
    check.start(QStringLiteral("sha256sum"), {"--check", "--strict", "Сохраненное.sha256"});
    QVERIFY(check.waitForFinished(60000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, said.constData());
    QSet<QString> checked;
    for (const QByteArray &line : said.split('\n')) {
        if (line.endsWith(": OK"))
            checked.insert(QString::fromUtf8(line.chopped(4)));
    }
    QSet<QString> saved;
    for (const QString &entry : foldertree::listing(bench.save)) {
        if (!entry.endsWith(QLatin1Char('/')))
            saved.insert(QStringLiteral("Сохраненное/") + entry.section(QLatin1Char('='), 0, 0));
    }
    QCOMPARE(checked, saved);
}

void TestDiskettePass::journalTellsTheEnding_data()
{
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QString>("failing");   // "operation path" of a call that fails, $SAVE, $JOURNAL
    QTest::addColumn<QStringList>("kinds"); // of the lines between the first and the last, "файл" as its last field
    QTest::addColumn<QStringList>("end");   // the last line's fields after the time and the drive

    const QStringList two{"DOCS/x=1", "a.txt=alpha"};
    const QStringList written{"файл записан", "файл записан"};
    const QStringList unchecked{"файл не проверен", "файл не проверен"};
    const QString report =
        QStringLiteral("Ошибка vGet_Data №5, 'Папка сохранения $SAVE: Ошибка ввода-вывода', строка ");
    QTest::newRow("erased and checked empty")
        << two << true << "" << written + QStringList{"стирание"} << QStringList{"конец", "очищена"};
    QTest::newRow("erasing off") << two << false << "" << written
                                 << QStringList{"конец", "скопирована, стирание выключено"};
    QTest::newRow("not cleared") << two << true << "DeleteCopied A:\\a.txt" << written + QStringList{"стирание"}
                                 << QStringList{"конец", "не очищена", kNotCleared};
    // Copies not read back when the pass stopped are journalled as such.
    QTest::newRow("a copy that failed") << QStringList{"DOCS/x=1", "p|"} << true << ""
                                        << QStringList{"файл не проверен"}
                                        << QStringList{"конец", "не скопирована", fileMessage("A:\\p")};
    QTest::newRow("the save disk failed")
        << two << true << "Flush $SAVE" << unchecked << QStringList{"конец", "не скопирована", report + "65"};
    QTest::newRow("a copy that does not read back") << two << true << "VerifyCopy $SAVE\\a.txt" << unchecked
                                                    << QStringList{"конец", "не скопирована", report + "66"};
    // Its files were read back; the erase does not begin.
    QTest::newRow("the journal cannot be flushed")
        << two << true << "Flush $JOURNAL" << written
        << QStringList{"конец", "не скопирована",
                       QString(report).replace("Ошибка ввода-вывода", "журнал $JOURNAL: Ошибка ввода-вывода") + "68"};
}

// The journal's last line for a diskette says how it ended, with the
// message the window showed: the window shows it too. A file is written
// only once its copy was read back, and the erase's line comes before the
// erase.
void TestDiskettePass::journalTellsTheEnding()
{
    QFETCH(QStringList, diskette);
    QFETCH(bool, erase);
    QFETCH(QString, failing);
    QFETCH(QStringList, kinds);
    QFETCH(QStringList, end);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, diskette);
    const QStringList before = foldertree::listing(bench.disk);
    failing.replace(QLatin1String("$SAVE"), bench.view.saveFolder())
        .replace(QLatin1String("$JOURNAL"), bench.program + QStringLiteral("\\Журнал.txt"));
    // The report writes host paths with "/".
    for (QString &field : end) {
        field.replace(QLatin1String("$SAVE"), bench.program + QStringLiteral("/Сохраненное"))
            .replace(QLatin1String("$JOURNAL"), bench.program + QStringLiteral("/Журнал.txt"));
    }
    bench.files->failWhen = [failing](const QString &operation, const QString &path) {
        return operation + QLatin1Char(' ') + path == failing;
    };
    bench.view.erase = erase;
    bench.pass(QStringLiteral("A:"));

    const QList<QStringList> journal = journalOf(bench);
    QVERIFY(journal.size() >= 2);
    QCOMPARE(journal.first().mid(1), (QStringList{"A:", "начало"}));
    QStringList between;
    for (const QStringList &line : journal.mid(1, journal.size() - 2))
        between.append(line.value(2) == QStringLiteral("файл") ? "файл " + line.value(7) : line.mid(2).join('|'));
    QCOMPARE(between, kinds);
    QCOMPARE(journal.last().mid(2), end);
    QCOMPARE(bench.view.texts(), end.mid(2));
    // Where it did not end erased, the diskette is as it was.
    if (end.value(1) != QStringLiteral("очищена") && end.value(1) != QStringLiteral("не очищена"))
        QCOMPARE(foldertree::listing(bench.disk), before);
}

// A journal that cannot be written is the save disk's failure: the pass
// stops before anything is erased. Here the save folder is a link to
// another disk, and the journal, beside it, lies on a disk that fills up.
void TestDiskettePass::journalOnAFullDisk()
{
    QString why;
    if (!SmallDisk::available(&why))
        QSKIP(qPrintable(why));
    SmallDisk disk;
    QVERIFY2(disk.mount(16 * 4096), qPrintable(disk.error()));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    QVERIFY(QFile::link(elsewhere.path(), disk.path() + QStringLiteral("/Сохраненное")));
    ViewBench::Options options;
    options.programAt = disk.path();
    ViewBench bench(options);
    QVERIFY(bench.valid());
    QStringList diskette;
    for (int i = 0; i < 60; ++i)
        diskette.append(QStringLiteral("DOCS/a file with a long name to fill the journal %1=%1").arg(i));
    diskette.append(QStringLiteral("z.txt=last"));
    foldertree::build(bench.disk, diskette);
    const QStringList before = foldertree::listing(bench.disk);
    // Room for the journal's first page only: its start fits, the lines of the copies do not.
    QVERIFY2(disk.leaveRoom(1), qPrintable(disk.error()));
    bench.pass(QStringLiteral("A:"));

    const QString journal = disk.path() + QStringLiteral("/Журнал.txt");
    QCOMPARE(bench.view.texts(),
             QStringList{QStringLiteral("Ошибка vGet_Data №%1, 'Папка сохранения %2: журнал %3: На диске не осталось "
                                        "места', строка 68")
                             .arg(ENOSPC)
                             .arg(disk.path() + QStringLiteral("/Сохраненное"), journal)});
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(foldertree::listing(bench.disk), before);
    QVERIFY(bench.services.beeps.isEmpty());
    // The lines of the copies are written once the copies are read back,
    // and they failed there: the journal was not flushed, and nothing was
    // erased.
    QVERIFY(bench.files->log.contains(QStringLiteral("VerifyCopy ") + bench.view.saveFolder() + "\\z.txt"));
    QVERIFY(!bench.files->log.contains(QStringLiteral("MakeWritable A:")));
    QVERIFY(!bench.files->log.contains(QStringLiteral("Flush ") + bench.program + QStringLiteral("\\Журнал.txt")));
    // The journal holds whole lines only, and its start.
    const QList<QStringList> lines = journalOf(bench);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first().mid(1), (QStringList{"A:", "начало"}));
    for (const QStringList &line : lines)
        QVERIFY2(line.size() >= 3, qPrintable(line.join('|')));
}

void TestDiskettePass::brokenOffPassEnded_data()
{
    QTest::addColumn<QByteArray>("before"); // the journal as a power cut left it
    QTest::addColumn<bool>("inserted");     // else the drive is empty
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<bool>("refused");      // the probe refuses the diskette
    QTest::addColumn<QStringList>("lines"); // written by the next two polls: fields after the time, "|" between

    const auto line = [](const char *drive, const QByteArray &fields) {
        return QByteArray("2026-12-22T10:41:07+03:00\t") + drive + '\t' + fields + '\n';
    };
    const QByteArray start = line("A:", "начало");
    const QByteArray file = line("A:", "файл\tA:/a.txt\tСохраненное/a.txt\t5\tSHA256:00\tзаписан");
    const QByteArray erasing = line("A:", "стирание");
    const QByteArray nul(50, '\0');
    const QString erasingEnd = QStringLiteral("A:|конец|прервана во время стирания|");
    const QString refusal = QStringLiteral("Файловая система дискеты A: повреждена: тест.");

    QTest::newRow("cut during the erase, the diskette found empty") << start + file + erasing
            + nul << true << QStringList{} << false << QStringList{erasingEnd + "Дискета A: пуста."};
    QTest::newRow("cut during the erase, a file left on it")
        << start + file + erasing + nul << true << QStringList{"b.txt=bravo"} << false
        << QStringList{erasingEnd + "На дискете A: папок: 0, файлов: 1.", "A:|начало", "файл A:/b.txt записан",
                       "A:|стирание", "A:|конец|очищена"};
    QTest::newRow("cut during the copy, the drive found empty")
        << start + nul.left(7) << false << QStringList{} << false
        << QStringList{"A:|конец|прервана до стирания|Дискета A: отсутствует."};
    QTest::newRow("cut during the erase, the diskette refused")
        << start + file + erasing << true << QStringList{"a.txt=alpha"} << true
        << QStringList{erasingEnd + refusal, "A:|отказ|" + refusal};
    // Nothing for a drive whose last pass ended, nor for another drive's.
    QTest::newRow("another drive's pass cut") << QByteArray(start + file + erasing).replace("\tA:\t", "\tB:\t") << true
                                              << QStringList{} << false << QStringList{};
    QTest::newRow("every pass ended") << start + file + erasing + line("A:", "конец\tочищена") << true << QStringList{}
                                      << false << QStringList{};
}

// A pass that a power cut broke off is ended in the journal by the next pass
// over its drive, whatever that finds there, once; a torn last line is ended
// at startup, so that the next line starts on its own.
void TestDiskettePass::brokenOffPassEnded()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, inserted);
    QFETCH(QStringList, diskette);
    QFETCH(bool, refused);
    QFETCH(QStringList, lines);

    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString program = base.filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkpath(program));
    QFile journal(program + QStringLiteral("/Журнал.txt"));
    QVERIFY(journal.open(QIODevice::WriteOnly));
    journal.write(before);
    journal.close();
    ViewBench::Options options;
    options.programAt = program;
    options.requireMount = !inserted;
    ViewBench bench(options);
    QVERIFY(bench.valid());
    // What startup reads of the journal's tail, and the torn line it ends.
    bench.view.brokenOff = journal::closeTail(*bench.files, bench.view.saveFolder());
    foldertree::build(bench.disk, diskette);
    if (refused) {
        bench.files->failure =
            platform::Failure(EUCLEAN, QStringLiteral("Файловая система дискеты A: повреждена: тест."))
                .refusingDiskette();
        bench.files->failWhen = [](const QString &operation, const QString &path) {
            return operation == QLatin1String("FolderExists") && path == QLatin1String("A:");
        };
    }
    bench.pass(QStringLiteral("A:"));
    bench.pass(QStringLiteral("A:"));

    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QByteArray after = journal.readAll();
    QVERIFY(after.startsWith(before));
    QByteArray added = after.mid(before.size());
    if (!before.isEmpty() && !before.endsWith('\n')) {
        QVERIFY2(added.startsWith('\n'), added.constData());
        added.remove(0, 1);
    }
    QStringList written;
    for (const QByteArray &text : added.split('\n')) {
        const QStringList fields = QString::fromUtf8(text).split(QLatin1Char('\t'));
        if (text.isEmpty())
            continue;
        QVERIFY2(QDateTime::fromString(fields[0], Qt::ISODate).isValid(), text.constData());
        written.append(fields.value(2) == QStringLiteral("файл") ? "файл " + fields.value(3) + " " + fields.value(7)
                                                                 : fields.mid(1).join('|'));
    }
    QVERIFY2(added.isEmpty() || added.endsWith('\n'), added.constData());
    QCOMPARE(written, lines);
}

// A stop clicked while the pass yields does not end the pass: the drive is
// finished, and only the next drive's pass ends before it begins.
void TestDiskettePass::stopDuringYield()
{
    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    foldertree::build(bench.diskB, {QStringLiteral("b.txt=bravo")});
    bench.services.onYield = [&] {
        if (bench.services.yields == 1)
            bench.view.running = false; // the stop clicked
    };

    bench.pass(QStringLiteral("A:"));
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(bench.view.status, QStringLiteral("Дискета A: очищена."));
    QCOMPARE(foldertree::listing(bench.disk), QStringList());
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QCOMPARE(bench.services.beeps.size(), 1);

    // The indicator's tick would have turned the line back by now.
    const QColor face(Qt::lightGray);
    bench.view.background = face;
    const int refreshes = bench.view.refreshes;
    const int calls = bench.files->calls;
    bench.pass(QStringLiteral("B:"));
    QCOMPARE(bench.files->calls, calls);
    QCOMPARE(bench.view.refreshes, refreshes);
    QCOMPARE(bench.view.status, QStringLiteral("Дискета A: очищена."));
    QCOMPARE(bench.view.background, face);
    QCOMPARE(foldertree::listing(bench.diskB), QStringList{"b.txt=bravo"});
    QCOMPARE(bench.services.beeps.size(), 1);
    QVERIFY(bench.view.messages.isEmpty());
}

// With polling off, a pass changes nothing at all.
void TestDiskettePass::stoppedBeforeThePass()
{
    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("a.txt=alpha")});
    bench.view.running = false;
    bench.view.status = QStringLiteral("Дискета A: пуста.");
    const QColor before(Qt::lightGray);
    bench.view.background = before;
    bench.pass(QStringLiteral("A:"));
    QCOMPARE(bench.view.status, QStringLiteral("Дискета A: пуста."));
    QCOMPARE(bench.view.background, before);
    QCOMPARE(bench.files->calls, 0);
    QCOMPARE(bench.view.refreshes, 0);
    QCOMPARE(bench.view.indicatorOns, 0);
    QVERIFY(bench.view.messages.isEmpty());
    QVERIFY(bench.services.beeps.isEmpty());
    QCOMPARE(foldertree::listing(bench.disk), QStringList{"a.txt=alpha"});
}

QTEST_MAIN(TestDiskettePass)
#include "tst_diskette_pass.moc"
