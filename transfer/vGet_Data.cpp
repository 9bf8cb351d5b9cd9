#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QLabel>
#include <QMap>

#include <cerrno>
#include <functional>
#include <optional>

namespace {

// The step that compares where the pass reads with where it writes, before
// anything is read: a save folder that is the diskette, lies on it or holds
// it refuses the pass.
constexpr int kApartStep = 73;

// The number of the step the pass is at: the one place its error report
// reads the number from. From the copy on, a step that fails is passed
// over: pass() runs it and tells whether it went through, and failure()
// what the last step that did not go through failed with.
class StepGuard
{
public:
    void at(int step) { m_step = step; }
    int current() const { return m_step; }

    template <typename Action>
    bool pass(int step, Action &&action)
    {
        m_step = step;
        try {
            action();
            return true;
        } catch (...) {
            m_failure = platform::Failure::current();
            return false;
        }
    }

    platform::Failure failure() const { return m_failure.value_or(platform::Failure(-1, QString())); }

private:
    int m_step = 1;
    std::optional<platform::Failure> m_failure;
};

// The steps that make sure the copies are what was read before the diskette
// is told copied: the save folder is flushed, so that the copies are on the
// disk, then every copy is read back from the disk and compared with what
// was read from the diskette. They are reported as the save disk's failures,
// with these numbers.
constexpr int kFlushCopiesStep = 65;
constexpr int kVerifyCopiesStep = 66;

} // namespace

// One pass over one drive: the probe, then the copy and its checks, then the
// erase or the stop. The diskette is erased only when every top-level item
// on it was copied and its copy checked, and then only those items.
class DiskettePass
{
public:
    DiskettePass(Form_Main &window, const QString &drive) : m_window(window), m_drive(drive), m_release(*this) {}

    void run();

private:
    // What the pass does differently for the diskette's top-level folders
    // and its top-level files.
    struct Kind
    {
        QList<platform::Item> (platform::FileSystem::*list)(const QString &);
        platform::CopyRecord (platform::FileSystem::*copy)(const QString &, const QString &, bool);
        bool (platform::FileSystem::*exists)(const QString &);
        qint64 (platform::FileSystem::*size)(const QString &);
        QString (*notCopied)(const QString &);
    };
    // A top-level item whose copy passed its checks: where the copy is, and
    // what the copy read of the item, file by file.
    struct Copied
    {
        QString destination;
        platform::CopyRecord record;
    };
    // The top-level items of one kind: the counts of step 48, and the items
    // whose copies passed their checks, by name. The erase deletes of these
    // exactly what was copied and nothing else, and only while it is still
    // what was read, so that what was written to them since (or a diskette
    // swapped for one with the same names) is not erased uncopied.
    struct Items
    {
        double Seen = 0;
        double Verified = 0;
        platform::Item Current; // the loop's item, which its erase loop takes up again
        QMap<QString, Copied> checked;
    };
    // The step numbers of one kind's copy loop and its erase loop.
    struct CopySteps
    {
        int list, yield, count, copy, exists, size, verified, next;
        // A copy that cannot be shown good: its message and then the stop;
        // one pair for a copy that is not there, one for every other doubt.
        int badMessage, badStop, missingMessage, missingStop;
    };
    struct EraseSteps
    {
        int list, yield, remove, next;
    };

    // Lets the drive go where the pass does, and on any other way out.
    // A failure here is passed over: what had to be copied is copied by now.
    class DriveRelease
    {
    public:
        explicit DriveRelease(DiskettePass &pass) : m_pass(pass) {}
        ~DriveRelease() { now(); }
        void arm() { m_armed = true; }
        void now();

    private:
        DiskettePass &m_pass;
        bool m_armed = false;
    };

