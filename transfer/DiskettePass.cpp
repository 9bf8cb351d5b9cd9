// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/DiskettePass.h"

#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/Texts.h"
#include "transfer/Journal.h"

#include <QElapsedTimer>
#include <QMap>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace {

// The step that compares where the pass reads with where it writes, before
// anything is read: a save folder that is the diskette, lies on it or holds
// it refuses the pass.
constexpr int kApartStep = 73;

// Raises the failure kept, if there is one.
void rethrowIfAny(const std::exception_ptr &failure)
{
    if (failure)
        std::rethrow_exception(failure);
}

// The steps that make sure the copies are what was read before the diskette
// is told copied: the save folder is flushed, so that the copies are on the
// disk, then every copy is read back from the disk and compared with what
// was read from the diskette. They are reported as the save disk's failures,
// with these numbers.
constexpr int kFlushCopiesStep = 65;
constexpr int kVerifyCopiesStep = 66;
// The journal beside the save folder is written: a line when the copying
// begins, a line for each file copied once its copy is read back, a line
// when the erase begins, and one for how the diskette ended; a line for a
// diskette refused. A journal that cannot be written is the save disk's
// failure.
constexpr int kJournalStep = 68;
// A diskette whose file system could not be checked before it was mounted
// is told not erased, and polling stops.
constexpr int kUncheckedStep = 62;
} // namespace

const DiskettePass::ItemKind DiskettePass::kFolders{
    &platform::FileStore::SubFolders, &platform::FileStore::CopyFolder, &platform::FileStore::FolderExists,
    &platform::FileStore::FolderSize, texts::folderNotCopied,           true};
const DiskettePass::ItemKind DiskettePass::kFiles{
    &platform::FileStore::Files,    &platform::FileStore::CopyFile, &platform::FileStore::FileExists,
    &platform::FileStore::FileSize, texts::fileNotCopied,           false};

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
        platform::DriveAccess &drives = m_pass.m_drives;
        // Letting go of nothing (an empty drive at an idle poll) needs no
        // thread of its own.
        if (drives.Holds(m_pass.m_drive))
            m_pass.onWorker([&] { drives.Release(m_pass.m_drive); });
        else
            drives.Release(m_pass.m_drive);
    } catch (...) {
    }
}

DiskettePass::DiskettePass(platform::DriveAccess &drives, platform::FileStore &files,
                           platform::WindowServices &services, PassView &view, const QString &drive)
    : m_drives(drives)
    , m_files(files)
    , m_services(services)
    , m_view(view)
    , m_drive(drive)
    , m_release(*this)
    , m_journal(drive)
{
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
        if (!journalStart())
            return;
        if (!copyAll(kFolders, kFolderCopy, m_folders))
            return;
        if (!copyAll(kFiles, kFileCopy, m_fileItems))
            return;
        // With erasing on or off: the diskette is told copied only once its
        // copies are on the disk and read back as they were read, and the
        // journal says so on the disk too.
        if (!flushCopies() || !verifyCopies() || !journalChecked())
            return;
        // A window closed meanwhile (the program ending) leaves the
        // diskette as it is: it is copied, but not erased.
        if (m_view.closing()) {
            endClosed();
            return;
        }
        // Every item either passed its checks or stopped the pass above, so
        // the counts agree here; were they not to, nothing would be erased.
        m_step.at(48);
        if (m_folders.Seen != m_folders.Verified || m_fileItems.Seen != m_fileItems.Verified) {
            journalEnd(texts::kJournalCopyFailed);
            m_release.now();
            m_step.tryStep(80, [&] { m_view.indicatorOn(); });
            return;
        }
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
        if (!m_view.polling())
            return false;
        m_release.arm();
        m_step.at(5);
        m_view.setStatusBackground(QColor(0, 255, 0));
        m_step.at(6);
        m_view.refresh();
        m_step.at(7);
        // Without a save folder there is nowhere to copy to: the diskette is
        // not looked at, let alone erased.
        if (m_view.saveFolderBusy())
            return endProbe(70, texts::kSaveFolderBusy);
        if (m_view.saveFolder().isEmpty() || !m_files.FolderExists(m_view.saveFolder()))
            return endProbe(70, texts::kNoSaveFolder);
        m_saveFolderFound = true;
        if (!m_drives.DriveExists(m_drive))
            return endProbe(78, texts::driveMissing(m_drive));
        m_step.at(8);
        bool inserted = false;
        // An empty drive at an idle poll is most often one the drives'
        // look-up of this poll already found empty: asking again needs no
        // file work, and so no thread of its own.
        if (!m_drives.KnownAbsent(m_drive))
            onWorker([&] { inserted = m_files.FolderExists(m_drive); });
        if (!inserted)
            return endProbe(75, texts::disketteAbsent(m_drive));
        m_step.at(kApartStep);
        if (refuseOverlap())
            return false;
        m_step.at(9);
        onWorker([&] {
            m_topFiles = m_files.Files(m_drive).size();
            m_topFolders = m_files.SubFolders(m_drive).size();
        });
        if (m_topFiles == 0 && m_topFolders == 0)
            return endProbe(72, texts::disketteEmpty(m_drive));
        return true;
    } catch (...) {
        return probeFailed(platform::Failure::current());
    }
}

