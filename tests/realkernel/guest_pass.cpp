// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Timer.h"
#include "platform/linux/DriveFinder.h"
#include "platform/linux/EndSignals.h"
#include "platform/linux/FloppyDevice.h"
#include "platform/linux/LinuxDriveMap.h"
#include "platform/linux/MountTable.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

// The real window's pass over the real floppy drives of a guest booted by
// tst_real_kernel, found and mounted by the real drive map. It runs only
// inside such a guest: the host says in the environment which drives to
// tick (RK_DRIVES), where the program lives (RK_PROGRAM), and where the
// folder shared with it is (RK_OUT). Signals to the host and its answers
// are files in that folder: the host ejects and changes diskettes through
// QEMU's monitor when asked. What the diskettes and the save folder hold
// afterwards is checked by the host, byte for byte.
class GuestPass : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void emptiesDiskettes();
    void writeProtected();
    void nothingToRead();
    void leavesDiskettesUntouched();
    void changedAndEjected();
    void ioErrorInFile();
    void notAuthorised();
    void insertedLater();
    void unpluggedBetweenPolls();
    void saveDiskLies();
    void sameNames();
    void emptiedOnce();
    void desktopMountThenChange();
    void desktopMountHeldOpen();
    void passAfterCut();
    void damaged();
    void notErased();
    void rescued();
    void swappedDuringErase();
    void endedBySignal();
    void opensDevices();
    void idleReadsNothing();

private:
    struct Run;
    void emptyThenChange();
    std::unique_ptr<Run> m_run;
};

namespace {

const QString kWaiting = QStringLiteral("Ожидание запуска.");
constexpr int kPassTimeout = 240000;

QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

QString outPath(const QString &name)
{
    return env("RK_OUT") + QLatin1Char('/') + name;
}

// The mounts of the guest's diskettes now: the kernel floppy drives' (block
// major 2) and the USB ones' (SCSI disks, major 8).
std::vector<platform::MountEntry> disketteMountEntries()
{
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<platform::MountEntry> found;
    for (platform::MountEntry &entry : platform::parseMountInfo(text.str())) {
        if (entry.major == 2 || entry.major == 8)
            found.push_back(std::move(entry));
    }
    return found;
}

// The same, one text each: "fd0 ro /run/ostrivel/A.x1y2z3", "sda rw /media/kiosk/0B96-790D".
QStringList floppyMounts()
{
    QStringList mounts;
    for (const platform::MountEntry &entry : disketteMountEntries()) {
        const QString device = entry.major == 2 ? QStringLiteral("fd%1").arg(entry.minor == 0 ? 0 : 1)
                                                : QStringLiteral("sd") + QChar(u'a' + entry.minor / 16);
        mounts << device + QLatin1Char(' ') + (entry.readOnly() ? QStringLiteral("ro") : QStringLiteral("rw"))
                + QLatin1Char(' ') + QFile::decodeName(entry.mountPoint.c_str());
    }
    return mounts;
}

// Tells the host something and, when an answer is wanted, waits for it.
void tell(const QString &what)
{
    QFile file(outPath(QStringLiteral("signal-") + what));
    if (file.open(QIODevice::WriteOnly))
        file.write("1");
}

bool answered(const QString &what, int milliseconds = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        if (QFile::exists(outPath(QStringLiteral("reply-") + what)))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// A file manager's mount of the drive, as the host had the desktop make it
// (RK_DESKTOP_MOUNT with RK_DESKTOP_OPTIONS): there, read-write, with the
// code page asked for (udisks2's own choice, 437, when none was). Its folder.
fs::path desktopMount()
{
    const std::vector<platform::MountEntry> mounts = disketteMountEntries();
    if (mounts.size() != 1) {
        QTest::qFail(qPrintable(floppyMounts().join(QStringLiteral(", "))), __FILE__, __LINE__);
        return {};
    }
    const QString codepage = env("RK_DESKTOP_OPTIONS").contains(QStringLiteral("codepage=866"))
        ? QStringLiteral("codepage=866")
        : QStringLiteral("codepage=437");
    const QString options = QString::fromStdString(mounts.front().superOptions);
    if (!options.split(QLatin1Char(',')).contains(codepage) || mounts.front().readOnly())
        QTest::qFail(qPrintable(options), __FILE__, __LINE__);
    return mounts.front().mountPoint;
}

// The copy reads the diskette through a mount of the program's own,
// read-only: at every yield of the copy one mount, read-only (the desktop's
// was read-write), and read-write only for the erase.
void checkOwnMount(const QStringList &events)
{
    for (const QString &event : events) {
        if (!event.startsWith(QStringLiteral("yield")))
            continue;
        const QString mounts = event.section(QStringLiteral(" | "), 2);
        const QString mode =
            event.contains(QStringLiteral("копируется...")) ? QStringLiteral("ro") : QStringLiteral("rw");
        QVERIFY2(!mounts.contains(QLatin1Char(',')) && mounts.section(QLatin1Char(' '), 1, 1) == mode,
                 qPrintable(event));
    }
}

// The kernel's name of the guest's drive the host names: "fd0", or "usbN"
// for the USB drive on port N, whatever name the kernel gave it.
std::string blockDevice(const QString &named)
{
    if (!named.startsWith(QLatin1String("usb")))
        return named.toStdString();
    const std::regex port("/usb[0-9]+/[0-9]+-" + named.mid(3).toStdString() + "/");
    std::error_code error;
    for (const fs::directory_entry &block : fs::directory_iterator("/sys/block", error)) {
        const std::string name = block.path().filename().string();
        if (name.rfind("sd", 0) == 0 && std::regex_search(fs::canonical(block.path(), error).string(), port))
            return name;
    }
    return {};
}

// What the block layer has read and written of the device so far, in
// sectors (fields 3 and 7 of /sys/block/NAME/stat), whoever asked for it.
struct Sectors
{
    qint64 read = -1;
    qint64 written = -1;
};

Sectors sectorsOf(const std::string &device)
{
    std::ifstream stat("/sys/block/" + device + "/stat");
    qint64 fields[7] = {};
    for (qint64 &field : fields)
        stat >> field;
    return stat ? Sectors{fields[2], fields[6]} : Sectors{};
}

} // namespace

// The window with recording services over the real drive map, and what it
// went through: one line per yield, message box, beep, refresh and poll,
// each with the status line and the floppy mounts at that moment.
struct GuestPass::Run : WindowBench
{
    QStringList events;
    int polls = 0;
    bool progress = env("RK_PROGRESS") == QLatin1String("1");
    std::function<void()> atYield;
    std::function<void()> atPoll; // when a poll is over, before the next one

