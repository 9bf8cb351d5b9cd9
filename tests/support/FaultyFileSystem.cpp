// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FaultyFileSystem.h"

#include "platform/FileNames.h"

// failed and appended hold places in log, so they have to go when it does. failAt, failWhen and
// failure stay as set: with failAt at 3, the third call after this one fails.
void FaultyFileSystem::forget()
{
    calls = 0;
    log.clear();
    failed.clear();
    copies.clear();
    appended.clear();
}

FaultyFileSystem::Alone::Alone(FaultyFileSystem &files, const char *operation) : m_files(files)
{
    // The flag is set and its old value read in one atomic step, so of two threads entering
    // together only one can find it clear.
    if (m_files.m_inCall.exchange(true))
        qFatal("FaultyFileSystem: %s called while another call of the service was under way", operation);
}

// The calls that are logged pass through here: the guard is taken first, then the call is counted
// and logged, and only then made to fail or passed on. The return type follows the work's, so it
// serves calls that return nothing too.
template <typename Work>
auto FaultyFileSystem::run(const char *operation, const QString &path, const Work &work) -> decltype(work())
{
    const Alone call(*this, operation);
    ++calls;
    const QString name = QString::fromLatin1(operation);
    log.append(name + QLatin1Char(' ') + path);
    // Places in log count from 0 while calls counts from 1: after forget(), the first call has
    // place 0 and number 1.
    const qsizetype index = log.size() - 1;
    try {
        // calls is at least 1 by now after a fresh start, so a failAt of 0 matches nothing. The
        // rule is asked after the call is logged, and not at all when the number already matches.
        if (calls == failAt || (failWhen && failWhen(name, path)))
            throw failure;
        return work();
    } catch (...) {
        // A failure raised above and one from the service itself both end here, and go on to the
        // caller unchanged.
        failed.insert(index);
        throw;
    }
}

// The copy is an argument of this call, so it has finished before anything is noted; one that
// raises leaves no entry in copies.
platform::CopyRecord FaultyFileSystem::noteCopy(const QString &source, const QString &destination,
                                                const platform::CopyRecord &record)
{
    if (!record.isEmpty()) {
        // Keeps the destination's folder with its backslash and puts the name really saved after
        // it: "C:\out\a.txt" saved as "a (2).txt" gives "C:\out\a (2).txt". Without a backslash
        // the folder is empty and the name stands alone. Copying the same source again replaces
        // its entry.
        const QString folder = destination.left(destination.lastIndexOf(QLatin1Char('\\')) + 1);
        copies.insert(source, folder + platform::nameFromBytes(record.first().saved));
    }
    return record;
}

// Questions about a drive go to m_drives and file work to m_store, two pointers to one service,
// but they share one count, so failAt can fall on either kind.
bool FaultyFileSystem::DriveExists(const QString &drive)
{
    return run("DriveExists", drive, [&] { return m_drives->DriveExists(drive); });
}

bool FaultyFileSystem::FolderExists(const QString &path)
{
    return run("FolderExists", path, [&] { return m_store->FolderExists(path); });
}

bool FaultyFileSystem::FileExists(const QString &path)
{
    return run("FileExists", path, [&] { return m_store->FileExists(path); });
}

QList<platform::Item> FaultyFileSystem::SubFolders(const QString &folder)
{
    return run("SubFolders", folder, [&] { return m_store->SubFolders(folder); });
}

QList<platform::Item> FaultyFileSystem::Files(const QString &folder)
{
    return run("Files", folder, [&] { return m_store->Files(folder); });
}

qint64 FaultyFileSystem::FolderSize(const QString &folder)
{
    return run("FolderSize", folder, [&] { return m_store->FolderSize(folder); });
}

qint64 FaultyFileSystem::FileSize(const QString &file)
{
    return run("FileSize", file, [&] { return m_store->FileSize(file); });
}

// log and failWhen get the source here; where the copy went is found in copies.
platform::CopyRecord FaultyFileSystem::CopyFolder(const QString &source, const QString &destination)
{
    return noteCopy(source, destination,
                    run("CopyFolder", source, [&] { return m_store->CopyFolder(source, destination); }));
}

platform::CopyRecord FaultyFileSystem::CopyFile(const QString &source, const QString &destination)
{
    return noteCopy(source, destination,
                    run("CopyFile", source, [&] { return m_store->CopyFile(source, destination); }));
}

void FaultyFileSystem::VerifyCopy(const QString &destination, const platform::CopyRecord &record)
{
    run("VerifyCopy", destination, [&] { m_store->VerifyCopy(destination, record); });
}

qint64 FaultyFileSystem::CopySize(const QString &destination, const platform::CopyRecord &record)
{
    return run("CopySize", destination, [&] { return m_store->CopySize(destination, record); });
}

void FaultyFileSystem::AppendToFile(const QString &path, const QByteArray &text)
{
    // Done before run() adds its line, so the size of log is the place that line is about to get:
    // with 4 lines logged, the text is kept under 4. After the call it would be one too far. The
    // text is kept also when the append fails.
    appended.insert(log.size(), text);
    run("AppendToFile", path, [&] { m_store->AppendToFile(path, text); });
}

QByteArray FaultyFileSystem::ReadFileTail(const QString &path, qint64 bytes)
{
    return run("ReadFileTail", path, [&] { return m_store->ReadFileTail(path, bytes); });
}

void FaultyFileSystem::DeleteCopied(const QString &path, const platform::CopyRecord &record)
{
    run("DeleteCopied", path, [&] { m_store->DeleteCopied(path, record); });
}

void FaultyFileSystem::CreateFolder(const QString &path)
{
    run("CreateFolder", path, [&] { m_store->CreateFolder(path); });
}

void FaultyFileSystem::DeleteLeftoverParts(const QString &folder)
{
    run("DeleteLeftoverParts", folder, [&] { m_store->DeleteLeftoverParts(folder); });
}

platform::Overlap FaultyFileSystem::Overlapping(const QString &drive, const QString &folder)
{
    // Only the folder is logged and shown to failWhen, not the drive.
    return run("Overlapping", folder, [&] { return m_store->Overlapping(drive, folder); });
}

void FaultyFileSystem::Flush(const QString &path)
{
    run("Flush", path, [&] { m_store->Flush(path); });
}

void FaultyFileSystem::MakeWritable(const QString &drive)
{
    run("MakeWritable", drive, [&] { m_drives->MakeWritable(drive); });
}

bool FaultyFileSystem::SameDiskette(const QString &drive)
{
    return run("SameDiskette", drive, [&] { return m_drives->SameDiskette(drive); });
}

void FaultyFileSystem::Release(const QString &drive)
{
    run("Release", drive, [&] { m_drives->Release(drive); });
}

platform::Gone FaultyFileSystem::WhatIsGone(const QString &drive)
{
    return run("WhatIsGone", drive, [&] { return m_drives->WhatIsGone(drive); });
}