// A step of the probe failed: its report. False, for the pass to end.
bool DiskettePass::probeFailed(const platform::Failure &failure)
{
    // The diskette is let go before the report is shown: while the box is
    // open the user may take it out.
    const int step = m_step.current();
    m_release.now();
    // The journal tells of a refusal, with the reason its message gives.
    const bool journalled =
        journalProbe(failure.description(), failure.refusesDiskette() ? failure.description() : QString());
    // A diskette refused for what it is (a format the drive reads wrong, a
    // damaged file system, a mount that cannot be let go) is no failure of
    // a step: its message says what was found and what to do, and polling
    // stops, since every later poll would find the same. Any other failure
    // is the program's or the system's: the error report.
    if (failure.refusesDiskette()) {
        try {
            m_view.showErrorMessage(failure.description());
        } catch (...) {
            // The stop still comes.
        }
        m_view.stopPolling();
    } else {
        m_view.showErrorReport(QStringLiteral("vGet_Data"), failure, step);
    }
    if (!journalled)
        stopOnSaveDisk(kJournalStep, m_step.failure());
    return false;
}

// A save folder that is the diskette, lies on it or holds it: a copy would
// read what it writes and the erase would take the copies with it. The pass
// is refused with a report that says so, and polling stops, since every
// later tick would find the same. True when refused.
bool DiskettePass::refuseOverlap()
{
    const platform::Overlap overlap = m_files.Overlapping(m_drive, m_view.saveFolder());
    if (overlap == platform::Overlap::Apart)
        return false;
    const QString folder = platform::shownHostPath(m_view.saveFolder());
    const QString description = overlap == platform::Overlap::Same ? texts::saveFolderIsDiskette(folder, m_drive)
        : overlap == platform::Overlap::FolderOnDrive              ? texts::saveFolderOnDiskette(folder, m_drive)
                                                                   : texts::disketteInSaveFolder(folder, m_drive);
    // The journal tells of the refusal, unless the folder it lies in, beside
    // the save folder, lies on the diskette too: nothing is written there.
    bool journalOnDiskette = true;
    try {
        const QString save = m_view.saveFolder();
        const qsizetype cut = std::max(save.lastIndexOf(QLatin1Char('\\')), save.lastIndexOf(QLatin1Char('/')));
        const platform::Overlap journal = m_files.Overlapping(m_drive, save.left(std::max<qsizetype>(cut, 1)));
        journalOnDiskette = journal == platform::Overlap::Same || journal == platform::Overlap::FolderOnDrive;
    } catch (...) {
        // Where it lies is not known: it is not written.
    }
    m_release.now();
    const bool journalled = journalOnDiskette || journalProbe(description, description);
    m_view.showErrorReport(QStringLiteral("vGet_Data"), platform::Failure(EINVAL, description), kApartStep);
    m_view.stopPolling();
    if (!journalled)
        stopOnSaveDisk(kJournalStep, m_step.failure());
    return true;
}

// The probe ends with its status text and step 80. What it found on the
// drive ends in the journal a pass over it that the program did not end.
bool DiskettePass::endProbe(int captionStep, const QString &caption)
{
    m_step.at(captionStep);
    m_view.setStatus(caption);
    m_release.now();
    if (!journalProbe(caption))
        stopOnSaveDisk(kJournalStep, m_step.failure());
    m_step.at(80);
    m_view.indicatorOn();
    return false;
}