    Run()
    {
        open({.program = env("RK_PROGRAM"), .drives = std::make_shared<platform::LinuxDriveMap>()});
        const auto note = [this](const QString &what) {
            events << what + QStringLiteral(" | ") + ui::Label_Status(*window)->text() + QStringLiteral(" | ")
                    + floppyMounts().join(QStringLiteral(", "));
        };
        services.onYield = [this, note] {
            note(QStringLiteral("yield"));
            if (progress) {
                const QString status = ui::Label_Status(*window)->text();
                tell(status.endsWith(QStringLiteral("стирается...")) ? QStringLiteral("erasing")
                                                                     : QStringLiteral("copying"));
            }
            if (atYield)
                atYield();
            QCoreApplication::processEvents();
        };
        services.onRefresh = [note] { note(QStringLiteral("refresh")); };
        services.onMessage = [note](const RecordingServices::Message &message) {
            note(QStringLiteral("message ") + message.text);
        };
        services.failure = [note](const char *operation) {
            if (qstrcmp(operation, "Beep") == 0)
                note(QStringLiteral("beep"));
        };
        QObject::connect(ui::Timer_Run(*window), &platform::Timer::Tick, window.get(), [this, note] {
            ++polls;
            note(QStringLiteral("poll"));
            if (atPoll)
                atPoll();
        });
        const QString drives = env("RK_DRIVES");
        ui::Check_Disk_A(*window)->setChecked(drives.contains(QStringLiteral("A:")));
        ui::Check_Disk_B(*window)->setChecked(drives.contains(QStringLiteral("B:")));
        window->show();
        ui::Text_Interval(*window)->setText(QStringLiteral("1"));
    }

