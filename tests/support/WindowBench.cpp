// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/WindowBench.h"

#include "platform/linux/DriveFileSystem.h"

// Builds the form over a factory that stacks the fault-injecting wrapper on the real file-system
// service, and lets a test drop what startup recorded.
void WindowBench::open(Options options)
{
    services.folder = options.program;
    services.documents = options.documents;
    std::shared_ptr<platform::DriveMap> drives = options.drives ? options.drives : folderDrives({});
    window = std::make_unique<Form_Main>(services, [this, drives, prepare = std::move(options.beforeStartup)] {
        auto faulty = std::make_unique<FaultyFileSystem>(std::make_unique<platform::DriveFileSystem>(drives));
        // Taken before the return hands ownership to the caller; the bench keeps only this
        // non-owning pointer.
        files = faulty.get();
        if (prepare)
            prepare(*faulty);
        return faulty;
    });
}

void WindowBench::forgetStartup()
{
    services.messages.clear();
    // Still null if the factory in open() has not run; then only the messages are cleared.
    if (files)
        files->forget();
}

std::shared_ptr<platform::FolderDriveMap> folderDrives(std::initializer_list<platform::FolderDriveMap::Entry> entries,
                                                       bool requireMount)
{
    return std::make_shared<platform::FolderDriveMap>(entries, requireMount);
}