// The journal's lines of a probe, once it found the save folder: the last
// line of the drive's pass that the program did not end (a power cut, a
// kill), if the journal's tail told of one at startup, with what the probe
// found on the drive; then a refusal's line with its reason. Nothing
// otherwise: an idle poll writes nothing. False when the journal could not
// take them; the failure is the step's.
bool DiskettePass::journalProbe(const QString &found, const QString &refusal)
{
    if (!m_saveFolderFound)
        return true;
    journal::BrokenOff &brokenOff = m_view.brokenOffPasses();
    const auto pass = brokenOff.find(m_drive);
    if (pass == brokenOff.end() && refusal.isEmpty())
        return true;
    return m_step.tryStep(kJournalStep, [&] {
        m_journal.open(m_files, m_view.saveFolder());
        if (pass != brokenOff.end()) {
            m_journal.brokenOff(pass.value(), found);
            brokenOff.erase(pass);
        }
        if (!refusal.isEmpty())
            m_journal.refused(refusal);
    });
}

// One kind's copy loop: the folder loop, steps 12 to 29, or the file loop,
// steps 30 to 47. The items are copied and their copies looked at away from
// the window, a slice of them at a time (copySlice); the window's thread
// then takes each item of the slice through its steps. Any step that cannot
// show a copy good stops the pass; true when every item passed.
bool DiskettePass::copyAll(const ItemKind &kind, const CopySteps &steps, Items &items)
{
    QList<platform::Item> onDiskette;
    if (!m_step.tryStep(steps.list, [&] { onDiskette = (m_files.*kind.list)(m_drive); }))
        return stopCopying(steps.badMessage, steps.badStop, kind.notCopied(m_drive + QStringLiteral("\\")));
    for (qsizetype next = 0; next < onDiskette.size();) {
        items.Current = onDiskette[next];
        // The user's clicks and the window's close come in here, between
        // top-level items, before each slice.
        m_step.tryStep(steps.yield, [&] { m_services.yield(); });
        if (m_view.closing())
            return endClosed();
        for (ItemCopy &copy : copySlice(kind, onDiskette, next)) {
            items.Current = onDiskette[next++];
            if (!checkCopy(kind, steps, items, copy))
                return false;
            m_step.at(steps.next);
        }
    }
    return true;
}

// Copies items from the one given on, with the looks of steps 15 to 17, away
// from the window: as many as are done within the window services' slice
// time, at least one, and none after one whose copy cannot be shown good,
// where the pass stops. Handing each small file over alone would cost more
// than its copy. A slice ends between two top-level items, where the pass
// yields.
std::vector<DiskettePass::ItemCopy> DiskettePass::copySlice(const ItemKind &kind, const QList<platform::Item> &items,
                                                            qsizetype from)
{
    const QString save = m_view.saveFolder();
    const qint64 sliceTime = m_services.sliceTime().count();
    std::vector<ItemCopy> done;
    onWorker([&] {
        QElapsedTimer slice;
        slice.start();
        for (qsizetype at = from; at < items.size(); ++at) {
            done.push_back(copyAndLook(kind, items[at], save));
            if (!done.back().good() || slice.nsecsElapsed() >= sliceTime)
                break;
        }
    });
    return done;
}

// One item's copy into the save folder given, then the looks at it: whether
// the copy is there, and the sizes of the item and of its copy. What fails
// is kept for the step it belongs to; nothing is looked at after it.
DiskettePass::ItemCopy DiskettePass::copyAndLook(const ItemKind &kind, const platform::Item &item, const QString &save)
{
    ItemCopy copy;
    try {
        copy.record = (m_files.*kind.copy)(item.Path, destinationFor(save, item));
        // Beside what stood under its name, the copy may have another.
        copy.destination = whereCopied(save, copy.record);
    } catch (...) {
        copy.copyFailed = std::current_exception();
        return copy;
    }
    // The looks are at what this copy wrote (or found there already the
    // same), where it went: a folder's earlier files, left there by another
    // diskette, are not this copy's.
    try {
        copy.there = (m_files.*kind.exists)(copy.destination);
    } catch (...) {
        copy.lookFailed = std::current_exception();
        return copy;
    }
    if (!copy.there)
        return copy;
    try {
        const qint64 size = (m_files.*kind.size)(item.Path);
        copy.sourceSized = true;
        const qint64 copySize =
            kind.folders ? m_files.CopySize(copy.destination, copy.record) : (m_files.*kind.size)(copy.destination);
        copy.sameSize = copySize == size;
    } catch (...) {
        copy.sizeFailed = std::current_exception();
    }
    return copy;
}