    QString status() const { return ui::Label_Status(*window)->text(); }
    bool running() const { return ui::Timer_Run(*window)->Enabled(); }
    void click() { QTest::mouseClick(ui::Command_Run_Stop(*window), Qt::LeftButton); }
    void start()
    {
        if (!running())
            click();
    }
    void stop()
    {
        if (running())
            click();
    }
    // The statuses the passes ended on, in order, each once in a row.
    QStringList endings() const
    {
        QStringList seen;
        for (const QString &event : events) {
            const QString status = event.section(QStringLiteral(" | "), 1, 1);
            if (event.startsWith(QStringLiteral("refresh")) && (seen.isEmpty() || seen.last() != status))
                seen << status;
        }
        return seen;
    }
    int count(const QString &kind) const
    {
        return int(
            std::count_if(events.begin(), events.end(), [&](const QString &event) { return event.startsWith(kind); }));
    }
    // Every event of the kind at which a floppy was mounted.
    QStringList mountedAt(const QString &kind) const
    {
        QStringList found;
        for (const QString &event : events) {
            if (event.startsWith(kind) && !event.section(QStringLiteral(" | "), 2).isEmpty())
                found << event;
        }
        return found;
    }
    void save() const
    {
        QFile file(outPath(QStringLiteral("events.txt")));
        if (file.open(QIODevice::WriteOnly))
            file.write(events.join(QLatin1Char('\n')).toUtf8() + '\n');
    }
};

void GuestPass::init()
{
    QVERIFY2(!env("RK_OUT").isEmpty(), "runs only inside the guest that tst_real_kernel boots");
    m_run = std::make_unique<Run>();
}

void GuestPass::cleanup()
{
    if (m_run) {
        m_run->stop();
        m_run->save();
    }
    m_run.reset();
    // Nothing of the program's stays mounted after it closed.
    QCOMPARE(floppyMounts(), QStringList());
}

// Every ticked drive's diskette is copied, erased and let go; the next poll
// finds each one empty. The copy reads a diskette mounted read-only; only
// the erase has it writable.
void GuestPass::emptiesDiskettes()
{
    Run &run = *m_run;
    const QStringList drives = env("RK_DRIVES").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString mediaPrefix = env("RK_MEDIA_PREFIX"); // where udisks2 mounts for a user who is not root
    run.start();
    qsizetype beepsLeft = drives.size();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), drives.size(), kPassTimeout);
    // A poll is noted when it is over: none was over before the last beep.
    int pollsAtLastBeep = 0;
    for (const QString &event : std::as_const(run.events)) {
        if (event.startsWith(QStringLiteral("beep")) && --beepsLeft == 0)
            break;
        if (event.startsWith(QStringLiteral("poll")))
            ++pollsAtLastBeep;
    }
    for (const QString &drive : drives) {
        QTRY_VERIFY_WITH_TIMEOUT(run.endings().contains(QStringLiteral("Дискета ") + drive + QStringLiteral(" пуста."))
                                     || run.status() == QStringLiteral("Дискета ") + drive + QStringLiteral(" пуста."),
                                 60000);
    }
    // The polls go on over the empty drives for as long as the host asks
    // (RK_LINGER, in milliseconds), as on a machine left running.
    if (const int linger = env("RK_LINGER").toInt(); linger > 0)
        QTest::qWait(linger);
    run.stop();

    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
    int copying = 0;
    int erasing = 0;
    for (const QString &event : std::as_const(run.events)) {
        if (!event.startsWith(QStringLiteral("yield")))
            continue;
        const QString mounts = event.section(QStringLiteral(" | "), 2);
        QVERIFY2(mounts.count(QLatin1Char(',')) == 0 && !mounts.isEmpty(), qPrintable(event));
        if (!mediaPrefix.isEmpty())
            QVERIFY2(mounts.section(QLatin1Char(' '), 2).startsWith(mediaPrefix), qPrintable(event));
        if (event.contains(QStringLiteral("копируется..."))) {
            ++copying;
            QVERIFY2(mounts.section(QLatin1Char(' '), 1, 1) == QLatin1String("ro"), qPrintable(event));
        } else {
            ++erasing;
            QVERIFY2(event.contains(QStringLiteral("стирается...")), qPrintable(event));
            QVERIFY2(mounts.section(QLatin1Char(' '), 1, 1) == QLatin1String("rw"), qPrintable(event));
        }
    }
    QVERIFY(copying > 0);
    QCOMPARE(erasing, copying);

    // All drives emptied in one poll, in the order "A:", "B:".
    QStringList order;
    for (const QString &event : std::as_const(run.events)) {
        if (event.startsWith(QStringLiteral("yield")) && event.contains(QStringLiteral("копируется..."))) {
            const QString drive = event.section(QStringLiteral(" | "), 1, 1).section(QLatin1Char(' '), 1, 1);
            if (order.isEmpty() || order.last() != drive)
                order << drive;
        }
    }
    QCOMPARE(order, drives);
    QCOMPARE(pollsAtLastBeep, 0);
}

// A write-protected diskette: copied, not cleared, the message shown with
// the diskette already let go, polling stopped.
void GuestPass::writeProtected()
{
    Run &run = *m_run;
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
    QCOMPARE(run.services.texts(), QStringList{kNotCleared});
    QCOMPARE(run.services.messages.first().title, QStringLiteral("Ошибка!"));
    QVERIFY(!run.running());
    QCOMPARE(run.status(), kWaiting);
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
    QVERIFY(run.count(QStringLiteral("yield")) > 0);
    for (const QString &event : run.mountedAt(QStringLiteral("yield")))
        QVERIFY2(event.section(QStringLiteral(" | "), 2).section(QLatin1Char(' '), 1, 1) == QLatin1String("ro"),
                 qPrintable(event));
}

// A drive without a diskette in "A:" and an unformatted diskette in "B:":
// the empty drive is told absent, with no box and nothing mounted; the
// diskette is there, and is refused in the "Ошибка!" box (its text goes to
// the host, box.txt), never told absent. Polling stops with the refusal.
void GuestPass::nothingToRead()
{
    Run &run = *m_run;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || run.polls >= 3, kPassTimeout);
    const bool stopped = !run.running();
    run.stop();
    QCOMPARE(run.services.beeps.size(), 0);
    QStringList endings = run.endings();
    endings.removeAll(kWaiting);
    QCOMPARE(endings, QStringList{QStringLiteral("Дискета A: отсутствует.")});
    QVERIFY2(run.services.messages.size() == 1, qPrintable(run.services.texts().join(QLatin1Char('\n'))));
    const RecordingServices::Message &box = run.services.messages.first();
    QFile said(outPath(QStringLiteral("box.txt")));
    QVERIFY(said.open(QIODevice::WriteOnly));
    said.write(box.text.toUtf8());
    said.close();
    QCOMPARE(box.style, platform::MessageStyle::Critical);
    QCOMPARE(box.title, QStringLiteral("Ошибка!"));
    QVERIFY(stopped);
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
}

// Polls of an empty diskette in "A:" and a whole pass over "B:" with
// erasing off write nothing to either: the host finds both images as they
// were, byte for byte.
void GuestPass::leavesDiskettesUntouched()
{
    Run &run = *m_run;
    ui::Check_Disk_A(*run.window)->setChecked(true);
    ui::Check_Disk_B(*run.window)->setChecked(false);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.polls >= 3, 120000);
    run.stop();
    QStringList endings = run.endings();
    endings.removeAll(kWaiting);
    QVERIFY2(!endings.isEmpty() && endings.count(QStringLiteral("Дискета A: пуста.")) == endings.size(),
             qPrintable(endings.join(QLatin1Char('|'))));

    ui::Check_Disk_A(*run.window)->setChecked(false);
    ui::Check_Disk_B(*run.window)->setChecked(true);
    ui::Check_Delete(*run.window)->setChecked(false);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
    QVERIFY(!run.running());
    QCOMPARE(run.status(), kWaiting);
    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
    for (const QString &event : run.mountedAt(QStringLiteral("yield")))
        QVERIFY2(event.section(QStringLiteral(" | "), 2).section(QLatin1Char(' '), 1, 1) == QLatin1String("ro"),
                 qPrintable(event));
}

