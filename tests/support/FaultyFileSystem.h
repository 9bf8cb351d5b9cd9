// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveAccess.h"
#include "platform/Failure.h"
#include "platform/FileStore.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// Wraps a service that is both the drive access and the file store, and
// makes chosen calls of either fail, as a real disk or diskette might: the
// k-th call counted from 1, or every call a rule picks. Every call of both
// is logged, in one log, as "Operation path", and what each call did is kept
// for the tests that check the order of a pass's calls.
class FaultyFileSystem : public platform::DriveAccess, public platform::FileStore
{
public:
    template <typename Both>
    explicit FaultyFileSystem(std::unique_ptr<Both> inner) : FaultyFileSystem(std::shared_ptr<Both>(std::move(inner)))
    {
    }

    // Fails call number k (1-based); 0 fails none.
    int failAt = 0;
    // Fails every call for which it answers true.
    std::function<bool(const QString &operation, const QString &path)> failWhen;
    // The failure raised.
    platform::Failure failure{5, QStringLiteral("Ошибка ввода-вывода")};

    int calls = 0;
    QStringList log;
    // The places in log of the calls that failed: made to fail here, or
    // failed in the service itself.
    QSet<qsizetype> failed;
    // Where each copy that was made went, by its source: "A:\\a.txt" gives
    // "<save folder>\\a (2).txt" when it was kept beside another a.txt.
    QHash<QString, QString> copies;
    // The text of each AppendToFile, by the call's place in log.
    QHash<qsizetype, QByteArray> appended;
    // Starts the record afresh: calls, log, failed, copies and appended.
    void forget();

    // The drive access.
    bool DriveExists(const QString &drive) override;
    void MakeWritable(const QString &drive) override;
    bool SameDiskette(const QString &drive) override;
    void Release(const QString &drive) override;
    platform::Gone WhatIsGone(const QString &drive) override;
    // Tell what the service remembers, with no file work: passed on, not logged.
    bool Holds(const QString &drive) override
    {
        const Alone call(*this, "Holds");
        return m_drives->Holds(drive);
    }
    bool KnownAbsent(const QString &drive) override
    {
        const Alone call(*this, "KnownAbsent");
        return m_drives->KnownAbsent(drive);
    }
    std::optional<QString> Unchecked(const QString &drive) override
    {
        const Alone call(*this, "Unchecked");
        return m_drives->Unchecked(drive);
    }
    // A poll's bounds do no file work and cannot fail: passed on, not logged.
    void BeginPoll() override
    {
        const Alone call(*this, "BeginPoll");
        m_drives->BeginPoll();
    }
    void EndPoll() override
    {
        const Alone call(*this, "EndPoll");
        m_drives->EndPoll();
    }

    // The file store.
    bool FolderExists(const QString &path) override;
    bool FileExists(const QString &path) override;
    QList<platform::Item> SubFolders(const QString &folder) override;
    QList<platform::Item> Files(const QString &folder) override;
    qint64 FolderSize(const QString &folder) override;
    qint64 FileSize(const QString &file) override;
    platform::CopyRecord CopyFolder(const QString &source, const QString &destination) override;
    platform::CopyRecord CopyFile(const QString &source, const QString &destination) override;
    void VerifyCopy(const QString &destination, const platform::CopyRecord &record) override;
    qint64 CopySize(const QString &destination, const platform::CopyRecord &record) override;
    void AppendToFile(const QString &path, const QByteArray &text) override;
    QByteArray ReadFileTail(const QString &path, qint64 bytes) override;
    void DeleteCopied(const QString &path, const platform::CopyRecord &record) override;
    void CreateFolder(const QString &path) override;
    void DeleteLeftoverParts(const QString &folder) override;
    platform::Overlap Overlapping(const QString &drive, const QString &folder) override;
    void Flush(const QString &path) override;

private:
    // The one call of the service under way, for as long as it lives: a
    // call made while another is (from another thread, or from inside that
    // call) ends the test with a message, since the service is never shared
    // so.
    class Alone
    {
    public:
        Alone(FaultyFileSystem &files, const char *operation);
        ~Alone() { m_files.m_inCall = false; }
        Alone(const Alone &) = delete;
        Alone &operator=(const Alone &) = delete;

    private:
        FaultyFileSystem &m_files;
    };

    // Logs the call, fails it when told to, else does the work.
    template <typename Work>
    auto run(const char *operation, const QString &path, const Work &work) -> decltype(work());
    platform::CopyRecord noteCopy(const QString &source, const QString &destination,
                                  const platform::CopyRecord &record);

    template <typename Both>
    explicit FaultyFileSystem(const std::shared_ptr<Both> &inner) : m_drives(inner)
                                                                  , m_store(inner)
    {
    }

    std::shared_ptr<platform::DriveAccess> m_drives;
    std::shared_ptr<platform::FileStore> m_store;
    std::atomic<bool> m_inCall{false};
};