// Steps 14 to 18 of the current item, over what copyAndLook found. False
// when the pass ends here.
bool DiskettePass::checkCopy(const ItemKind &kind, const CopySteps &steps, Items &items, const ItemCopy &copy)
{
    const platform::Item &item = items.Current;
    // The messages are made only for a copy that cannot be shown good.
    const auto shown = [&] { return platform::shownName(item.Path); };
    const auto notCopied = [&] { return kind.notCopied(shown()); };
    m_step.at(steps.count);
    items.Seen += 1;
    if (!m_step.tryStep(steps.copy, [&] { rethrowIfAny(copy.copyFailed); })) {
        // A save disk that is full, read-only or failing is not the diskette's fault.
        const platform::Failure failure = m_step.failure();
        if (failure.side() == platform::Failure::Side::Destination)
            return stopOnSaveDisk(steps.copy, failure);
        return stopCopying(steps.badMessage, steps.badStop, notCopied(), shown());
    }
    // A look that fails at the copy is the save disk's failure, not the diskette's.
    if (!m_step.tryStep(steps.exists, [&] { rethrowIfAny(copy.lookFailed); }))
        return stopOnSaveDisk(steps.exists, m_step.failure());
    if (!copy.there)
        return stopCopying(steps.missingMessage, steps.missingStop, notCopied(), shown());
    if (!m_step.tryStep(steps.size, [&] { rethrowIfAny(copy.sizeFailed); })) {
        if (copy.sourceSized)
            return stopOnSaveDisk(steps.size, m_step.failure());
        return stopCopying(steps.badMessage, steps.badStop, notCopied(), shown());
    }
    if (!copy.sameSize)
        return stopCopying(steps.badMessage, steps.badStop, notCopied(), shown());
    // Its lines wait for its read-back.
    m_journal.copied(item.Name, copy.record);
    m_step.at(steps.verified);
    items.Verified += 1;
    items.checked.insert(item.Name, Copied{copy.destination, copy.record});
    return true;
}

// Steps 49 to 69: the diskette is reported copied, then erased and checked,
// or, with erasing off, polling stops; both ways end with the beep.
void DiskettePass::finish()
{
    setStatus(49, texts::copied(m_drive));
    // A diskette whose FAT could not be looked at before it was mounted
    // may have given one file's bytes as another's, which no check of the
    // copies can tell: it is left as it is, with erasing on or off. A
    // service that cannot say counts as one that could not check.
    std::optional<QString> unchecked;
    if (!m_step.tryStep(kUncheckedStep, [&] { unchecked = m_drives.Unchecked(m_drive); }))
        unchecked = m_step.failure().description();
    bool erase = true;
    if (!unchecked)
        m_step.tryStep(50, [&] { erase = m_view.eraseAfterCopy(); });
    if (unchecked) {
        leaveUnchecked(*unchecked);
    } else if (erase) {
        // The journal says that the erase begins, on the disk, before the
        // diskette can change: a power cut from here on leaves a journal
        // that tells an erase began, which the next pass over the drive ends.
        if (!journalEraseBegins())
            return;
        setStatus(51, texts::erasing(m_drive));
        // Up to here the diskette was only read; only the erase writes to
        // it. A diskette that cannot be made writable (write-protected) is
        // left as it is, and the final check then finds it so.
        m_step.tryStep(51, [&] { onWorker([&] { m_drives.MakeWritable(m_drive); }); });
        // A diskette put in since the probe was never copied: nothing on
        // it is erased, even what has the names and sizes of the copies.
        if (sameDiskette(51)) {
            eraseAll(kFolders, kFolderErase, m_folders);
            eraseAll(kFiles, kFileErase, m_fileItems);
            checkCleared();
        } else {
            stopChanged();
        }
    } else {
        // Erasing is off: polling stops, so the same diskette is not copied
        // again at every tick.
        if (!journalEnd(texts::kJournalEraseOff))
            stopOnSaveDisk(kJournalStep, m_step.failure());
        m_step.at(67);
        m_view.stopPolling();
    }
    m_release.now();
    m_step.tryStep(69, [&] { m_services.Beep(2000, 500); });
    m_step.tryStep(80, [&] { m_view.indicatorOn(); });
}