// Diskettes changed between polls are each copied at the first poll that
// sees them; a diskette taken out in the middle of its copy stops the pass
// with the file's message, nothing of it erased and nothing left mounted,
// and when it is put back the next start copies it whole.
void GuestPass::changedAndEjected()
{
    Run &run = *m_run;
    const QString cleared = QStringLiteral("Дискета A: очищена.");
    // The next diskette goes in between two polls: the first poll after
    // the change copies it.
    emptyThenChange();
    if (QTest::currentTestFailed())
        return;
    const int pollsBefore = run.polls;
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 2, kPassTimeout);
    QCOMPARE(run.polls, pollsBefore + 1);
    QCOMPARE(run.status(), cleared);
    QCOMPARE(run.services.texts(), QStringList());

    // A third diskette, taken out in the middle of its copy.
    run.stop();
    tell(QStringLiteral("change-again"));
    QVERIFY(answered(QStringLiteral("change-again")));
    bool told = false;
    run.atYield = [&] {
        if (!told && run.status().endsWith(QStringLiteral("копируется..."))) {
            told = true;
            tell(QStringLiteral("copying"));
        }
    };
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.messages.size(), 1, kPassTimeout);
    QVERIFY(QFile::exists(outPath(QStringLiteral("reply-copying"))));
    const QString message = run.services.texts().first();
    // Whichever item it was taken out in, the message names it, and says
    // the diskette was taken out.
    QVERIFY2(message.startsWith(QStringLiteral("Дискету A: вынули из дисковода во время копирования A:\\")),
             qPrintable(message));
    QVERIFY(!run.running());
    QCOMPARE(run.services.beeps.size(), 2);
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
    QCOMPARE(floppyMounts(), QStringList());
    run.atYield = nullptr;

    // Put back: copied whole at the next start.
    tell(QStringLiteral("put-back"));
    QVERIFY(answered(QStringLiteral("put-back")));
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 3, kPassTimeout);
    QCOMPARE(run.status(), cleared);
    QCOMPARE(run.services.messages.size(), 1);
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
}

// A diskette taken out, or its USB drive pulled out (RK_GONE=drive), while
// its big file is being copied: an I/O error inside the file. The message
// says which went away and that nothing is saved or erased, the
// half-written copy is gone from the save folder, and nothing is erased.
// The host then puts the diskette back (or plugs the drive in again), and
// a start empties it.
void GuestPass::ioErrorInFile()
{
    Run &run = *m_run;
    const QString big = env("RK_BIG_FILE");
    const QString item = QStringLiteral("A:\\") + big;
    bool told = false;
    run.atYield = [&] {
        if (!told && run.status().endsWith(QStringLiteral("копируется..."))) {
            told = true;
            tell(QStringLiteral("copying"));
        }
    };
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.messages.size(), 1, kPassTimeout);
    const QString message = env("RK_GONE") == QLatin1String("drive") ? driveGoneDuringCopy(item, QString())
                                                                     : takenOutDuringCopy(item, QString());
    QCOMPARE(run.services.texts(), QStringList{message});
    QVERIFY(!run.running());
    QCOMPARE(run.services.beeps.size(), 0);
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
    // The window keeps the save folder in its own form, "\" before its name.
    const QDir save(QString(run.window->saveFolder()).replace(QLatin1Char('\\'), QLatin1Char('/')));
    QVERIFY2(save.exists(), qPrintable(save.path()));
    QVERIFY2(!save.exists(big), "the half-written copy was left in the save folder");

    run.atYield = nullptr;
    tell(QStringLiteral("put-back"));
    QVERIFY(answered(QStringLiteral("put-back")));
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(run.services.messages.size(), 1);
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
}

// udisks2 refuses a user whom no polkit rule allows to mount: the error
// report says so in the program's words (udisks2's own are English), and
// it does not say that no diskette is in.
void GuestPass::notAuthorised()
{
    Run &run = *m_run;
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.messages.size(), 1, kPassTimeout);
    run.stop();
    const QString report = run.services.texts().first();
    QCOMPARE(report,
             QStringLiteral("Ошибка vGet_Data №%1, 'Дискету не удалось смонтировать: служба udisks2 не дала "
                            "на это разрешения.', строка 8")
                 .arg(EACCES));
    QVERIFY(!run.status().contains(QStringLiteral("отсутствует")));
    QCOMPARE(run.services.beeps.size(), 0);
    QCOMPARE(run.mountedAt(QString()), QStringList());
}

// A drive that was empty when the machine started, or a USB drive that was
// not plugged in (the status the host expects before in RK_BEFORE): the
// diskette put in, or the drive plugged in, later is emptied at the next
// poll that finds it. No poll shows a message box.
void GuestPass::insertedLater()
{
    Run &run = *m_run;
    const QString before = env("RK_BEFORE").isEmpty() ? QStringLiteral("Дискета A: отсутствует.") : env("RK_BEFORE");
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.polls >= 2, 120000);
    QCOMPARE(run.status(), before);
    QCOMPARE(run.services.texts(), QStringList());
    run.stop();
    tell(QStringLiteral("insert"));
    QVERIFY(answered(QStringLiteral("insert")));
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
}