    bool probe();
    bool endProbe(int captionStep, const QString &caption);
    bool refuseOverlap();
    bool copyAll(const Kind &kind, const CopySteps &steps, Items &items);
    bool copyOne(const Kind &kind, const CopySteps &steps, Items &items);
    bool flushCopies();
    bool verifyCopies();
    void eraseAll(const Kind &kind, const EraseSteps &steps, Items &items);
    void checkCleared();
    void finish();
    bool stopCopying(int messageStep, int stopStep, const QString &message);
    bool stopOnSaveDisk(int step, const platform::Failure &failure);
    void setStatus(int step, const QString &caption);
    void aside(const std::function<void()> &call);
    QString destinationOf(const platform::Item &item) const;

    static const Kind kFolders;
    static const Kind kFiles;
    static const CopySteps kFolderCopy;
    static const CopySteps kFileCopy;
    static const EraseSteps kFolderErase;
    static const EraseSteps kFileErase;

    Form_Main &m_window;
    const QString m_drive;
    StepGuard m_step;
    DriveRelease m_release;
    platform::FileSystem *m_files = nullptr;
    Items m_folders;
    Items m_fileItems;
};

const DiskettePass::Kind DiskettePass::kFolders{&platform::FileSystem::SubFolders, &platform::FileSystem::CopyFolder,
                                                &platform::FileSystem::FolderExists, &platform::FileSystem::FolderSize,
                                                texts::folderNotCopied};
const DiskettePass::Kind DiskettePass::kFiles{&platform::FileSystem::Files, &platform::FileSystem::CopyFile,
                                              &platform::FileSystem::FileExists, &platform::FileSystem::FileSize,
                                              texts::fileNotCopied};

// The numbers of the steps of the loops: the folder loop, steps 12 to 29,
// the file loop, steps 30 to 47, and their erase loops, 52 to 55 and 56 to 59.
const DiskettePass::CopySteps DiskettePass::kFolderCopy{.list = 12,
                                                        .yield = 13,
                                                        .count = 14,
                                                        .copy = 15,
                                                        .exists = 16,
                                                        .size = 17,
                                                        .verified = 18,
                                                        .next = 29,
                                                        .badMessage = 20,
                                                        .badStop = 21,
                                                        .missingMessage = 25,
                                                        .missingStop = 26};
const DiskettePass::CopySteps DiskettePass::kFileCopy{.list = 30,
                                                      .yield = 31,
                                                      .count = 32,
                                                      .copy = 33,
                                                      .exists = 34,
                                                      .size = 35,
                                                      .verified = 36,
                                                      .next = 47,
                                                      .badMessage = 38,
                                                      .badStop = 39,
                                                      .missingMessage = 43,
                                                      .missingStop = 44};
const DiskettePass::EraseSteps DiskettePass::kFolderErase{.list = 52, .yield = 53, .remove = 54, .next = 55};
const DiskettePass::EraseSteps DiskettePass::kFileErase{.list = 56, .yield = 57, .remove = 58, .next = 59};

void DiskettePass::DriveRelease::now()
{
    if (!m_armed)
        return;
    m_armed = false;
    try {
        platform::FileSystem &files = m_pass.m_window.fileSystem();
        m_pass.aside([&] { files.Release(m_pass.m_drive); });
    } catch (...) {
    }
}

void Form_Main::vGet_Data(const QString &Drive)
{
    DiskettePass(*this, Drive).run();
}

void DiskettePass::run()
{
    if (!probe())
        return;
    // From here on no failure is reported. A copy that cannot be shown to be
    // good ends the pass with its message and stops polling, and nothing is
    // erased; a failing yield, caption or erase is passed over.
    m_step.at(10);
    try {
        setStatus(11, texts::copying(m_drive));
        if (!copyAll(kFolders, kFolderCopy, m_folders))
            return;
        if (!copyAll(kFiles, kFileCopy, m_fileItems))
            return;
        // With erasing on or off: the diskette is told copied only once its
        // copies are on the disk and read back as they were read.
        if (!flushCopies() || !verifyCopies())
            return;
        // Step 48 compares the counts: every item either passed its checks
        // or stopped the pass above, so here they always agree.
        finish();
    } catch (...) {
        // Whatever failed outside its own step ends the pass here, and no
        // erase it had not reached runs.
    }
}