// The copies are on the disk before anything is erased, so that a power
// cut right after the erase cannot take them with it. Copies that cannot be
// flushed are the save disk's failure.
bool DiskettePass::flushCopies()
{
    const QString save = m_view.saveFolder();
    if (m_step.tryStep(kFlushCopiesStep, [&] { onWorker([&] { m_files.Flush(save); }); }))
        return true;
    return stopOnSaveDisk(kFlushCopiesStep, m_step.failure());
}

// Every copy is read back from the disk and must be what was read from the
// diskette: a disk that gave back something else (a card that drops what
// is written past its real size, a flaky cable) is not a reason to erase.
bool DiskettePass::verifyCopies()
{
    // All of them in one call away from the window: each is over in
    // moments on a disk, and the first that differs ends it.
    const auto verifyAll = [&] {
        for (const Items *items : {&m_folders, &m_fileItems}) {
            for (const Copied &copy : items->checked)
                m_files.VerifyCopy(copy.destination, copy.record);
        }
    };
    if (!m_step.tryStep(kVerifyCopiesStep, [&] { onWorker(verifyAll); }))
        return stopOnSaveDisk(kVerifyCopiesStep, m_step.failure());
    return true;
}

// One kind's erase loop: folders, steps 52 to 55, or files, steps 56 to 59.
// The diskette is listed afresh, but only what this pass copied and checked
// is deleted, file by file, and only while each is still what was read:
// anything that came or changed since stays, and the final check finds it.
// The deletions are made away from the window, a slice at a time.
void DiskettePass::eraseAll(const ItemKind &kind, const EraseSteps &steps, Items &items)
{
    QList<platform::Item> onDiskette;
    if (!m_step.tryStep(steps.list, [&] { onDiskette = (m_files.*kind.list)(m_drive); }))
        onDiskette = {items.Current};
    for (qsizetype next = 0; next < onDiskette.size();) {
        items.Current = onDiskette[next];
        m_step.tryStep(steps.yield, [&] { m_services.yield(); });
        // A failing deletion is passed over: the final check finds what it left.
        for (const std::exception_ptr &failed : eraseSlice(onDiskette, next, items)) {
            items.Current = onDiskette[next++];
            if (items.checked.contains(items.Current.Name))
                m_step.tryStep(steps.remove, [&] { rethrowIfAny(failed); });
            m_step.at(steps.next);
        }
    }
}

// Deletes the checked copies' originals among the items from the one given
// on, away from the window, as many as are done within a slice's time (at
// least one); answers how each deletion failed, if it did, item by item.
std::vector<std::exception_ptr> DiskettePass::eraseSlice(const QList<platform::Item> &onDiskette, qsizetype from,
                                                         const Items &items)
{
    const qint64 sliceTime = m_services.sliceTime().count();
    std::vector<std::exception_ptr> failed;
    onWorker([&] {
        QElapsedTimer slice;
        slice.start();
        for (qsizetype at = from; at < onDiskette.size(); ++at) {
            failed.emplace_back();
            const auto copied = items.checked.constFind(onDiskette[at].Name);
            if (copied != items.checked.constEnd()) {
                try {
                    m_files.DeleteCopied(onDiskette[at].Path, copied->record);
                } catch (...) {
                    failed.back() = std::current_exception();
                }
            }
            if (slice.nsecsElapsed() >= sliceTime)
                break;
        }
    });
    return failed;
}

// Steps 60 to 64. The erase is written to the diskette before it is
// checked: a diskette that cannot be flushed or read is not known to be
// cleared.
void DiskettePass::checkCleared()
{
    bool cleared = false;
    m_step.tryStep(60, [&] {
        onWorker([&] {
            m_files.Flush(m_drive);
            cleared = m_files.FolderSize(m_drive) == 0;
        });
    });
    if (cleared) {
        setStatus(61, texts::cleared(m_drive));
        // The diskette is erased by now: a journal that fails here loses
        // no byte, but the next diskette must not be taken without it.
        if (!journalEnd(texts::kJournalCleared))
            stopOnSaveDisk(kJournalStep, m_step.failure());
        return;
    }
    // Another diskette in the drive now is not to be cleaned by hand: it
    // was never copied.
    if (!sameDiskette(60))
        stopChanged();
    else
        stopNotCleared(texts::kJournalNotCleared, texts::notCleared(m_drive));
}