// A USB drive unplugged between two polls (the host pulls it out while the
// poll that ended waits), after its diskette was emptied: the polls that
// follow say the diskette is missing or the drive is not found, with no
// message box and nothing mounted, and polling goes on.
void GuestPass::unpluggedBetweenPolls()
{
    Run &run = *m_run;
    const QString missing = QStringLiteral("Дискета A: отсутствует.");
    const QString notFound = QStringLiteral("Дисковод A: не найден.");
    qsizetype unpluggedAt = -1;
    int pollsAtUnplug = 0;
    run.atPoll = [&] {
        if (unpluggedAt < 0 && run.services.beeps.size() == 1) {
            unpluggedAt = run.events.size();
            pollsAtUnplug = run.polls;
            tell(QStringLiteral("unplug"));
            QVERIFY(answered(QStringLiteral("unplug")));
        }
    };
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(unpluggedAt >= 0, kPassTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(run.polls >= pollsAtUnplug + 4 || !run.running(), 120000);
    const bool polling = run.running();
    const QString last = run.status();
    run.stop();
    const QStringList after = run.events.mid(unpluggedAt);
    const QString seen = after.join(QLatin1Char('\n'));
    QCOMPARE(run.services.texts(), QStringList());
    QVERIFY2(polling, qPrintable(seen));
    QCOMPARE(run.services.beeps.size(), 1);
    // Each poll's ending. A poll may still find the emptied diskette before
    // the kernel has seen the drive go; after that, only the missing
    // diskette or drive.
    QStringList endings;
    for (const QString &event : after) {
        QVERIFY2(event.section(QStringLiteral(" | "), 2).isEmpty(), qPrintable(event));
        const QString status = event.section(QStringLiteral(" | "), 1, 1);
        if (event.startsWith(QStringLiteral("poll")) && (endings.isEmpty() || endings.last() != status))
            endings << status;
    }
    if (!endings.isEmpty() && endings.first() == QStringLiteral("Дискета A: пуста."))
        endings.removeFirst();
    QVERIFY2(!endings.isEmpty(), qPrintable(seen));
    for (const QString &ending : std::as_const(endings))
        QVERIFY2(ending == missing || ending == notFound, qPrintable(seen));
    QVERIFY2(last == missing || last == notFound, qPrintable(last));
}

// The save folder on a disk that gives back other bytes than were written
// to it (the tests' FUSE file system, with the lie the host names in
// RK_LIE): the copy read back after the flush is caught, the report puts
// the fault on the save disk and names the copy (RK_LIAR, from the save
// folder), polling stops, and nothing of the diskette is erased (the host
// compares its image byte for byte).
void GuestPass::saveDiskLies()
{
    QString why;
    QVERIFY2(FaultFsMount::available(&why), qPrintable(why));
    Run &run = *m_run;
    const QString program = env("RK_PROGRAM");
    FaultFsMount saveDisk(program + QStringLiteral("/Сохраненное"));
    const QString lie = env("RK_LIE");
    QVERIFY2(saveDisk.start(lie.isEmpty() ? QStringList() : QStringList{lie}), qPrintable(saveDisk.error()));
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.messages.size(), 1, kPassTimeout);
    // The report writes host paths, the copy's among them, with "/".
    const QString report =
        QStringLiteral("Ошибка vGet_Data №%1, 'Папка сохранения %2: копия %2/%3: прочитанное с диска не совпадает с "
                       "записанным (диск сохранения вернул не то, что на него записали)', строка 66")
            .arg(EIO)
            .arg(program + QStringLiteral("/Сохраненное"), env("RK_LIAR"));
    QCOMPARE(run.services.texts(), QStringList{report});
    QVERIFY(!run.running());
    QCOMPARE(run.status(), kWaiting);
    QCOMPARE(run.services.beeps.size(), 0);
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
    // Every copy reached the save disk as it came from the diskette; only
    // reading it back differs.
    QVERIFY(QFile::exists(saveDisk.backing() + QLatin1Char('/')
                          + QString(env("RK_LIAR")).replace(QLatin1Char('\\'), QLatin1Char('/'))));
    saveDisk.stop();
    QVERIFY(!saveDisk.isMounted());
}

// A second diskette whose names the first one already took, put in the
// same drive between two polls: both are emptied, with no message box.
void GuestPass::sameNames()
{
    Run &run = *m_run;
    const QString cleared = QStringLiteral("Дискета A: очищена.");
    emptyThenChange();
    if (QTest::currentTestFailed())
        return;
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 2, kPassTimeout);
    QCOMPARE(run.status(), cleared);
    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
}

// One diskette, in the one drive ticked: emptied at the first pass, with no
// message box, and let go before the beep. When the host had a desktop
// mount it first (RK_DESKTOP_MOUNT), that mount is there at the start, and
// the copy reads through the program's own mount, read-only, never through
// that one (which is read-write).
void GuestPass::emptiedOnce()
{
    Run &run = *m_run;
    const QString drive = env("RK_DRIVES").trimmed();
    if (!env("RK_DESKTOP_MOUNT").isEmpty())
        desktopMount();
    if (QTest::currentTestFailed())
        return;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || !run.services.beeps.isEmpty(), kPassTimeout);
    const QString ending = run.status();
    run.stop();
    QVERIFY2(run.services.texts().isEmpty(), qPrintable(run.services.texts().join(QLatin1Char('\n'))));
    QCOMPARE(run.services.beeps.size(), 1);
    QCOMPARE(ending, QStringLiteral("Дискета ") + drive + QStringLiteral(" очищена."));
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
    if (!env("RK_DESKTOP_MOUNT").isEmpty())
        checkOwnMount(run.events);
}

