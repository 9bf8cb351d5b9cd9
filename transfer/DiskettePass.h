// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveAccess.h"
#include "platform/Failure.h"
#include "platform/FileStore.h"
#include "platform/WindowServices.h"
#include "transfer/Journal.h"
#include "transfer/PassView.h"

#include <QList>
#include <QMap>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

// One pass over one drive (the window's vGet_Data): the probe, then the copy
// and its checks, then the erase or the stop. The diskette is erased only
// when every top-level item on it was copied and its copy checked, and then
// only those items.
//
// It is made of what it works with: the drive access (the hold on the drive
// and what is known of its diskette), the file store (the diskette's files
// and the save folder's), the window services, which run its long calls on the worker
// thread, give it its yields and sound the beep, and the view, which it
// reads the window's state from and tells what the user is to see. It
// knows nothing else of the window. One object a pass, run once.
class DiskettePass
{
public:
    DiskettePass(platform::DriveAccess &drives, platform::FileStore &files, platform::WindowServices &services,
                 PassView &view, const QString &drive);

    void run();

private:
    // The number of the step the pass is at: the one place its error report
    // reads the number from. From the copy on, a step that fails is passed
    // over: tryStep() runs it and tells whether it went through, and
    // failure() what the last step that did not go through failed with.
    class CurrentStep
    {
    public:
        void at(int step) { m_step = step; }
        int current() const { return m_step; }

        template <typename Action>
        bool tryStep(int step, Action &&action)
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

    // What the pass does differently for the diskette's top-level folders
    // and its top-level files.
    struct ItemKind
    {
        QList<platform::Item> (platform::FileStore::*list)(const QString &);
        platform::CopyRecord (platform::FileStore::*copy)(const QString &, const QString &);
        bool (platform::FileStore::*exists)(const QString &);
        qint64 (platform::FileStore::*size)(const QString &);
        QString (*notCopied)(const QString &);
        bool folders;
    };
    // A top-level item whose copy passed its checks: where the copy is, and
    // what the copy read of the item, file by file.
    struct Copied
    {
        QString destination;
        platform::CopyRecord record;
    };
    // What copyAndLook found of one top-level item: its copy (step 15),
    // whether the copy is there (16), and whether it has the item's size
    // (17), or how the step failed.
    struct ItemCopy
    {
        platform::CopyRecord record;
        QString destination;
        std::exception_ptr copyFailed;
        std::exception_ptr lookFailed;
        bool there = false;
        std::exception_ptr sizeFailed;
        bool sourceSized = false; // the item's size was had when its copy's failed
        bool sameSize = false;
        bool good() const { return !copyFailed && !lookFailed && there && !sizeFailed && sameSize; }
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
        DriveRelease(const DriveRelease &) = delete;
        DriveRelease &operator=(const DriveRelease &) = delete;
        void arm() { m_armed = true; }
        void now();

    private:
        DiskettePass &m_pass;
        bool m_armed = false;
    };

    bool probe();
    bool probeFailed(const platform::Failure &failure);
    bool endProbe(int captionStep, const QString &caption);
    bool journalProbe(const QString &found, const QString &refusal = QString());
    bool refuseOverlap();
    bool copyAll(const ItemKind &kind, const CopySteps &steps, Items &items);
    std::vector<ItemCopy> copySlice(const ItemKind &kind, const QList<platform::Item> &items, qsizetype from);
    ItemCopy copyAndLook(const ItemKind &kind, const platform::Item &item, const QString &save);
    bool checkCopy(const ItemKind &kind, const CopySteps &steps, Items &items, const ItemCopy &copy);
    bool flushCopies();
    bool verifyCopies();
    void eraseAll(const ItemKind &kind, const EraseSteps &steps, Items &items);
    std::vector<std::exception_ptr> eraseSlice(const QList<platform::Item> &onDiskette, qsizetype from,
                                               const Items &items);
    void checkCleared();
    bool sameDiskette(int step);
    void stopNotCleared(const QString &outcome, const QString &message);
    void leaveUnchecked(const QString &why);
    void stopChanged();
    bool endClosed();
    void finish();
    bool stopCopying(int messageStep, int stopStep, const QString &copyFailed, const QString &item = QString());
    platform::Gone whatIsGone();
    bool stopOnSaveDisk(int step, const platform::Failure &failure);
    void setStatus(int step, const QString &caption);
    void onWorker(const std::function<void()> &call);
    static QString destinationFor(const QString &save, const platform::Item &item);
    static QString whereCopied(const QString &save, const platform::CopyRecord &record);
    bool journalStart();
    bool journalChecked();
    bool journalEraseBegins();
    bool journalEnd(const QString &outcome, const QString &reason = QString());

    static const ItemKind kFolders;
    static const ItemKind kFiles;
    static const CopySteps kFolderCopy;
    static const CopySteps kFileCopy;
    static const EraseSteps kFolderErase;
    static const EraseSteps kFileErase;

    platform::DriveAccess &m_drives;
    platform::FileStore &m_files;
    platform::WindowServices &m_services;
    PassView &m_view;
    const QString m_drive;
    CurrentStep m_step;
    DriveRelease m_release;
    Items m_folders;
    Items m_fileItems;
    Journal m_journal;
    // The probe found the save folder, and so the journal beside it.
    bool m_saveFolderFound = false;
    // The diskette's top-level folders and files, as the probe counted them.
    qsizetype m_topFolders = 0;
    qsizetype m_topFiles = 0;
};