// Whether the diskette in the drive is still the one the probe found, at
// the step given; a look that fails tells nothing, and counts as the same.
bool DiskettePass::sameDiskette(int step)
{
    bool same = true;
    m_step.tryStep(step, [&] { onWorker([&] { same = m_drives.SameDiskette(m_drive); }); });
    return same;
}

// Steps 63 and 64: the message of a diskette that is not cleared, and the
// stop. The diskette is let go before the box, while which the user may
// take it out, and before the drive is asked what went away: a diskette
// taken out or a drive disconnected during the erase is told so.
void DiskettePass::stopNotCleared(const QString &outcome, const QString &message)
{
    m_release.now();
    QString shown = message;
    QString ending = outcome;
    const qint64 folders = qint64(m_folders.Verified);
    const qint64 files = qint64(m_fileItems.Verified);
    switch (whatIsGone()) {
    case platform::Gone::Diskette:
        shown = texts::takenOutDuringErase(m_drive, folders, files);
        ending = texts::kJournalNotCleared;
        break;
    case platform::Gone::Drive:
        shown = texts::driveGoneDuringErase(m_drive, folders, files);
        ending = texts::kJournalNotCleared;
        break;
    case platform::Gone::Nothing:
        break;
    }
    journalEnd(ending, shown);
    m_step.tryStep(63, [&] { m_view.showErrorMessage(shown); });
    m_step.at(64);
    m_view.stopPolling();
}

// A diskette that could not be checked: nothing of it is erased, the
// journal and the message say so and what would allow the check, and
// polling stops, as with erasing off, so that it is not copied again at
// every tick. The diskette is let go before the box.
void DiskettePass::leaveUnchecked(const QString &why)
{
    const QString message = texts::notErasedUnchecked(m_drive, why);
    if (!journalEnd(texts::kJournalUnchecked, message)) {
        stopOnSaveDisk(kJournalStep, m_step.failure());
        return;
    }
    m_release.now();
    m_step.tryStep(kUncheckedStep, [&] { m_view.showErrorMessage(message); });
    m_step.at(67);
    m_view.stopPolling();
}

// The diskette was changed during its erase: the message says the one in
// the drive now was not copied, never that it is to be cleaned by hand. A
// drive found empty then says the diskette was taken out.
void DiskettePass::stopChanged()
{
    stopNotCleared(texts::kJournalChanged, texts::changedDuringErase(m_drive));
}

// What went away from the drive, asked once it is let go; a look that fails
// tells nothing.
platform::Gone DiskettePass::whatIsGone()
{
    platform::Gone gone = platform::Gone::Nothing;
    m_step.tryStep(m_step.current(), [&] { onWorker([&] { gone = m_drives.WhatIsGone(m_drive); }); });
    return gone;
}

// The window was closed during the pass, at a yield between top-level
// items or before the erase: the pass ends with nothing erased, says so in
// the journal and lets the drive go. The window is gone: no message, and
// polling was stopped by the close. False, for the copy loop to end.
bool DiskettePass::endClosed()
{
    journalEnd(texts::kJournalClosed);
    m_release.now();
    return false;
}

// A copy that cannot be shown good: its message, then polling stops and
// the drive is let go. A copy that failed because the diskette was taken
// out or its drive disconnected says so, with what is saved and what is
// left, rather than calling the diskette faulty; `item` is the one being
// copied, empty before any.
bool DiskettePass::stopCopying(int messageStep, int stopStep, const QString &copyFailed, const QString &item)
{
    // Let go first, so that the diskette can be taken out while the box is
    // open, and so that the drive can be looked at.
    m_release.now();
    QString shown = copyFailed;
    const qint64 folders = qint64(m_folders.Verified);
    const qint64 files = qint64(m_fileItems.Verified);
    switch (whatIsGone()) {
    case platform::Gone::Diskette:
        shown = texts::takenOutDuringCopy(m_drive, item, folders, files);
        break;
    case platform::Gone::Drive:
        shown = texts::driveGoneDuringCopy(m_drive, item, folders, files);
        break;
    case platform::Gone::Nothing: {
        // A diskette that could not be checked may have failed for damage
        // the check would have named before anything was mounted: the
        // message says what would allow it.
        std::optional<QString> unchecked;
        m_step.tryStep(kUncheckedStep, [&] { unchecked = m_drives.Unchecked(m_drive); });
        if (unchecked)
            shown = texts::copyFailedUnchecked(copyFailed, *unchecked);
        break;
    }
    }
    journalEnd(texts::kJournalCopyFailed, shown);
    m_step.tryStep(messageStep, [&] { m_view.showErrorMessage(shown); });
    m_step.at(stopStep);
    m_view.stopPolling();
    return false;
}