// The file manager's mount with the right code page is let go all the same
// and the diskette copied through the program's own. Then the file manager
// mounts the emptied diskette again, as it does for every diskette it sees,
// and the diskette is taken out and another put in with that mount left
// behind: the next poll does not take the old mount for the new diskette
// (it would say "пуста"), it lets it go and empties the new one.
void GuestPass::desktopMountThenChange()
{
    Run &run = *m_run;
    desktopMount();
    if (QTest::currentTestFailed())
        return;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || !run.services.beeps.isEmpty(), kPassTimeout);
    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    run.stop();
    checkOwnMount(run.events);
    QVERIFY(run.count(QStringLiteral("yield")) > 0);

    QProcess fileManager;
    fileManager.start(QStringLiteral("udisksctl"),
                      {QStringLiteral("mount"), QStringLiteral("--no-user-interaction"), QStringLiteral("-b"),
                       env("RK_DESKTOP_MOUNT"), QStringLiteral("-t"), QStringLiteral("vfat"), QStringLiteral("-o"),
                       env("RK_DESKTOP_OPTIONS")});
    QVERIFY(fileManager.waitForFinished(60000));
    QVERIFY2(fileManager.exitCode() == 0, fileManager.readAllStandardError().constData());
    desktopMount();
    if (QTest::currentTestFailed())
        return;
    tell(QStringLiteral("change"));
    QVERIFY(answered(QStringLiteral("change")));

    const qsizetype from = run.events.size();
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.services.messages.size() + run.services.beeps.size() >= 2, kPassTimeout);
    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.services.beeps.size(), 2);
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    run.stop();
    // Emptied at the first poll after the start: no poll was over before its beep.
    const QStringList after = run.events.mid(from);
    qsizetype beep = 0;
    while (beep < after.size() && !after[beep].startsWith(QStringLiteral("beep")))
        ++beep;
    QVERIFY(beep < after.size());
    for (const QString &event : after.mid(0, beep))
        QVERIFY2(!event.startsWith(QStringLiteral("poll")), qPrintable(after.join(QLatin1Char('\n'))));
    checkOwnMount(after);
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
}

// A file manager's mount that cannot be let go: a window of it (here a
// process of the user's) has its folder open. The diskette is not touched:
// nothing of the program's is ever mounted, the refusal says to close that
// window and press ПУСК, and polling stops. The host looks at the image
// then. With the window closed, ПУСК empties the diskette.
void GuestPass::desktopMountHeldOpen()
{
    Run &run = *m_run;
    const fs::path desktop = desktopMount();
    if (QTest::currentTestFailed())
        return;
    QProcess window;
    window.setWorkingDirectory(QFile::decodeName(desktop.c_str()));
    window.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(window.waitForStarted());
    tell(QStringLiteral("ready"));
    QVERIFY(answered(QStringLiteral("ready")));

    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || !run.services.beeps.isEmpty(), kPassTimeout);
    QVERIFY(!run.running());
    QCOMPARE(run.services.beeps.size(), 0);
    QCOMPARE(run.services.messages.size(), 1);
    const QString refusal = mountHeldOpen(QFile::decodeName(desktop.c_str()));
    QVERIFY2(run.services.texts().first().contains(refusal), qPrintable(run.services.texts().first()));
    const QString only = QStringLiteral("sda rw ") + QFile::decodeName(desktop.c_str());
    for (const QString &event : std::as_const(run.events))
        QVERIFY2(event.section(QStringLiteral(" | "), 2) == only, qPrintable(event));
    tell(QStringLiteral("refused"));
    QVERIFY(answered(QStringLiteral("refused")));

    window.kill();
    QVERIFY(window.waitForFinished());
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(run.services.messages.size(), 1);
    QCOMPARE(run.mountedAt(QStringLiteral("beep")), QStringList());
}

// The guest booted again after a power cut, with the diskette and the save
// disk as the cut left them: polling runs until a pass over the drive finds
// the diskette empty or shows a message (a refusal, a diskette not
// cleared), which stops it. What the pass did is the journal's to tell,
// which the host reads; what the guest saw goes into the log.
void GuestPass::passAfterCut()
{
    Run &run = *m_run;
    const QString empty = QStringLiteral("Дискета A: пуста.");
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || run.status() == empty || run.endings().contains(empty),
                             kPassTimeout);
    run.stop();
    qInfo().noquote() << "after the cut: polls" << run.polls << "beeps" << run.services.beeps.size() << "endings"
                      << run.endings().join(QStringLiteral(" | ")) << "messages"
                      << run.services.texts().join(QStringLiteral(" | "));
}

