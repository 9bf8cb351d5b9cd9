// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FaultyFileSystem.h"

FaultyFileSystem::FaultyFileSystem(std::unique_ptr<platform::FileSystem> inner) : m_inner(std::move(inner)) {}

void FaultyFileSystem::enter(const char *operation, const QString &path)
{
    ++calls;
    const QString name = QString::fromLatin1(operation);
    log.append(name + QLatin1Char(' ') + path);
    if (calls == failAt || (failWhen && failWhen(name, path)))
        throw failure;
}

bool FaultyFileSystem::DriveExists(const QString &drive)
{
    enter("DriveExists", drive);
    return m_inner->DriveExists(drive);
}

bool FaultyFileSystem::FolderExists(const QString &path)
{
    enter("FolderExists", path);
    return m_inner->FolderExists(path);
}

bool FaultyFileSystem::FileExists(const QString &path)
{
    enter("FileExists", path);
    return m_inner->FileExists(path);
}

QList<platform::Item> FaultyFileSystem::SubFolders(const QString &folder)
{
    enter("SubFolders", folder);
    return m_inner->SubFolders(folder);
}

QList<platform::Item> FaultyFileSystem::Files(const QString &folder)
{
    enter("Files", folder);
    return m_inner->Files(folder);
}

qint64 FaultyFileSystem::FolderSize(const QString &folder)
{
    enter("FolderSize", folder);
    return m_inner->FolderSize(folder);
}

qint64 FaultyFileSystem::FileSize(const QString &file)
{
    enter("FileSize", file);
    return m_inner->FileSize(file);
}

platform::CopyRecord FaultyFileSystem::CopyFolder(const QString &source, const QString &destination, bool keepBoth)
{
    enter("CopyFolder", source);
    return m_inner->CopyFolder(source, destination, keepBoth);
}

platform::CopyRecord FaultyFileSystem::CopyFile(const QString &source, const QString &destination, bool keepBoth)
{
    enter("CopyFile", source);
    return m_inner->CopyFile(source, destination, keepBoth);
}

void FaultyFileSystem::VerifyCopy(const QString &destination, const platform::CopyRecord &record)
{
    enter("VerifyCopy", destination);
    m_inner->VerifyCopy(destination, record);
}

qint64 FaultyFileSystem::CopySize(const QString &destination, const platform::CopyRecord &record)
{
    enter("CopySize", destination);
    return m_inner->CopySize(destination, record);
}

void FaultyFileSystem::AppendToFile(const QString &path, const QByteArray &text)
{
    enter("AppendToFile", path);
    m_inner->AppendToFile(path, text);
}

void FaultyFileSystem::DeleteCopied(const QString &path, const platform::CopyRecord &record)
{
    enter("DeleteCopied", path);
    m_inner->DeleteCopied(path, record);
}

void FaultyFileSystem::DeleteFolder(const QString &path, bool force)
{
    enter("DeleteFolder", path);
    m_inner->DeleteFolder(path, force);
}

void FaultyFileSystem::DeleteFile(const QString &path, bool force)
{
    enter("DeleteFile", path);
    m_inner->DeleteFile(path, force);
}

void FaultyFileSystem::CreateFolder(const QString &path)
{
    enter("CreateFolder", path);
    m_inner->CreateFolder(path);
}

void FaultyFileSystem::DeleteLeftoverParts(const QString &folder)
{
    enter("DeleteLeftoverParts", folder);
    m_inner->DeleteLeftoverParts(folder);
}

platform::Overlap FaultyFileSystem::Overlapping(const QString &drive, const QString &folder)
{
    enter("Overlapping", folder);
    return m_inner->Overlapping(drive, folder);
}

void FaultyFileSystem::Flush(const QString &path)
{
    enter("Flush", path);
    m_inner->Flush(path);
}

void FaultyFileSystem::MakeWritable(const QString &drive)
{
    enter("MakeWritable", drive);
    m_inner->MakeWritable(drive);
}

bool FaultyFileSystem::SameDiskette(const QString &drive)
{
    enter("SameDiskette", drive);
    return m_inner->SameDiskette(drive);
}

void FaultyFileSystem::Release(const QString &drive)
{
    enter("Release", drive);
    m_inner->Release(drive);
}
