#include "window/Form_Main.h"

#include "platform/Failure.h"
#include "platform/Timer.h"

#include <QCheckBox>
#include <QLabel>
#include <QHash>

#include <cerrno>

namespace {

const QString kErrorTitle = QStringLiteral("Ошибка!");

QString folderNotCopied(const QString &path)
{
    return QStringLiteral("Дискета неисправна. Не удалось скопировать директорию ") + path
        + QStringLiteral(". Копирование остановлено.");
}

QString fileNotCopied(const QString &path)
{
    return QStringLiteral("Дискета неисправна. Не удалось скопировать файл ") + path
        + QStringLiteral(". Программа остановлена.");
}

QString notCleared(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive
        + QStringLiteral(" не очищена. Очистите дискету вручную. Программа остановлена, чтобы не зацикливать "
                         "копирование.");
}

// One step of the pass after the probe: a failure is not reported, the
// caller learns only whether the step went through.
template <typename Action>
bool passes(Action &&action)
{
    try {
        action();
        return true;
    } catch (...) {
        return false;
    }
}

// Where a top-level item of the diskette is copied to. Without a save folder
// (the window's startup could not set it) there is nowhere to copy to, and
// the copy fails rather than landing anywhere else.
QString destinationOf(const QString &saveFolder, const platform::Item &item)
{
    if (saveFolder.isEmpty())
        throw platform::Failure(ENOENT, QStringLiteral("Папка сохранения не задана."));
    return saveFolder + QStringLiteral("\\") + item.Name;
}

} // namespace