// Steps 4 to 9, where a failing step shows the error report. False when
// the pass ends here.
bool DiskettePass::probe()
{
    try {
        m_step.at(4);
        if (!m_window.Timer_Run->Enabled())
            return false;
        m_release.arm();
        m_step.at(5);
        m_window.setStatusBackground(QColor(0, 255, 0));
        m_step.at(6);
        m_window.services().refresh(&m_window);
        m_step.at(7);
        m_files = &m_window.fileSystem();
        // Without a save folder there is nowhere to copy to: the diskette is
        // not looked at, let alone erased.
        if (m_window.m_saveFolderBusy)
            return endProbe(70, texts::kSaveFolderBusy);
        if (m_window.Save_Folder.isEmpty() || !m_files->FolderExists(m_window.Save_Folder))
            return endProbe(70, texts::kNoSaveFolder);
        if (!m_files->DriveExists(m_drive))
            return endProbe(78, texts::driveMissing(m_drive));
        m_step.at(8);
        bool inserted = false;
        aside([&] { inserted = m_files->FolderExists(m_drive); });
        if (!inserted)
            return endProbe(75, texts::disketteAbsent(m_drive));
        m_step.at(kApartStep);
        if (refuseOverlap())
            return false;
        m_step.at(9);
        bool noFiles = false;
        bool noFolders = false;
        aside([&] {
            noFiles = m_files->Files(m_drive).isEmpty();
            noFolders = m_files->SubFolders(m_drive).isEmpty();
        });
        if (noFiles && noFolders)
            return endProbe(72, texts::disketteEmpty(m_drive));
        return true;
    } catch (...) {
        // The diskette is let go before the report is shown: while the box
        // is open the user may take it out.
        const platform::Failure failure = platform::Failure::current();
        m_release.now();
        m_window.showErrorReport(QStringLiteral("vGet_Data"), failure, m_step.current());
        return false;
    }
}

// A save folder that is the diskette, lies on it or holds it: a copy would
// read what it writes and the erase would take the copies with it. The pass
// is refused with a report that says so, and polling stops, since every
// later tick would find the same. True when refused.
bool DiskettePass::refuseOverlap()
{
    const platform::Overlap overlap = m_files->Overlapping(m_drive, m_window.Save_Folder);
    if (overlap == platform::Overlap::Apart)
        return false;
    const QString folder = QString(m_window.Save_Folder).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString description = overlap == platform::Overlap::Same ? texts::saveFolderIsDiskette(folder, m_drive)
        : overlap == platform::Overlap::FolderOnDrive              ? texts::saveFolderOnDiskette(folder, m_drive)
                                                                   : texts::disketteInSaveFolder(folder, m_drive);
    m_release.now();
    m_window.showErrorReport(QStringLiteral("vGet_Data"), platform::Failure(EINVAL, description), kApartStep);
    m_window.vSet_Run(false);
    return true;
}

// The probe ends with its status text and step 80.
bool DiskettePass::endProbe(int captionStep, const QString &caption)
{
    m_step.at(captionStep);
    m_window.Label_Status->setText(caption);
    m_release.now();
    m_step.at(80);
    m_window.Timer_LED->setEnabled(true);
    return false;
}

// One kind's copy loop: the folder loop, steps 12 to 29, or the file loop,
// steps 30 to 47. Any step that cannot show a copy good stops the pass;
// true when every item passed.
bool DiskettePass::copyAll(const Kind &kind, const CopySteps &steps, Items &items)
{
    QList<platform::Item> onDiskette;
    if (!m_step.pass(steps.list, [&] { onDiskette = (m_files->*kind.list)(m_drive); }))
        return stopCopying(steps.badMessage, steps.badStop, kind.notCopied(m_drive + QStringLiteral("\\")));
    for (const platform::Item &item : onDiskette) {
        items.Current = item;
        if (!copyOne(kind, steps, items))
            return false;
        m_step.at(steps.next);
    }
    return true;
}