// The save disk failed: the error report names the save folder and gives
// the system's reason, at the step that failed; then polling stops and the
// drive is let go, with nothing erased.
bool DiskettePass::stopOnSaveDisk(int step, const platform::Failure &failure)
{
    // Let go first, so that the diskette can be taken out while the report is open.
    m_release.now();
    m_step.at(step);
    try {
        const platform::Failure named(
            failure.number(),
            texts::saveFolderFailed(platform::shownHostPath(m_view.saveFolder()), failure.description()));
        // A journal that failed may still take its last line.
        journalEnd(texts::kJournalCopyFailed,
                   texts::errorReport(QStringLiteral("vGet_Data"), named.number(), named.description(), step));
        m_step.at(step);
        m_view.showErrorReport(QStringLiteral("vGet_Data"), named, step);
    } catch (...) {
        // The stop still comes.
    }
    m_view.stopPolling();
    return false;
}

void DiskettePass::setStatus(int step, const QString &caption)
{
    m_step.tryStep(step, [&] { m_view.setStatus(caption); });
}

// A call that can take long (a mount that waits for the drive, a copy at the
// diskette's speed, a flush) is done away from the window's thread: the
// window keeps painting and answering the desktop, while clicks and keys
// wait for the next yield. Whatever the call raises comes back here.
void DiskettePass::onWorker(const std::function<void()> &call)
{
    m_services.runOnWorker(call);
}

// Where a top-level item of the diskette is copied to. Without a save folder
// (the window's startup could not set it) there is nowhere to copy to, and
// the copy fails rather than landing anywhere else.
QString DiskettePass::destinationFor(const QString &save, const platform::Item &item)
{
    if (save.isEmpty())
        throw platform::Failure(ENOENT, texts::kSaveFolderNotSet);
    return save + QStringLiteral("\\") + item.Name;
}

// Where the copy of a top-level item went: its own name in the save folder,
// or the name it was kept under beside what stood there.
QString DiskettePass::whereCopied(const QString &save, const platform::CopyRecord &record)
{
    if (record.isEmpty() || record.first().saved.isEmpty())
        throw platform::Failure(EIO, texts::kCopyNotPlaced).onSide(platform::Failure::Side::Destination);
    return save + QStringLiteral("\\") + platform::nameFromBytes(record.first().saved);
}

// The journal's first line for this diskette, after the end of a pass over
// the drive that the program did not end, with what this diskette holds.
// False when the pass ends here.
bool DiskettePass::journalStart()
{
    if (journalProbe(texts::disketteHolds(m_drive, m_topFolders, m_topFiles)) && m_step.tryStep(kJournalStep, [&] {
            m_journal.open(m_files, m_view.saveFolder());
            m_journal.begin();
        }))
        return true;
    return stopOnSaveDisk(kJournalStep, m_step.failure());
}

// The copies are read back: the lines of their files go into the journal
// and the manifest, and onto the disk, before the diskette is told copied.
// False when the pass ends here.
bool DiskettePass::journalChecked()
{
    if (m_step.tryStep(kJournalStep, [&] {
            m_journal.writeChecked();
            onWorker([&] { m_journal.flush(); });
        }))
        return true;
    return stopOnSaveDisk(kJournalStep, m_step.failure());
}

// The line that the erase begins, on the disk before the diskette is made
// writable. False when the pass ends here, with nothing erased.
bool DiskettePass::journalEraseBegins()
{
    if (m_step.tryStep(kJournalStep, [&] {
            m_journal.eraseBegins();
            onWorker([&] { m_journal.flush(); });
        }))
        return true;
    return stopOnSaveDisk(kJournalStep, m_step.failure());
}

// The journal's last line for this diskette: how it ended, and the reason.
// False when it could not be written.
bool DiskettePass::journalEnd(const QString &outcome, const QString &reason)
{
    return m_step.tryStep(kJournalStep, [&] { m_journal.end(outcome, reason); });
}