// One pass over one drive: the probe, then the copy and its checks, then the
// erase or the stop. The diskette is erased only when every top-level item
// on it was copied and its copy checked, and then only those items.
void Form_Main::vGet_Data(const QString &Drive)
{
    platform::FileSystem *files = nullptr;
    // Whatever the service mounted for this pass is flushed and let go. A
    // failure here is passed over: what had to be copied is copied by now.
    const auto release = [this, &Drive] { passes([&] { fileSystem().Release(Drive); }); };

    int step = 1;
    try {
        // The probe ends with its status text and step 80.
        const auto endProbe = [&](int captionStep, const QString &caption) {
            step = captionStep;
            Label_Status->setText(caption);
            release();
            step = 80;
            Timer_LED->setEnabled(true);
        };

        step = 4;
        if (!Timer_Run->Enabled())
            return;
        step = 5;
        setStatusBackground(QColor(0, 255, 0));
        step = 6;
        services().refresh(this);
        step = 7;
        files = &fileSystem();
        if (!files->DriveExists(Drive))
            return endProbe(78, QStringLiteral("Дисковод ") + Drive + QStringLiteral(" не найден."));
        step = 8;
        if (!files->FolderExists(Drive))
            return endProbe(75, QStringLiteral("Дискета ") + Drive + QStringLiteral(" отсутствует."));
        step = 9;
        const bool noFiles = files->Files(Drive).isEmpty();
        const bool noFolders = files->SubFolders(Drive).isEmpty();
        if (noFiles && noFolders)
            return endProbe(72, QStringLiteral("Дискета ") + Drive + QStringLiteral(" пуста."));
    } catch (...) {
        showErrorReport(QStringLiteral("vGet_Data"), platform::Failure::current(), step);
        release();
        return;
    }

    // From here on no failure is reported. A copy that cannot be shown to be
    // good ends the pass with its message and stops polling, and nothing is
    // erased; a failing yield, caption or erase is passed over.
    step = 10;
    try {
        double Folders_Seen = 0;
        double Folders_Verified = 0;
        double Files_Seen = 0;
        double Files_Verified = 0;
        platform::Item Folder_Item;
        platform::Item File_Item;
        // The top-level items whose copies passed their checks, by name, with
        // the size they had then: the erase deletes these and nothing else,
        // and only while they still have that size, so that what was written
        // to them since (or a diskette swapped for one with the same names)
        // is not erased uncopied.
        QHash<QString, qint64> foldersCopied;
        QHash<QString, qint64> filesCopied;
        const QString root = Drive + QStringLiteral("\\");

        const auto stopCopying = [&](int messageStep, const QString &message) {
            step = messageStep;
            passes([&] { services().messageBox(this, message, platform::MessageStyle::Critical, kErrorTitle); });
            step = messageStep + 1;
            vSet_Run(false);
            release();
        };

        step = 11;
        passes([&] { Label_Status->setText(QStringLiteral("Дискета ") + Drive + QStringLiteral(" копируется...")); });

        step = 12;
        QList<platform::Item> folders;
        if (!passes([&] { folders = files->SubFolders(Drive); }))
            return stopCopying(20, folderNotCopied(root));
        for (const platform::Item &item : folders) {
            Folder_Item = item;
            step = 13;
            passes([&] { services().yield(); });
            step = 14;
            Folders_Seen += 1;
            step = 15;
            QString destination;
            if (!passes([&] {
                    destination = destinationOf(Save_Folder, Folder_Item);
                    files->CopyFolder(Folder_Item.Path, destination, true);
                }))
                return stopCopying(20, folderNotCopied(Folder_Item.Path));
            step = 16;
            bool copied = false;
            if (!passes([&] { copied = files->FolderExists(destination); }))
                return stopCopying(20, folderNotCopied(Folder_Item.Path));
            if (!copied)
                return stopCopying(25, folderNotCopied(Folder_Item.Path));
            step = 17;
            qint64 size = -1;
            bool sameSize = false;
            if (!passes([&] {
                    size = files->FolderSize(Folder_Item.Path);
                    sameSize = files->FolderSize(destination) == size;
                })
                || !sameSize)
                return stopCopying(20, folderNotCopied(Folder_Item.Path));
            step = 18;
            Folders_Verified += 1;
            foldersCopied.insert(Folder_Item.Name, size);
            step = 29;
        }

        step = 30;
        QList<platform::Item> fileList;
        if (!passes([&] { fileList = files->Files(Drive); }))
            return stopCopying(38, fileNotCopied(root));
        for (const platform::Item &item : fileList) {
            File_Item = item;
            step = 31;
            passes([&] { services().yield(); });
            step = 32;
            Files_Seen += 1;
            step = 33;
            QString destination;
            if (!passes([&] {
                    destination = destinationOf(Save_Folder, File_Item);
                    files->CopyFile(File_Item.Path, destination, true);
                }))
                return stopCopying(38, fileNotCopied(File_Item.Path));
            step = 34;
            bool copied = false;
            if (!passes([&] { copied = files->FileExists(destination); }))
                return stopCopying(38, fileNotCopied(File_Item.Path));
            if (!copied)
                return stopCopying(43, fileNotCopied(File_Item.Path));
            step = 35;
            qint64 size = -1;
            bool sameSize = false;
            if (!passes([&] {
                    size = files->FileSize(File_Item.Path);
                    sameSize = files->FileSize(destination) == size;
                })
                || !sameSize)
                return stopCopying(38, fileNotCopied(File_Item.Path));
            step = 36;
            Files_Verified += 1;
            filesCopied.insert(File_Item.Name, size);
            step = 47;
        }

        step = 48;
        if (Folders_Seen != Folders_Verified || Files_Seen != Files_Verified) {
            release();
            step = 80;
            passes([&] { Timer_LED->setEnabled(true); });
            return;
        }
        step = 49;
        passes([&] { Label_Status->setText(QStringLiteral("Дискета ") + Drive + QStringLiteral(" скопирована.")); });
        step = 50;
        bool erase = true;
        passes([&] { erase = Check_Delete->isChecked(); });
        if (erase) {
            // The copies are on the disk before anything is erased, so that a
            // power cut right after the erase cannot take them with it.
            if (!passes([&] { files->Flush(Save_Folder); }))
                return stopCopying(20, folderNotCopied(root));
            step = 51;
            passes([&] { Label_Status->setText(QStringLiteral("Дискета ") + Drive + QStringLiteral(" стирается...")); });

            step = 52;
            // The diskette is listed afresh, but only what this pass copied
            // and checked is deleted: anything that came since stays, and the
            // final check then finds it.
            QList<platform::Item> onDiskette;
            if (!passes([&] { onDiskette = files->SubFolders(Drive); }))
                onDiskette = {Folder_Item};
            for (const platform::Item &item : onDiskette) {
                Folder_Item = item;
                step = 53;
                passes([&] { services().yield(); });
                step = 54;
                const auto copied = foldersCopied.constFind(Folder_Item.Name);
                if (copied != foldersCopied.constEnd())
                    passes([&] {
                        if (files->FolderSize(Folder_Item.Path) == *copied)
                            files->DeleteFolder(Folder_Item.Path, true);
                    });
                step = 55;
            }

            step = 56;
            if (!passes([&] { onDiskette = files->Files(Drive); }))
                onDiskette = {File_Item};
            for (const platform::Item &item : onDiskette) {
                File_Item = item;
                step = 57;
                passes([&] { services().yield(); });
                step = 58;
                const auto copied = filesCopied.constFind(File_Item.Name);
                if (copied != filesCopied.constEnd())
                    passes([&] {
                        if (files->FileSize(File_Item.Path) == *copied)
                            files->DeleteFile(File_Item.Path, true);
                    });
                step = 59;
            }

            step = 60;
            // The erase is written to the diskette before it is checked. A
            // diskette that cannot be flushed or read is not known to be
            // cleared.
            bool cleared = false;
            passes([&] {
                files->Flush(Drive);
                cleared = files->FolderSize(Drive) == 0;
            });
            if (cleared) {
                step = 61;
                passes([&] { Label_Status->setText(QStringLiteral("Дискета ") + Drive + QStringLiteral(" очищена.")); });
            } else {
                step = 63;
                passes([&] {
                    services().messageBox(this, notCleared(Drive), platform::MessageStyle::Critical, kErrorTitle);
                });
                step = 64;
                vSet_Run(false);
            }
        } else {
            // Erasing is off: polling stops, so the same diskette is not
            // copied again at every tick.
            step = 67;
            vSet_Run(false);
        }
        release();
        step = 69;
        passes([&] { services().Beep(2000, 500); });
        step = 80;
        passes([&] { Timer_LED->setEnabled(true); });
    } catch (...) {
        // Nothing after the probe is reported; whatever failed outside its
        // own step ends the pass here, and no erase it had not reached runs.
        release();
    }
}