// A diskette that is refused for what it is: a file system the kernel
// would change even to read it, or read one file's bytes as another's; a
// format the drive reads wrong; a boot sector the kernel would not read
// right. It is refused before anything mounts it (or, told from what a
// mount shows, RK_MOUNTED=1, let go before the message): one message about
// the diskette in the "Ошибка!" box with the critical icon, saying what to
// do; polling stops, no beep. The message's text goes to the host
// (box.txt), which checks it and finds the image as it was, byte for byte.
void GuestPass::damaged()
{
    Run &run = *m_run;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || !run.services.beeps.isEmpty(), kPassTimeout);
    const bool stopped = !run.running();
    run.stop();
    if (env("RK_MOUNTED") == QLatin1String("1"))
        QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
    else
        QCOMPARE(run.mountedAt(QString()), QStringList());
    QVERIFY2(run.services.texts().size() == 1, qPrintable(run.services.texts().join(QLatin1Char('\n'))));
    const RecordingServices::Message &box = run.services.messages.first();
    QFile said(outPath(QStringLiteral("box.txt")));
    QVERIFY(said.open(QIODevice::WriteOnly));
    said.write(box.text.toUtf8());
    said.close();
    QCOMPARE(box.style, platform::MessageStyle::Critical);
    QCOMPARE(box.title, QStringLiteral("Ошибка!"));
    if (!env("RK_REPORT").isEmpty())
        QVERIFY2(box.text.contains(env("RK_REPORT")), qPrintable(box.text));
    QVERIFY2(box.text.contains(kRefusalEnd), qPrintable(box.text));
    QVERIFY(stopped);
    QCOMPARE(run.services.beeps.size(), 0);
}

// A diskette the program could not check, for the user may not read the
// drive's device: whatever of it is copied, nothing of it is erased. One
// message, which begins as the host says (RK_REPORT) and names the rule
// that would allow the check; polling stops; the diskette is only ever
// mounted read-only, and let go before the message. The beep sounds when
// the copies were all made (RK_BEEPS).
void GuestPass::notErased()
{
    Run &run = *m_run;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty(), kPassTimeout);
    const bool stopped = !run.running();
    run.stop();
    QVERIFY2(run.services.texts().size() == 1, qPrintable(run.services.texts().join(QLatin1Char('\n'))));
    const QString message = run.services.texts().first();
    QVERIFY2(message.startsWith(env("RK_REPORT")), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("polkit 50-org.ostrivel.Ostrivel.rules")), qPrintable(message));
    QCOMPARE(run.services.messages.first().title, QStringLiteral("Ошибка!"));
    QVERIFY(stopped);
    QCOMPARE(run.services.beeps.size(), env("RK_BEEPS").toInt());
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
    QVERIFY(!run.mountedAt(QString()).isEmpty());
    for (const QString &event : std::as_const(run.events)) {
        QVERIFY2(!event.section(QStringLiteral(" | "), 1, 1).contains(QStringLiteral("стирается")), qPrintable(event));
        const QString mounts = event.section(QStringLiteral(" | "), 2);
        QVERIFY2(mounts.isEmpty() || mounts.section(QLatin1Char(' '), 1, 1) == QLatin1String("ro"), qPrintable(event));
    }
}

// A diskette whose file system is damaged, read by the program itself from
// the device: never mounted, nothing erased. One message, which begins as
// the host says (RK_REPORT) and which the host checks further (box.txt);
// polling stops; the beep sounds once, for the copies were all made.
void GuestPass::rescued()
{
    Run &run = *m_run;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty(), kPassTimeout);
    const bool stopped = !run.running();
    run.stop();
    QVERIFY2(run.services.texts().size() == 1, qPrintable(run.services.texts().join(QLatin1Char('\n'))));
    const RecordingServices::Message &box = run.services.messages.first();
    QFile said(outPath(QStringLiteral("box.txt")));
    QVERIFY(said.open(QIODevice::WriteOnly));
    said.write(box.text.toUtf8());
    said.close();
    QVERIFY2(box.text.startsWith(env("RK_REPORT")), qPrintable(box.text));
    QCOMPARE(box.style, platform::MessageStyle::Critical);
    QCOMPARE(box.title, QStringLiteral("Ошибка!"));
    QVERIFY(stopped);
    QCOMPARE(run.services.beeps.size(), 1);
    QCOMPARE(run.mountedAt(QString()), QStringList());
    for (const QString &event : std::as_const(run.events))
        QVERIFY2(!event.section(QStringLiteral(" | "), 1, 1).contains(QStringLiteral("стирается")), qPrintable(event));
}

// The host changes the diskette while the first one is being erased (at the
// first yield of the erase, while the guest waits), or takes it out
// (RK_SWAP=eject): the erase must not go on on the diskette now in the
// drive, which was never copied. One message says what happened (a drive
// left empty: the diskette was taken out, everything on it saved), polling
// stops, and nothing is left mounted.
void GuestPass::swappedDuringErase()
{
    Run &run = *m_run;
    bool told = false;
    run.atYield = [&] {
        if (!told && run.status().endsWith(QStringLiteral("стирается..."))) {
            told = true;
            tell(QStringLiteral("erasing"));
            QVERIFY(answered(QStringLiteral("erasing")));
        }
    };
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run.services.messages.isEmpty() || !run.services.beeps.isEmpty(), kPassTimeout);
    const bool stopped = !run.running();
    run.stop();
    QVERIFY(told);
    const QString message =
        env("RK_SWAP") == QLatin1String("eject") ? takenOutDuringErase(env("RK_SAVED")) : kChangedDuringErase;
    QCOMPARE(run.services.texts(), QStringList{message});
    QCOMPARE(run.services.messages.first().style, platform::MessageStyle::Critical);
    QCOMPARE(run.services.messages.first().title, QStringLiteral("Ошибка!"));
    QVERIFY(stopped);
    QCOMPARE(run.mountedAt(QStringLiteral("message")), QStringList());
}