bool DiskettePass::copyOne(const Kind &kind, const CopySteps &steps, Items &items)
{
    const platform::Item &item = items.Current;
    m_step.pass(steps.yield, [&] { m_window.services().yield(); });
    m_step.at(steps.count);
    items.Seen += 1;
    QString destination;
    platform::CopyRecord record;
    if (!m_step.pass(steps.copy, [&] {
            destination = destinationOf(item);
            aside([&] { record = (m_files->*kind.copy)(item.Path, destination, true); });
        })) {
        // A save disk that is full, read-only or failing is not the diskette's fault.
        const platform::Failure failure = m_step.failure();
        if (failure.side() == platform::Failure::Side::Destination)
            return stopOnSaveDisk(steps.copy, failure);
        return stopCopying(steps.badMessage, steps.badStop, kind.notCopied(platform::shownName(item.Path)));
    }
    // The checks look at the copy on the save disk: a look that fails there
    // is the save disk's failure, not the diskette's.
    bool copied = false;
    if (!m_step.pass(steps.exists, [&] { copied = (m_files->*kind.exists)(destination); }))
        return stopOnSaveDisk(steps.exists, m_step.failure());
    if (!copied)
        return stopCopying(steps.missingMessage, steps.missingStop, kind.notCopied(platform::shownName(item.Path)));
    qint64 size = -1;
    bool sourceSized = false;
    bool sameSize = false;
    if (!m_step.pass(steps.size, [&] {
            size = (m_files->*kind.size)(item.Path);
            sourceSized = true;
            sameSize = (m_files->*kind.size)(destination) == size;
        })) {
        if (sourceSized)
            return stopOnSaveDisk(steps.size, m_step.failure());
        return stopCopying(steps.badMessage, steps.badStop, kind.notCopied(platform::shownName(item.Path)));
    }
    if (!sameSize)
        return stopCopying(steps.badMessage, steps.badStop, kind.notCopied(platform::shownName(item.Path)));
    m_step.at(steps.verified);
    items.Verified += 1;
    items.checked.insert(item.Name, Copied{destination, record});
    return true;
}

// Steps 49 to 69: the diskette is reported copied, then erased and checked,
// or, with erasing off, polling stops; both ways end with the beep.
void DiskettePass::finish()
{
    setStatus(49, texts::copied(m_drive));
    bool erase = true;
    m_step.pass(50, [&] { erase = m_window.Check_Delete->isChecked(); });
    if (erase) {
        setStatus(51, texts::erasing(m_drive));
        // Up to here the diskette was only read; only the erase writes to
        // it. A diskette that cannot be made writable (write-protected) is
        // left as it is, and the final check then finds it so.
        m_step.pass(51, [&] { aside([&] { m_files->MakeWritable(m_drive); }); });
        eraseAll(kFolders, kFolderErase, m_folders);
        eraseAll(kFiles, kFileErase, m_fileItems);
        checkCleared();
    } else {
        // Erasing is off: polling stops, so the same diskette is not copied
        // again at every tick.
        m_step.at(67);
        m_window.vSet_Run(false);
    }
    m_release.now();
    m_step.pass(69, [&] { m_window.services().Beep(2000, 500); });
    m_step.pass(80, [&] { m_window.Timer_LED->setEnabled(true); });
}

// The copies are on the disk before anything is erased, so that a power
// cut right after the erase cannot take them with it. Copies that cannot be
// flushed are the save disk's failure.
bool DiskettePass::flushCopies()
{
    if (m_step.pass(kFlushCopiesStep, [&] { aside([&] { m_files->Flush(m_window.Save_Folder); }); }))
        return true;
    return stopOnSaveDisk(kFlushCopiesStep, m_step.failure());
}

// Every copy is read back from the disk and must be what was read from the
// diskette: a disk that gave back something else (a card that drops what
// is written past its real size, a flaky cable) is not a reason to erase.
bool DiskettePass::verifyCopies()
{
    for (const Items *items : {&m_folders, &m_fileItems}) {
        for (const Copied &copy : items->checked) {
            if (!m_step.pass(kVerifyCopiesStep,
                             [&] { aside([&] { m_files->VerifyCopy(copy.destination, copy.record); }); }))
                return stopOnSaveDisk(kVerifyCopiesStep, m_step.failure());
        }
    }
    return true;
}

