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

// What the pass does differently for the diskette's top-level folders and
// its top-level files, with the numbers of the steps that do it.
struct ItemKind
{
    QList<platform::Item> (platform::FileSystem::*list)(const QString &);
    void (platform::FileSystem::*copy)(const QString &, const QString &, bool);
    bool (platform::FileSystem::*exists)(const QString &);
    qint64 (platform::FileSystem::*size)(const QString &);
    void (platform::FileSystem::*remove)(const QString &, bool);
    QString (*notCopied)(const QString &);
    int listStep;    // the loop's start; yield, count, copy, exists, size, verified follow it
    int yieldStep;
    int messageStep; // the message of a copy that cannot be shown good
    int missingStep; // the message of a copy that is not there
    int nextStep;
    int eraseStep;   // the erase loop's start; yield, delete, next follow it
};

const ItemKind kFolders{&platform::FileSystem::SubFolders,
                        &platform::FileSystem::CopyFolder,
                        &platform::FileSystem::FolderExists,
                        &platform::FileSystem::FolderSize,
                        &platform::FileSystem::DeleteFolder,
                        folderNotCopied,
                        12, 13, 20, 25, 29, 52};

const ItemKind kFiles{&platform::FileSystem::Files,
                      &platform::FileSystem::CopyFile,
                      &platform::FileSystem::FileExists,
                      &platform::FileSystem::FileSize,
                      &platform::FileSystem::DeleteFile,
                      fileNotCopied,
                      30, 31, 38, 43, 47, 56};

} // namespace

// One pass over one drive: the probe, then the copy and its checks, then the
// erase or the stop. The diskette is erased only when every top-level item
// on it was copied and its copy checked, and then only those items.
void Form_Main::vGet_Data(const QString &Drive)
{
    platform::FileSystem *files = nullptr;
    // Whatever the service mounted for this pass is flushed and let go. A
    // failure here is passed over: what had to be copied is copied by now.
    // Once let go, the drive is not touched again in this pass.
    bool released = false;
    const auto release = [this, &Drive, &released] {
        if (!released)
            passes([&] { fileSystem().Release(Drive); });
        released = true;
    };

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
        // The diskette is let go before the report is shown: while the box
        // is open the user may take it out.
        const platform::Failure failure = platform::Failure::current();
        release();
        showErrorReport(QStringLiteral("vGet_Data"), failure, step);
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

        // The diskette is let go before the message is shown, so that it can
        // be taken out while the box is open.
        const auto stopCopying = [&](int messageStep, const QString &message) {
            release();
            step = messageStep;
            passes([&] { services().messageBox(this, message, platform::MessageStyle::Critical, kErrorTitle); });
            step = messageStep + 1;
            vSet_Run(false);
        };

        step = 11;
        passes([&] { Label_Status->setText(QStringLiteral("Дискета ") + Drive + QStringLiteral(" копируется...")); });

        // The folder loop (steps 12 to 29) and the file loop (steps 30 to
        // 47) are one loop over a kind of item. Any step that cannot show the
        // copy good stops the pass; true when every item passed.
        const auto copyAll = [&](const ItemKind &kind, platform::Item &current, double &seen, double &verified,
                                 QHash<QString, qint64> &checked) {
            step = kind.listStep;
            QList<platform::Item> items;
            if (!passes([&] { items = (files->*kind.list)(Drive); })) {
                stopCopying(kind.messageStep, kind.notCopied(root));
                return false;
            }
            for (const platform::Item &item : items) {
                current = item;
                step = kind.yieldStep;
                passes([&] { services().yield(); });
                step = kind.yieldStep + 1;
                seen += 1;
                step = kind.yieldStep + 2;
                QString destination;
                if (!passes([&] {
                        destination = destinationOf(Save_Folder, current);
                        (files->*kind.copy)(current.Path, destination, true);
                    })) {
                    stopCopying(kind.messageStep, kind.notCopied(current.Path));
                    return false;
                }
                step = kind.yieldStep + 3;
                bool copied = false;
                if (!passes([&] { copied = (files->*kind.exists)(destination); })) {
                    stopCopying(kind.messageStep, kind.notCopied(current.Path));
                    return false;
                }
                if (!copied) {
                    stopCopying(kind.missingStep, kind.notCopied(current.Path));
                    return false;
                }
                step = kind.yieldStep + 4;
                qint64 size = -1;
                bool sameSize = false;
                if (!passes([&] {
                        size = (files->*kind.size)(current.Path);
                        sameSize = (files->*kind.size)(destination) == size;
                    })
                    || !sameSize) {
                    stopCopying(kind.messageStep, kind.notCopied(current.Path));
                    return false;
                }
                step = kind.yieldStep + 5;
                verified += 1;
                checked.insert(current.Name, size);
                step = kind.nextStep;
            }
            return true;
        };

        if (!copyAll(kFolders, Folder_Item, Folders_Seen, Folders_Verified, foldersCopied))
            return;
        if (!copyAll(kFiles, File_Item, Files_Seen, Files_Verified, filesCopied))
            return;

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
            // Up to here the diskette was only read; only the erase writes
            // to it. A diskette that cannot be made writable (write-protected)
            // is left as it is, and the erase below then finds it so.
            passes([&] { files->MakeWritable(Drive); });

            // The two erase loops, steps 52 to 55 and 56 to 59. The diskette
            // is listed afresh, but only what this pass copied and checked is
            // deleted, and only while it still has the size it was checked
            // with: anything that came or changed since stays, and the final
            // check then finds it.
            const auto eraseChecked = [&](const ItemKind &kind, platform::Item &current,
                                          const QHash<QString, qint64> &checked) {
                step = kind.eraseStep;
                QList<platform::Item> onDiskette;
                if (!passes([&] { onDiskette = (files->*kind.list)(Drive); }))
                    onDiskette = {current};
                for (const platform::Item &item : onDiskette) {
                    current = item;
                    step = kind.eraseStep + 1;
                    passes([&] { services().yield(); });
                    step = kind.eraseStep + 2;
                    const auto copied = checked.constFind(current.Name);
                    if (copied != checked.constEnd())
                        passes([&] {
                            if ((files->*kind.size)(current.Path) == *copied)
                                (files->*kind.remove)(current.Path, true);
                        });
                    step = kind.eraseStep + 3;
                }
            };
            eraseChecked(kFolders, Folder_Item, foldersCopied);
            eraseChecked(kFiles, File_Item, filesCopied);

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
                // The box tells the user to take the diskette out and clean
                // it: it is let go first.
                release();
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