// The first diskette is emptied, polling is stopped, and the host puts the
// next diskette in drive A:.
void GuestPass::emptyThenChange()
{
    Run &run = *m_run;
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    run.stop();
    tell(QStringLiteral("change"));
    QVERIFY(answered(QStringLiteral("change")));
}

// A logout or a shutdown (SIGTERM, as the program's own handler takes it)
// in the middle of a copy (RK_END_AT=copying) or between two polls
// (RK_END_AT=idle): the window closes as when the user closes it, the pass
// ends at its next safe point with nothing erased, and nothing of the
// program's stays mounted. The host finds the diskette as it was.
void GuestPass::endedBySignal()
{
    Run &run = *m_run;
    const bool inCopy = env("RK_END_AT") == QLatin1String("copying");
    bool ended = false;
    platform::EndSignals ends([&] {
        ended = true;
        QApplication::closeAllWindows();
    });
    bool sent = false;
    run.atYield = [&] {
        if (inCopy && !sent && run.status().endsWith(QStringLiteral("копируется..."))) {
            sent = true;
            QCOMPARE(run.mountedAt(QStringLiteral("yield")).isEmpty(), false);
            ::kill(::getpid(), SIGTERM);
        }
    };
    run.start();
    if (!inCopy) {
        // The diskette is emptied; the polls after it each mount it, find
        // it empty and let it go, and the end comes while they go on.
        QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 1, kPassTimeout);
        const int polls = run.polls;
        QTRY_VERIFY_WITH_TIMEOUT(run.polls >= polls + 2, 60000);
        sent = true;
        ::kill(::getpid(), SIGTERM);
    }
    QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!run.window->isVisible() && floppyMounts().isEmpty(), 60000);
    QVERIFY(sent);
    QVERIFY(!run.running());
    QCOMPARE(run.services.texts(), QStringList());
    QCOMPARE(run.services.beeps.size(), inCopy ? 0 : 1);
    QVERIFY2(!run.status().contains(QStringLiteral("стирается")), qPrintable(run.status()));
}

// Each drive named in RK_OPEN_DEVICES ("fd0 sda") opened for reading as the
// program opens it before a mount (its device file, else udisks2's
// OpenDevice), with the answer written down for the host: "fd0 opened", or
// "sda refused: " and why.
void GuestPass::opensDevices()
{
    QStringList lines;
    for (const QString &name : env("RK_OPEN_DEVICES").split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        platform::FloppyDevice device;
        QString why;
        const auto opened = device.open("/dev/" + name.toStdString(), name.toStdString(), &why);
        lines << name
                + (opened == platform::FloppyDevice::Opened::Yes ? QStringLiteral(" opened")
                                                                 : QStringLiteral(" refused: ") + why);
    }
    QFile file(outPath(QStringLiteral("opened.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
}

// The diskette emptied in its drive and left in: the polls after the pass
// that emptied it read not one sector of it, whoever asked (the block
// layer's counts, RK_DEVICE's), mount nothing and find it empty, with no
// message and no beep. Then the host puts another diskette in: the next
// start looks at it as at any diskette put in, and empties it.
void GuestPass::idleReadsNothing()
{
    Run &run = *m_run;
    const std::string device = blockDevice(env("RK_DEVICE"));
    QVERIFY2(!device.empty(), qPrintable(env("RK_DEVICE")));
    std::optional<Sectors> atPass;
    int pollsAtPass = 0;
    qsizetype eventsAtPass = 0;
    run.atPoll = [&] {
        if (!atPass && run.services.beeps.size() == 1) {
            atPass = sectorsOf(device);
            pollsAtPass = run.polls;
            eventsAtPass = run.events.size();
        }
    };
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(atPass.has_value(), kPassTimeout);
    QVERIFY(atPass->read >= 0);
    QCOMPARE(run.services.texts(), QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(run.polls >= pollsAtPass + 5, 60000);
    const Sectors idle = sectorsOf(device);
    run.stop();
    run.atPoll = nullptr;
    const QStringList after = run.events.mid(eventsAtPass);
    const QString seen = after.join(QLatin1Char('\n'));
    QCOMPARE(idle.read - atPass->read, qint64(0));
    QCOMPARE(idle.written - atPass->written, qint64(0));
    for (const QString &event : after) {
        QVERIFY2(event.section(QStringLiteral(" | "), 2).isEmpty(), qPrintable(seen));
        if (event.startsWith(QStringLiteral("poll")))
            QVERIFY2(event.section(QStringLiteral(" | "), 1, 1) == QStringLiteral("Дискета A: пуста."),
                     qPrintable(seen));
    }
    QCOMPARE(run.services.beeps.size(), 1);
    QCOMPARE(run.services.texts(), QStringList());

    tell(QStringLiteral("change"));
    QVERIFY(answered(QStringLiteral("change")));
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.services.beeps.size(), 2, kPassTimeout);
    QCOMPARE(run.status(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(run.services.texts(), QStringList());
}

QTEST_MAIN(GuestPass)
#include "guest_pass.moc"