// One kind's erase loop: folders, steps 52 to 55, or files, steps 56 to 59.
// The diskette is listed afresh, but only what this pass copied and checked
// is deleted, file by file, and only while each is still what was read:
// anything that came or changed since stays, and the final check finds it.
void DiskettePass::eraseAll(const Kind &kind, const EraseSteps &steps, Items &items)
{
    QList<platform::Item> onDiskette;
    if (!m_step.pass(steps.list, [&] { onDiskette = (m_files->*kind.list)(m_drive); }))
        onDiskette = {items.Current};
    for (const platform::Item &item : onDiskette) {
        items.Current = item;
        m_step.pass(steps.yield, [&] { m_window.services().yield(); });
        const auto copied = items.checked.constFind(item.Name);
        if (copied != items.checked.constEnd())
            m_step.pass(steps.remove, [&] { aside([&] { m_files->DeleteCopied(item.Path, copied->record); }); });
        m_step.at(steps.next);
    }
}

// Steps 60 to 64. The erase is written to the diskette before it is
// checked: a diskette that cannot be flushed or read is not known to be
// cleared.
void DiskettePass::checkCleared()
{
    bool cleared = false;
    m_step.pass(60, [&] {
        aside([&] {
            m_files->Flush(m_drive);
            cleared = m_files->FolderSize(m_drive) == 0;
        });
    });
    if (cleared) {
        setStatus(61, texts::cleared(m_drive));
        return;
    }
    // The diskette is let go before the box that tells the user to take it
    // out and clean it by hand.
    m_release.now();
    m_step.pass(63, [&] {
        m_window.services().messageBox(&m_window, texts::notCleared(m_drive), platform::MessageStyle::Critical,
                                       texts::kErrorTitle);
    });
    m_step.at(64);
    m_window.vSet_Run(false);
}

// A copy that cannot be shown good: its message, then polling stops and
// the drive is let go.
bool DiskettePass::stopCopying(int messageStep, int stopStep, const QString &message)
{
    // Let go first, so that the diskette can be taken out while the box is open.
    m_release.now();
    m_step.pass(messageStep, [&] {
        m_window.services().messageBox(&m_window, message, platform::MessageStyle::Critical, texts::kErrorTitle);
    });
    m_step.at(stopStep);
    m_window.vSet_Run(false);
    return false;
}

// The save disk failed: the error report names the save folder and gives
// the system's reason, at the step that failed; then polling stops and the
// drive is let go, with nothing erased.
bool DiskettePass::stopOnSaveDisk(int step, const platform::Failure &failure)
{
    m_step.at(step);
    // Let go first, so that the diskette can be taken out while the report is open.
    m_release.now();
    try {
        const platform::Failure named(
            failure.number(),
            texts::saveFolderFailed(platform::shownName(m_window.Save_Folder), failure.description()));
        m_window.showErrorReport(QStringLiteral("vGet_Data"), named, step);
    } catch (...) {
        // The stop still comes.
    }
    m_window.vSet_Run(false);
    return false;
}

void DiskettePass::setStatus(int step, const QString &caption)
{
    m_step.pass(step, [&] { m_window.Label_Status->setText(caption); });
}

// A call that can take long (a mount that waits for the drive, a copy at the
// diskette's speed, a flush) is done away from the window's thread: the
// window keeps painting and answering the desktop, while clicks and keys
// wait for the next yield. Whatever the call raises comes back here.
void DiskettePass::aside(const std::function<void()> &call)
{
    m_window.services().runAside(call);
}

// Where a top-level item of the diskette is copied to. Without a save folder
// (the window's startup could not set it) there is nowhere to copy to, and
// the copy fails rather than landing anywhere else.
QString DiskettePass::destinationOf(const platform::Item &item) const
{
    if (m_window.Save_Folder.isEmpty())
        throw platform::Failure(ENOENT, QStringLiteral("Папка сохранения не задана."));
    return m_window.Save_Folder + QStringLiteral("\\") + item.Name;
}
