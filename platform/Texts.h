// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cerrno>

// Every text the program shows, in one table: the window's title and
// captions, the status line and the messages. They are the program's fixed
// words, used exactly (punctuation and trailing blanks included); texts put
// together from pieces are put together here.
namespace texts {

// The application's title: the window's caption and the title of message
// boxes. The version is the build's (project() in CMakeLists.txt).
inline const QString kApplicationTitle = QStringLiteral("Ostrivel v." OSTRIVEL_VERSION);
// The save folder's name beside the program.
inline const QString kSaveFolderName = QStringLiteral("Сохраненное");

// Captions of the window's controls.
inline const QString kStart = QStringLiteral("ПУСК");
inline const QString kStop = QStringLiteral("СТОП");
inline const QString kDriveA = QStringLiteral("A:\\");
inline const QString kDriveB = QStringLiteral("B:\\");
inline const QString kEraseAfterCopy = QStringLiteral("Очищать после копирования данных");
inline const QString kInterval = QStringLiteral("Интервал опроса, сек.");
// Why the computer is kept from sleeping while the drives are polled, as
// the desktop shows it.
inline const QString kSleepInhibited = QStringLiteral("Идёт перенос дискет: опрос дисководов включён");

// The one line the program writes to its standard error when it finds no
// display to open its window on, and ends: why each display it tried could
// not be had.
inline QString noDisplay(const QStringList &missing)
{
    return QStringLiteral("ostrivel: окну программы негде открыться, экрана нет (") + missing.join(QStringLiteral("; "))
        + QStringLiteral("). Запустите программу на рабочем столе.");
}
// What noDisplay() says of each display it tried.
inline const QString kNoX11Display = QStringLiteral("переменная DISPLAY не задана");
inline QString x11Unreachable(const QString &name)
{
    return QStringLiteral("к экрану X11 ") + name + QStringLiteral(" не подключиться");
}
inline const QString kNoWaylandRuntime = QStringLiteral("для экрана Wayland не задана переменная XDG_RUNTIME_DIR");
inline QString waylandUnreachable(const QString &path)
{
    return QStringLiteral("к экрану Wayland ") + path + QStringLiteral(" не подключиться");
}

// The status line.
inline const QString kWaiting = QStringLiteral("Ожидание запуска.");
// No save folder could be made at startup: no diskette is touched.
inline const QString kNoSaveFolder = QStringLiteral("Нет папки сохранения.");
inline QString driveMissing(const QString &drive)
{
    return QStringLiteral("Дисковод ") + drive + QStringLiteral(" не найден.");
}
inline QString disketteAbsent(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" отсутствует.");
}
inline QString disketteEmpty(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" пуста.");
}
inline QString copying(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" копируется...");
}
inline QString copied(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" скопирована.");
}
inline QString erasing(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" стирается...");
}
inline QString cleared(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" очищена.");
}

// The program's own words for the operating system's errno values, whatever
// the locale (the C library's are English under C.UTF-8).
struct SystemErrorText
{
    int error;
    QStringView text;
};
inline constexpr SystemErrorText kSystemErrors[] = {
    {ENOENT, u"Нет такого файла или папки"},
    {EACCES, u"Доступ запрещён"},
    {EPERM, u"Операция не позволена"},
    {EIO, u"Ошибка ввода-вывода"},
    {ENOSPC, u"На диске не осталось места"},
    {EDQUOT, u"Превышена дисковая квота"},
    {EROFS, u"Файловая система доступна только для чтения"},
    {ENAMETOOLONG, u"Слишком длинное имя файла"},
    {EBUSY, u"Устройство или ресурс заняты"},
    {ENXIO, u"Нет такого устройства или адреса"},
    {ENOMEDIUM, u"Носитель не найден"},
    {EMEDIUMTYPE, u"Неверный тип носителя"},
    {EEXIST, u"Файл уже существует"},
    {ENOTDIR, u"Это не папка"},
    {EISDIR, u"Это папка"},
    {ENOTEMPTY, u"Папка не пуста"},
    {EINVAL, u"Недопустимый аргумент"},
    {ELOOP, u"Слишком много уровней символьных ссылок"},
    {EXDEV, u"Ссылка между разными устройствами недопустима"},
    {EMFILE, u"Слишком много открытых файлов"},
    {ENFILE, u"Слишком много открытых файлов в системе"},
    {ENOMEM, u"Недостаточно памяти"},
    {EFBIG, u"Файл слишком велик"},
    {ENODEV, u"Нет такого устройства"},
    {EOPNOTSUPP, u"Операция не поддерживается"},
    {ESTALE, u"Устаревший дескриптор файла"},
    {ETIMEDOUT, u"Время ожидания истекло"},
    {EAGAIN, u"Ресурс временно недоступен"},
    {EINTR, u"Системный вызов прерван"},
    {ECANCELED, u"Операция отменена"},
    {EOVERFLOW, u"Значение слишком велико для типа данных"},
    {ETXTBSY, u"Исполняемый файл занят"},
    {EFAULT, u"Неверный адрес"},
    {ENOSYS, u"Функция не реализована"},
    {ESRCH, u"Нет такого процесса"},
    {EBADF, u"Неверный дескриптор файла"},
    {EMLINK, u"Слишком много ссылок"},
    {ENOTBLK, u"Нужно блочное устройство"},
    {ENOTTY, u"Неподходящая операция для устройства"},
    {EPIPE, u"Канал разорван"},
    {ERANGE, u"Результат вне допустимого диапазона"},
    {ENODATA, u"Нет данных"},
    {EBADMSG, u"Данные повреждены"},
    {EUCLEAN, u"Структура файловой системы повреждена"},
    {EREMOTEIO, u"Ошибка ввода-вывода на удалённом устройстве"},
    {ENOLCK, u"Нет свободных блокировок"},
    {EDEADLK, u"Предотвращена взаимная блокировка"},
    {ECHILD, u"Нет дочерних процессов"},
    {E2BIG, u"Слишком длинный список аргументов"},
    {ENOEXEC, u"Неверный формат исполняемого файла"},
    {ENOTCONN, u"Нет соединения"},
    {ECONNREFUSED, u"В соединении отказано"},
    {ENOKEY, u"Нет нужного ключа"},
};
// The words for an errno, and a number that is not among them as
// "Системная ошибка N".
inline QString systemError(int error)
{
    for (const SystemErrorText &entry : kSystemErrors) {
        if (entry.error == error)
            return entry.text.toString();
    }
    return QStringLiteral("Системная ошибка ") + QString::number(error);
}
// An exception that is no failure of the system's: its own text is for the
// developer, not for the user.
inline const QString kInternalError = QStringLiteral("Внутренняя ошибка программы");
// An exception that is not even one of the library's.
inline const QString kUnknownError = QStringLiteral("Неизвестная ошибка.");
// A text that is not a number, a number that does not fit (platform's
// kTypeMismatch and kOverflow) and a negative interval for a timer.
inline const QString kTypeMismatch = QStringLiteral("Несоответствие типа");
inline const QString kOverflow = QStringLiteral("Переполнение");
inline const QString kInvalidPropertyValue = QStringLiteral("Недопустимое значение свойства");
// A second catcher of the signals that end the program.
inline const QString kEndSignalsTaken = QStringLiteral("Сигналы завершения уже перехвачены.");
// What udisks2 answered, in the program's words (its own are English):
// by its error's name, and by the system's reason that its message gives.
inline const QString kUdisksNotAllowed = QStringLiteral("служба udisks2 не дала на это разрешения");
inline const QString kUdisksRefused = QStringLiteral("служба udisks2 отказала");
inline const QString kUdisksUnavailable = QStringLiteral("служба udisks2 недоступна");
inline QString udisksSaid(const QString &reason)
{
    return QStringLiteral("служба udisks2: ") + reason;
}
inline QString udisksNotMounted(const QString &reason)
{
    return QStringLiteral("Дискету не удалось смонтировать: ") + reason + QLatin1Char('.');
}
inline QString udisksNotUnmounted(const QString &reason)
{
    return QStringLiteral("Дискету не удалось отключить: ") + reason + QLatin1Char('.');
}
// What mounting a diskette and letting it go fail with: udisks2 tells of a
// mount it does not show, or of none for writing, or no one may mount, the
// kernel knows not the file system, the diskette is write-protected, or its
// files are still open.
inline const QString kUdisksMountedNowhere =
    QStringLiteral("Служба udisks2 считает дискету смонтированной, но её нигде не видно.");
inline const QString kNoOneToMount = QStringLiteral("Дискету некому смонтировать: служба udisks2 недоступна, а без неё "
                                                    "смонтировать дискету может только root.");
inline QString unknownFileSystem(const QString &fileSystem)
{
    return QStringLiteral("Ядро системы не знает файловую систему %1, дискету не смонтировать.").arg(fileSystem);
}
inline const QString kUdisksNoMountFolder =
    QStringLiteral("Служба udisks2 не назвала папку, куда смонтировала дискету.");
inline const QString kWriteProtected = QStringLiteral("Дискета защищена от записи.");
inline const QString kUdisksNotWritable = QStringLiteral("Служба udisks2 не смонтировала дискету для записи.");
inline const QString kFilesStillOpen =
    QStringLiteral("Дискету не удалось отключить: её файлы открыты другой программой. "
                   "Не вынимайте дискету, пока её не отключит следующий опрос.");

// The description in the error report of a pass refused because the save
// folder and the diskette lie one in the other (a link or a mount made them
// so): a copy would read what it writes, and the erase would take both.
inline QString saveFolderIsDiskette(const QString &folder, const QString &drive)
{
    return QStringLiteral("Папка сохранения ") + folder + QStringLiteral(" — это сама дискета ") + drive
        + QStringLiteral(". Ничего не скопировано и не стёрто, опрос остановлен.");
}
inline QString saveFolderOnDiskette(const QString &folder, const QString &drive)
{
    return QStringLiteral("Папка сохранения ") + folder + QStringLiteral(" находится на дискете ") + drive
        + QStringLiteral(". Ничего не скопировано и не стёрто, опрос остановлен.");
}
inline QString disketteInSaveFolder(const QString &folder, const QString &drive)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" находится внутри папки сохранения ") + folder
        + QStringLiteral(". Ничего не скопировано и не стёрто, опрос остановлен.");
}
// Russian words after a number: 1 сектор, 2 сектора, 5 секторов.
inline QString counted(qint64 n, const QString &one, const QString &few, const QString &many)
{
    const qint64 tens = n % 100;
    const qint64 units = n % 10;
    const QString &word = tens >= 11 && tens <= 14 ? many : units == 1 ? one : units >= 2 && units <= 4 ? few : many;
    return QString::number(n) + QLatin1Char(' ') + word;
}
// A diskette's format as the user knows it: "1680 КБ (21 сектор на дорожке, 2 стороны)".
inline QString diskFormat(qint64 bytes, int sectorsPerTrack, int heads)
{
    QString text = QString::number(bytes / 1024) + QStringLiteral(" КБ");
    if (sectorsPerTrack > 0 && heads > 0)
        text += QStringLiteral(" (")
            + counted(sectorsPerTrack, QStringLiteral("сектор"), QStringLiteral("сектора"), QStringLiteral("секторов"))
            + QStringLiteral(" на дорожке, ")
            + counted(heads, QStringLiteral("сторона"), QStringLiteral("стороны"), QStringLiteral("сторон"))
            + QLatin1Char(')');
    return text;
}
// The end of every refusal of a diskette: nothing of it was touched.
inline const QString kNothingTouched = QStringLiteral(" Ничего не скопировано и не стёрто, опрос остановлен.");
// What the user does with a refused diskette: take it out first, or the
// next poll refuses the same diskette again.
inline const QString kTakeOutFirst =
    QStringLiteral(" Выньте дискету, прежде чем нажать «ПУСК», иначе программа снова её отвергнет.");
// What saves the files of a diskette that cannot be read as it is: a tool
// made for damaged media, working on an image, never on the diskette.
inline const QString kRescueTool =
    QStringLiteral(" Файлы с неё можно спасти программой для повреждённых носителей: снимите с дискеты образ "
                   "(например, программой ddrescue) и проверьте образ программой fsck.fat, а не саму дискету.");
// The message of a diskette whose format the drive reads wrong and cannot
// be set to: its files would be read as other bytes.
inline QString formatUnreadable(const QString &drive, const QString &diskette, const QString &driveReads,
                                const QString &why)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" размечена в формате ") + diskette
        + QStringLiteral(", а дисковод читает её как ") + driveReads
        + QStringLiteral(": её файлы прочитались бы неверно. Дисковод не удалось перенастроить на её формат (") + why
        + QStringLiteral(").") + kNothingTouched + kTakeOutFirst;
}
// What formatUnreadable() gives as why: the diskette is someone else's
// mount, the drive kept its format, or the boot sector is unreadable in the
// format set.
inline const QString kFormatMountedElsewhere = QStringLiteral("дискета уже смонтирована другой программой");
inline const QString kFormatNotTaken = QStringLiteral("дисковод не принял формат");
inline const QString kBootUnreadableInFormat = QStringLiteral("в новом формате загрузочный сектор не читается");
// The same in a drive that sets its format itself (a USB drive): only a
// built-in drive is set to a diskette's format (DMF among them).
inline QString formatFixedByDrive(const QString &drive, const QString &diskette, const QString &driveReads)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" размечена в формате ") + diskette
        + QStringLiteral(", а дисковод читает её как ") + driveReads
        + QStringLiteral(": её файлы прочитались бы неверно, а этот дисковод (USB) на другой формат не "
                         "перенастраивается.")
        + kNothingTouched
        + QStringLiteral(" Выньте дискету, прежде чем нажать «ПУСК», и вставьте её во встроенный дисковод: его "
                         "программа перенастраивает на формат дискеты (так читаются и дискеты DMF).");
}
// The same, told from the sizes alone: the file system holds more than the
// drive can read of the diskette.
inline QString formatTooBig(const QString &drive, qint64 fileSystemBytes, qint64 driveBytes)
{
    return QStringLiteral("Файловая система дискеты ") + drive + QStringLiteral(" (")
        + QString::number(fileSystemBytes / 1024) + QStringLiteral(" КБ) больше, чем дисковод может с неё прочитать (")
        + QString::number(driveBytes / 1024)
        + QStringLiteral(" КБ): дискета другого формата, её файлы прочитались бы неверно.") + kNothingTouched
        + kTakeOutFirst;
}
// The message of a diskette whose file system is damaged: the kernel would
// change it even to read it, and would copy one file's bytes as another's.
// It is not mounted.
inline QString fileSystemDamaged(const QString &drive, const QStringList &findings)
{
    return QStringLiteral("Файловая система дискеты ") + drive + QStringLiteral(" повреждена: ")
        + findings.join(QStringLiteral("; "))
        + QStringLiteral(". Дискета не смонтирована, чтобы система её не изменила.") + kNothingTouched + kTakeOutFirst
        + kRescueTool;
}
// Why a diskette whose file system is damaged, and that was therefore read
// by the program itself and never mounted, is not erased: how many of the
// files found were saved (those whose entries and clusters are sound), what
// else is damaged, and each file or folder left out with why. A damaged file
// is left out whole rather than copied in part.
inline QString rescuedNotErased(qint64 saved, qint64 found, const QStringList &damage, const QStringList &leftOut)
{
    QString text = QStringLiteral("файловая система дискеты повреждена, поэтому программа не смонтировала дискету и "
                                  "ничего на неё не записала, а прочитала её сама. Сохранено файлов: ")
        + QString::number(saved) + QStringLiteral(" из ") + QString::number(found)
        + QStringLiteral(" найденных, те, чьи записи и кластеры целы.");
    if (!damage.isEmpty())
        text += QStringLiteral(" Повреждено также: ") + damage.join(QStringLiteral("; ")) + QLatin1Char('.');
    if (!leftOut.isEmpty())
        text += QStringLiteral(" Не скопированы, потому что повреждены: ") + leftOut.join(QStringLiteral("; "))
            + QLatin1Char('.') + kRescueTool;
    return text;
}
// What rescuedNotErased() says of a file or folder left out.
inline QString rescueInsideDamaged(const QString &path, const QString &folder)
{
    return path + QStringLiteral(": лежит в повреждённой папке ") + folder;
}
inline QString rescueNoName(const QString &path)
{
    return path + QStringLiteral(": у записи нет имени, под которым её показала бы система");
}
inline QString rescueSameName(const QString &path)
{
    return path + QStringLiteral(": такое же имя у другой записи той же папки");
}
// The folder for rescued diskettes is not this user's alone.
inline QString rescueFolderNotPrivate(const QString &folder)
{
    return QStringLiteral("Папка ") + folder + QStringLiteral(" доступна не только этому пользователю.");
}
// One finding of fileSystemDamaged(): the FAT or a folder could not be read.
inline QString serviceAreasUnreadable(const QString &reason)
{
    return QStringLiteral("её служебные области не читаются (") + reason + QLatin1Char(')');
}
// The message of a diskette whose boot sector has a field that the system
// refuses, or that places the volume's parts where they cannot be read.
inline QString bootSectorDamaged(const QString &drive, const QString &fault)
{
    return QStringLiteral("Загрузочный сектор дискеты ") + drive + QStringLiteral(" повреждён: ") + fault
        + QStringLiteral(", поэтому её файлы не прочитать.") + kNothingTouched + kTakeOutFirst + kRescueTool;
}
// What bootSectorDamaged() names, one text a field, as the system would
// take it: first what it refuses to mount, then what it would mount and
// then fail to read.
inline QString bootReservedSectors(qint64 count)
{
    return QStringLiteral("число резервных секторов ") + QString::number(count);
}
inline QString bootFatCount(int count)
{
    return QStringLiteral("число копий FAT ") + QString::number(count);
}
inline QString bootMediaByte(int media)
{
    return QStringLiteral("недопустимый байт типа носителя 0x")
        + QString::number(media, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}
inline QString bootSectorSize(int bytes)
{
    return QStringLiteral("недопустимый размер сектора ") + QString::number(bytes) + QStringLiteral(" байт");
}
inline QString bootSectorsPerCluster(int count)
{
    return QStringLiteral("недопустимое число секторов в кластере ") + QString::number(count);
}
inline const QString kBootNoFatSize = QStringLiteral("размер таблицы FAT 0 секторов");
inline QString bootRootEntries(int count, int perSector)
{
    return QStringLiteral("число записей корневой папки ") + QString::number(count) + QStringLiteral(" не кратно ")
        + QString::number(perSector);
}
inline const QString kBootNoSectors = QStringLiteral("число секторов тома 0");
inline QString bootReservedPastEnd(qint64 reserved, qint64 total)
{
    return QStringLiteral("резервных секторов ") + QString::number(reserved) + QStringLiteral(", а в томе всего ")
        + QString::number(total);
}
inline QString bootFatsPastEnd(int count, qint64 sectors, qint64 total)
{
    return QStringLiteral("копии FAT (") + QString::number(count) + QStringLiteral(" по ") + QString::number(sectors)
        + QStringLiteral(" секторов) не умещаются в томе из ") + QString::number(total) + QStringLiteral(" секторов");
}
inline QString bootRootPastEnd(int entries, qint64 total)
{
    return QStringLiteral("корневая папка на ") + QString::number(entries)
        + QStringLiteral(" записей не оставляет места для файлов в томе из ") + QString::number(total)
        + QStringLiteral(" секторов");
}
inline QString bootTooManyClusters(qint64 clusters, int fatBits)
{
    return QStringLiteral("кластеров ") + QString::number(clusters) + QStringLiteral(", больше, чем вмещает FAT")
        + QString::number(fatBits);
}
inline QString bootRootCluster(qint64 cluster)
{
    return QStringLiteral("корневая папка FAT32 начинается с кластера ") + QString::number(cluster)
        + QStringLiteral(" вне тома");
}
inline QString bootPastDrive(qint64 total, qint64 driveReads)
{
    return QStringLiteral("в томе ") + QString::number(total)
        + QStringLiteral(" секторов, а дисковод читает с дискеты ") + QString::number(driveReads);
}
// The message of a diskette whose first sector holds no FAT boot sector at
// all: unformatted, or formatted for another system.
inline QString noFatFileSystem(const QString &drive)
{
    return QStringLiteral("На дискете ") + drive
        + QStringLiteral(" нет файловой системы FAT: она не размечена или размечена для другой системы.")
        + kNothingTouched + kTakeOutFirst;
}
// The message of a diskette in the drive whose first sector cannot be read.
inline QString disketteUnreadable(const QString &drive, const QString &reason)
{
    return QStringLiteral("Дискету ") + drive + QStringLiteral(" не удалось прочитать (") + reason
        + QStringLiteral(").") + kNothingTouched + kTakeOutFirst + kRescueTool;
}
// A diskette that ends before the end its boot sector gives.
inline const QString kDisketteShorter = QStringLiteral("Дискета кончилась раньше, чем говорит её загрузочный сектор.");
// The message of a diskette in the drive that the system would not mount,
// with the reason it gave.
inline QString disketteNotMountable(const QString &drive, const QString &reason)
{
    return QStringLiteral("Система не смогла смонтировать дискету ") + drive + QStringLiteral(" (") + reason
        + QStringLiteral("): её файловая система не читается.") + kNothingTouched + kTakeOutFirst + kRescueTool;
}
// The reason of a mount that failed on a diskette in the drive: the words
// for what the kernel answered.
inline QString mountFailure(int error)
{
    switch (error) {
    case EINVAL:
        return QStringLiteral("на ней нет файловой системы, которую система может прочитать");
    case EIO:
        return QStringLiteral("её служебные области не читаются");
    default:
        return systemError(error);
    }
}
// The message of a diskette that the system mounted and whose FAT it then
// cannot read (a FAT placed past the diskette's end).
inline QString mountedFatUnreadable(const QString &drive, const QString &reason)
{
    return QStringLiteral("Таблицу FAT дискеты ") + drive + QStringLiteral(" не удалось прочитать (") + reason
        + QStringLiteral("): её служебные области повреждены.") + kNothingTouched + kTakeOutFirst + kRescueTool;
}
// The message of a diskette whose root folder the system mounted and cannot
// read: it is not empty, it cannot be read.
inline QString rootUnreadable(const QString &drive, const QString &reason)
{
    return QStringLiteral("Корневую папку дискеты ") + drive + QStringLiteral(" не удалось прочитать (") + reason
        + QStringLiteral(").") + kNothingTouched + kTakeOutFirst + kRescueTool;
}
// The message of a diskette whose root folder the system reads as empty,
// while its FAT says that part of it is in use: the root read is not where
// the files are listed.
inline QString rootEmptyButUsed(const QString &drive, qint64 usedBytes)
{
    return QStringLiteral("Корневая папка дискеты ") + drive
        + QStringLiteral(" читается пустой, хотя на дискете занято ") + QString::number((usedBytes + 1023) / 1024)
        + QStringLiteral(" КБ: её служебные области повреждены.") + kNothingTouched + kTakeOutFirst + kRescueTool;
}
// The descriptions in the error report of a diskette whose mount the program
// did not make itself (a file manager's, the user's, another user's) and
// could not let go: the program reads a diskette only through a mount of its
// own, made read-only, and mounts it only once nothing else has it mounted.
// `where` is the mount's folder. Held open: a file manager's window, or
// another program, is in that folder.
inline QString mountHeldOpen(const QString &drive, const QString &where)
{
    return QStringLiteral("Дискету ") + drive + QStringLiteral(" не удалось отключить от папки ") + where
        + QStringLiteral(": эта папка открыта в другой программе, например в окне файлового менеджера. Закройте это "
                         "окно и нажмите «ПУСК».")
        + kNothingTouched;
}
// Mounted by another user, whose mount this user may not undo.
inline QString mountOfOtherUser(const QString &drive, const QString &where)
{
    return QStringLiteral("Дискету ") + drive + QStringLiteral(" смонтировал в папке ") + where
        + QStringLiteral(" другой пользователь, и отключить её этой программе не разрешено. Попросите его закрыть "
                         "окно файлового менеджера с этой дискетой и отключить её, затем нажмите «ПУСК».")
        + kNothingTouched;
}
// Any other reason, in the program's own words.
inline QString mountNotLetGo(const QString &drive, const QString &where, const QString &why)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" смонтирована в папке ") + where
        + QStringLiteral(" другой программой, и отключить её не удалось (") + why
        + QStringLiteral("). Отключите её, например в окне файлового менеджера, и нажмите «ПУСК».") + kNothingTouched;
}
// The reasons of mountNotLetGo.
inline const QString kUdisksRefusedUnmount = QStringLiteral("служба udisks2 отказала");
inline const QString kUnmountNeedsRoot = QStringLiteral("служба udisks2 недоступна, а без неё это может только root");
inline const QString kMountedAgain = QStringLiteral("её сразу смонтировали снова");
// The message of a diskette changed while it was being erased: the one in
// the drive now was never copied, and must not be erased by hand.
inline QString changedDuringErase(const QString &drive)
{
    return QStringLiteral("Дискету ") + drive
        + QStringLiteral(" заменили во время стирания. Дискета, которая сейчас в дисководе, не скопирована; не "
                         "стирайте её: нажмите «ПУСК», и программа скопирует её. Программа остановлена.");
}
// What of a diskette is saved when its copy or its erase stopped: its
// top-level folders and files whose copies passed their checks, counted
// ("1 папка и 2 файла"); empty when there are none.
inline QString savedItems(qint64 folders, qint64 files)
{
    QStringList parts;
    if (folders > 0)
        parts << counted(folders, QStringLiteral("папка"), QStringLiteral("папки"), QStringLiteral("папок"));
    if (files > 0)
        parts << counted(files, QStringLiteral("файл"), QStringLiteral("файла"), QStringLiteral("файлов"));
    return parts.join(QStringLiteral(" и "));
}
// The middle of the messages of a copy that stopped because the diskette or
// its drive went away while `item` was copied (empty: before any item):
// what is saved, and that the rest is still on the diskette, unerased.
inline QString leftAfterCopy(const QString &item, qint64 folders, qint64 files)
{
    const QString saved = savedItems(folders, files);
    QString text = item.isEmpty() ? QStringLiteral(".") : QLatin1Char(' ') + item + QLatin1Char('.');
    if (saved.isEmpty())
        return text + QStringLiteral(" Ничего ещё не сохранено, всё осталось на дискете, с неё ничего не стёрто.");
    return text + QStringLiteral(" Сохранено и проверено: ") + saved + QStringLiteral("; ")
        + (item.isEmpty() ? QStringLiteral("остальное") : item + QStringLiteral(" и остальное"))
        + QStringLiteral(" осталось только на дискете, с неё ничего не стёрто.");
}
// The message of a copy that stopped because the diskette was taken out of
// the drive: nothing is lost, and the diskette put back is copied again.
inline QString takenOutDuringCopy(const QString &drive, const QString &item, qint64 folders, qint64 files)
{
    return QStringLiteral("Дискету ") + drive + QStringLiteral(" вынули из дисковода во время копирования")
        + leftAfterCopy(item, folders, files)
        + QStringLiteral(" Вставьте её снова и нажмите «ПУСК»: программа скопирует её заново. Программа остановлена.");
}
// The same for a drive disconnected from the computer (a USB drive pulled out).
inline QString driveGoneDuringCopy(const QString &drive, const QString &item, qint64 folders, qint64 files)
{
    return QStringLiteral("Дисковод ") + drive + QStringLiteral(" отключили от компьютера во время копирования")
        + leftAfterCopy(item, folders, files)
        + QStringLiteral(" Подключите дисковод снова, вставьте в него эту дискету и нажмите «ПУСК»: программа "
                         "скопирует её заново. Программа остановлена.");
}
// The middle of the messages of an erase that stopped because the diskette
// or its drive went away: everything on it is saved, some of it may be
// left on it.
inline QString leftAfterErase(qint64 folders, qint64 files)
{
    return QStringLiteral(" Всё, что было на ней, сохранено и проверено (") + savedItems(folders, files)
        + QStringLiteral("), но стёрто с неё, может быть, не всё.");
}
// The message of a diskette taken out of the drive during its erase (not
// changed for another: the drive is empty).
inline QString takenOutDuringErase(const QString &drive, qint64 folders, qint64 files)
{
    return QStringLiteral("Дискету ") + drive + QStringLiteral(" вынули из дисковода во время стирания.")
        + leftAfterErase(folders, files)
        + QStringLiteral(" Вставьте её снова и нажмите «ПУСК»: программа проверит её и сотрёт до конца. Программа "
                         "остановлена.");
}
// The same for a drive disconnected from the computer during the erase.
inline QString driveGoneDuringErase(const QString &drive, qint64 folders, qint64 files)
{
    return QStringLiteral("Дисковод ") + drive + QStringLiteral(" отключили от компьютера во время стирания дискеты.")
        + leftAfterErase(folders, files)
        + QStringLiteral(" Подключите дисковод снова, вставьте в него эту дискету и нажмите «ПУСК»: программа "
                         "проверит её и сотрёт до конца. Программа остановлена.");
}
// The description in the startup report when another running copy of the
// program holds the save folder.
inline QString saveFolderBusy(const QString &folder)
{
    return QStringLiteral("Папка сохранения ") + folder
        + QStringLiteral(" занята другой запущенной копией программы. Эта копия не опрашивает дисководы; закройте "
                         "её и работайте в той.");
}
// The description in the startup report of an installed copy (in a bin
// folder) that finds no documents folder to keep its save folder in.
inline QString noDocumentsForInstalled(const QString &programFolder)
{
    return QStringLiteral("Папку сохранения негде создать: программа установлена в ") + programFolder
        + QStringLiteral(", а папки документов нет.");
}
// The same of a copy that may not write beside itself (`why`: the system's
// reason) and finds no documents folder either.
inline QString programFolderNotWritable(const QString &programFolder, const QString &why)
{
    return QStringLiteral("Папку сохранения негде создать: в папку программы ") + programFolder
        + QStringLiteral(" писать нельзя (") + why + QStringLiteral("), а папки документов нет.");
}
// The description in the startup report of a save folder that could not be
// made or written, with the system's reason.
inline QString saveFolderUnusable(const QString &folder, const QString &reason)
{
    return QStringLiteral("Папка сохранения недоступна: ") + folder + QStringLiteral(" — ") + reason;
}
// The status line of a copy that polls nothing because another holds the
// save folder.
inline const QString kSaveFolderBusy = QStringLiteral("Папка сохранения занята другой копией программы.");

// Message boxes.
inline const QString kErrorTitle = QStringLiteral("Ошибка!");
inline QString folderNotCopied(const QString &path)
{
    return QStringLiteral("Дискета неисправна. Не удалось скопировать директорию ") + path
        + QStringLiteral(". Копирование остановлено.");
}
inline QString fileNotCopied(const QString &path)
{
    return QStringLiteral("Дискета неисправна. Не удалось скопировать файл ") + path
        + QStringLiteral(". Программа остановлена.");
}
inline QString notCleared(const QString &drive)
{
    return QStringLiteral("Дискета ") + drive
        + QStringLiteral(" не очищена. Очистите дискету вручную. Программа остановлена, чтобы не зацикливать "
                         "копирование.");
}
// The message of a diskette that was copied and read back but whose boot
// sector and FAT the program could not look at before it was mounted: a
// damaged FAT may have given one file's bytes as another's, and the erase
// would take the real ones. The diskette is left as it is; `why` says what
// kept the look from it (uncheckedDevice).
inline QString notErasedUnchecked(const QString &drive, const QString &why)
{
    return QStringLiteral("Дискета ") + drive + QStringLiteral(" скопирована, но не стёрта: ") + why
        + QStringLiteral("\nПрограмма остановлена.");
}
// The message of a copy that failed on such a diskette: the copy's own
// message, then why the diskette was not checked.
inline QString copyFailedUnchecked(const QString &copyFailed, const QString &why)
{
    return copyFailed + QStringLiteral(" Дискета не проверена: ") + why;
}
// What both reasons say: the look that did not happen.
inline const QString kNotLookedAt = QStringLiteral(
    "цела ли файловая система дискеты, проверить не удалось, а у повреждённой дискеты файл мог скопироваться с "
    "байтами другого.");
// This user may not read the drive's device (`why`: what refused it), and
// the polkit rule that comes with the program is what allows it: the
// command that installs it stands on a line of its own.
inline QString uncheckedDevice(const QString &why)
{
    return QStringLiteral("программе не позволено читать устройство дисковода (") + why + QStringLiteral("), и ")
        + kNotLookedAt
        + QStringLiteral(" Проверку разрешает правило polkit 50-org.ostrivel.Ostrivel.rules, которое идёт с "
                         "программой (пакет программы ставит его сам), пользователю, вошедшему в систему за этим "
                         "компьютером. Администратор ставит правило командой в папке исходников программы:\n"
                         "sudo cp data/50-org.ostrivel.Ostrivel.rules /etc/polkit-1/rules.d/");
}
// What uncheckedDevice() gives as why: the device file refused (`denied`,
// the system's reason) and then udisks2 (`udisks`), or udisks2 answered
// with no device.
inline QString deviceRefused(const QString &denied, const QString &udisks)
{
    return QStringLiteral("файл устройства: ") + denied + QStringLiteral("; ") + udisks;
}
inline const QString kUdisksNoDevice = QStringLiteral("служба udisks2 не передала устройство");
// The description in the error report of a failure of the save disk: the
// save folder and the system's reason (or what was found wrong).
inline QString saveFolderFailed(const QString &folder, const QString &reason)
{
    return QStringLiteral("Папка сохранения ") + folder + QStringLiteral(": ") + reason;
}
// What a copy fails with when the window's startup set no save folder: it
// has nowhere to go.
inline const QString kSaveFolderNotSet = QStringLiteral("Папка сохранения не задана.");
// A copy whose record names no place it went to.
inline const QString kCopyNotPlaced = QStringLiteral("Копия не сказала, где она.");
// The journal beside the save folder: its name, the words of its lines, and
// the description of its failure in the save folder's error report.
inline const QString kJournalName = QStringLiteral("Журнал.txt");
inline const QString kJournalStart = QStringLiteral("начало");
inline const QString kJournalFile = QStringLiteral("файл");
inline const QString kJournalLink = QStringLiteral("ссылка");
inline const QString kJournalWritten = QStringLiteral("записан");
inline const QString kJournalFound = QStringLiteral("уже был");
inline const QString kJournalEnd = QStringLiteral("конец");
inline const QString kJournalCleared = QStringLiteral("очищена");
inline const QString kJournalNotCleared = QStringLiteral("не очищена");
inline const QString kJournalChanged = QStringLiteral("заменена во время стирания");
inline const QString kJournalCopyFailed = QStringLiteral("не скопирована");
inline const QString kJournalEraseOff = QStringLiteral("скопирована, стирание выключено");
inline const QString kJournalUnchecked = QStringLiteral("скопирована без проверки дискеты, не стерта");
inline const QString kJournalClosed = QStringLiteral("прервана: программа закрыта, ничего не стерто");
// A file whose copy was not read back before the pass stopped.
inline const QString kJournalNotReadBack = QStringLiteral("не проверен");
// The line that the erase begins, on the disk before anything is erased.
inline const QString kJournalErasing = QStringLiteral("стирание");
// A diskette refused at the probe, a line of its own with the reason.
inline const QString kJournalRefused = QStringLiteral("отказ");
// How a pass ended that the program did not end (a power cut, a kill), as
// the next pass over its drive writes it, with what the drive holds then.
inline const QString kJournalBrokenOffCopying = QStringLiteral("прервана до стирания");
inline const QString kJournalBrokenOffErasing = QStringLiteral("прервана во время стирания");
inline QString disketteHolds(const QString &drive, qsizetype folders, qsizetype files)
{
    return QStringLiteral("На дискете ") + drive + QStringLiteral(" папок: ") + QString::number(folders)
        + QStringLiteral(", файлов: ") + QString::number(files) + QStringLiteral(".");
}
inline QString journalFailed(const QString &journal, const QString &reason)
{
    return QStringLiteral("журнал ") + journal + QStringLiteral(": ") + reason;
}
inline QString manifestFailed(const QString &manifest, const QString &reason)
{
    return QStringLiteral("список контрольных сумм ") + manifest + QStringLiteral(": ") + reason;
}
// A save folder named without the folder it lies in: the journal beside it
// has nowhere to go.
inline const QString kNoFolderForJournal = QStringLiteral("у папки сохранения нет папки, где лежать журналу");
inline const QString kNoticeTitle = QStringLiteral("Уведомление.");
inline QString corrected(const QString &from, const QString &to)
{
    return QStringLiteral("Значение ") + from + QStringLiteral(" было исправлено на ") + to + QStringLiteral(".");
}
// The error report of a procedure whose step failed: its prefix ("Ошибка
// функции " + name + " №", or "Ошибка vGet_Data №" for the diskette pass),
// the failure's number and description, and the failing step's number.
inline QString errorReport(const QString &procedure, int number, const QString &description, int step)
{
    // The diskette pass's report alone has no word "функции".
    const QString prefix = procedure == QLatin1String("vGet_Data")
        ? QStringLiteral("Ошибка vGet_Data №")
        : QStringLiteral("Ошибка функции ") + procedure + QStringLiteral(" №");
    return prefix + QString::number(number) + QStringLiteral(", '") + description + QStringLiteral("', строка ")
        + QString::number(step);
}

// What the tree library finds wrong as it copies, reads back and erases, each
// a failure's description. A copy read back as other bytes than written:
inline const QString kReadBackDiffers =
    QStringLiteral("прочитанное с диска не совпадает с записанным (диск сохранения вернул не то, "
                   "что на него записали)");
// The digests of the bytes copied, each of which failed to begin or to count.
inline const QString kXxh128NotStarted = QStringLiteral("Не удалось начать подсчёт XXH128.");
inline const QString kXxh128Failed = QStringLiteral("Не удалось посчитать XXH128.");
inline const QString kSha256NotStarted = QStringLiteral("Не удалось начать подсчёт SHA-256.");
inline const QString kSha256Failed = QStringLiteral("Не удалось посчитать SHA-256.");
// A folder that holds one of the folders it lies in.
inline const QString kFolderHoldsItself =
    QStringLiteral("Папка содержит саму себя: дерево папок зациклено (файловая система повреждена).");
inline QString foldersTooDeep(int levels)
{
    return QStringLiteral("Папки вложены глубже %1 уровней: дерево папок повреждено.").arg(levels);
}
inline const QString kOtherFileSystem =
    QStringLiteral("Папка относится к другой файловой системе, её содержимое не копируется и не удаляется.");
inline const QString kSpecialFile = QStringLiteral("Особый файл (устройство, канал или сокет) нельзя скопировать.");
inline const QString kCopyIntoItself =
    QStringLiteral("Копия легла бы в само копируемое дерево: копировать папку или файл в себя нельзя.");
// A folder's copy that finds a file or a link under its name.
inline const QString kNoFolderUnderName =
    QStringLiteral("В папке сохранения под этим именем уже есть файл или ссылка, а не папка.");
// A file or a link that changed while it was copied.
inline const QString kFileShorter =
    QStringLiteral("Файл оказался короче своего размера: он менялся во время копирования.");
inline const QString kFileChanged = QStringLiteral("Файл менялся во время копирования или длиннее своего размера.");
inline const QString kLinkNotFile = QStringLiteral("Ожидался файл, а найдена ссылка.");
inline const QString kLinkChanged = QStringLiteral("Ссылка сменилась другим файлом во время копирования.");
// A copy that failed its read-back, named before the reason.
inline QString failedCopy(const QString &copy, const QString &reason)
{
    return QStringLiteral("копия %1: %2").arg(copy, reason);
}
// What the drives' file store refuses to be asked: a path it cannot take,
// the root of a diskette where an item is wanted, a drive's name that is
// none, and a save folder's work asked of a diskette.
inline QString pathNotFull(const QString &path)
{
    return QStringLiteral("Путь не полный: %1").arg(path);
}
inline QString pathWithDots(const QString &path)
{
    return QStringLiteral("Путь содержит \".\" или \"..\": %1").arg(path);
}
inline const QString kDriveRootNotItem = QStringLiteral("Корень дискеты не является элементом папки.");
inline QString rootNotItem(const QString &path)
{
    return QStringLiteral("Корень не является элементом папки: %1").arg(path);
}
inline const QString kDriveRootNotDeleted = QStringLiteral("Корень дискеты не удаляется целиком.");
inline QString badDriveName(const QString &drive)
{
    return QStringLiteral("Неверное имя дисковода: %1").arg(drive);
}
inline QString nothingLeftOnDiskette(const QString &folder)
{
    return QStringLiteral("На дискете ничего не убирается: %1").arg(folder);
}
inline QString disketteAndFolderCompared(const QString &drive, const QString &folder)
{
    return QStringLiteral("Сравниваются дискета и папка: %1, %2").arg(drive, folder);
}

// What the check of a diskette's FAT, before it is mounted, found damaged:
// one text a finding, naming the item by its path in the window's form.
// `folder` says whether the item is a folder ("папка") or a file ("файл").
inline QString fatItem(const QString &path, bool folder)
{
    return (folder ? QStringLiteral("папка ") : QStringLiteral("файл ")) + path;
}
inline QString fatOfItem(const QString &path, bool folder)
{
    return (folder ? QStringLiteral("папки ") : QStringLiteral("файла ")) + path;
}
// Two items whose chains hold the same cluster.
inline QString fatShared(const QString &first, bool firstFolder, const QString &second, bool secondFolder,
                         qint64 cluster)
{
    QString both;
    if (firstFolder == secondFolder)
        both = (firstFolder ? QStringLiteral("папки ") : QStringLiteral("файлы ")) + first + QStringLiteral(" и ")
            + second;
    else
        both = fatItem(first, firstFolder) + QStringLiteral(" и ") + fatItem(second, secondFolder);
    return both + QStringLiteral(" делят кластер ") + QString::number(cluster);
}
// A folder whose cluster is that of a folder it lies in: the folders go round in a ring.
inline QString fatFolderLoop(const QString &folder, const QString &ancestor, qint64 cluster)
{
    return QStringLiteral("папка ") + folder + QStringLiteral(" замыкает папки в кольцо: её кластер ")
        + QString::number(cluster) + QStringLiteral(" принадлежит папке ") + ancestor
        + QStringLiteral(", в которой она лежит");
}
inline QString fatChainLoops(const QString &path, bool folder, qint64 cluster)
{
    return QStringLiteral("цепочка кластеров ") + fatOfItem(path, folder)
        + QStringLiteral(" замкнута в кольцо (кластер ") + QString::number(cluster) + QStringLiteral(")");
}
inline QString fatChainFree(const QString &path, bool folder, qint64 cluster)
{
    return QStringLiteral("цепочка кластеров ") + fatOfItem(path, folder) + QStringLiteral(" обрывается: кластер ")
        + QString::number(cluster) + QStringLiteral(" отмечен свободным");
}
inline QString fatChainReserved(const QString &path, bool folder, qint64 cluster, quint32 value)
{
    return QStringLiteral("цепочка кластеров ") + fatOfItem(path, folder) + QStringLiteral(" обрывается: у кластера ")
        + QString::number(cluster) + QStringLiteral(" зарезервированное значение 0x")
        + QString::number(value, 16).toUpper();
}
inline QString fatChainOutside(const QString &path, bool folder, qint64 cluster, qint64 next)
{
    return QStringLiteral("цепочка кластеров ") + fatOfItem(path, folder)
        + QStringLiteral(" уходит за пределы тома: после кластера ") + QString::number(cluster)
        + QStringLiteral(" идёт кластер ") + QString::number(next);
}
inline QString fatChainBad(const QString &path, bool folder, qint64 cluster)
{
    return QStringLiteral("в цепочке кластеров ") + fatOfItem(path, folder) + QStringLiteral(" кластер ")
        + QString::number(cluster) + QStringLiteral(" помечен плохим");
}
inline QString fatFileOverChain(const QString &path, qint64 size, qint64 clusters, qint64 clusterBytes)
{
    return QStringLiteral("файл ") + path + QStringLiteral(" длиной ") + QString::number(size)
        + QStringLiteral(" байт не умещается в свою цепочку кластеров (кластеров: ") + QString::number(clusters)
        + QStringLiteral(", по ") + QString::number(clusterBytes) + QStringLiteral(" байт)");
}
inline QString fatChainOverFile(const QString &path, qint64 size, qint64 clusters, qint64 needed)
{
    return QStringLiteral("цепочка кластеров файла ") + path + QStringLiteral(" длиннее его размера: кластеров ")
        + QString::number(clusters) + QStringLiteral(", а для ") + QString::number(size)
        + QStringLiteral(" байт нужно ") + QString::number(needed);
}
inline QString fatFileWithoutClusters(const QString &path, qint64 size)
{
    return QStringLiteral("у файла ") + path + QStringLiteral(" длиной ") + QString::number(size)
        + QStringLiteral(" байт нет кластеров");
}
inline QString fatNoDotEntries(const QString &folder)
{
    return QStringLiteral("в начале папки ") + folder + QStringLiteral(" нет записей «.» и «..»");
}
inline QString fatCopiesDiffer(int first, int second, qint64 cluster)
{
    return QStringLiteral("копии FAT ") + QString::number(first) + QStringLiteral(" и ") + QString::number(second)
        + QStringLiteral(" различаются (кластер ") + QString::number(cluster) + QStringLiteral(")");
}
inline QString fatStartOutside(const QString &path, bool folder, qint64 cluster)
{
    return QStringLiteral("у ") + fatOfItem(path, folder) + QStringLiteral(" начальный кластер ")
        + QString::number(cluster) + QStringLiteral(" вне тома");
}
inline QString fatTooDeep(const QString &folder, int levels)
{
    return QStringLiteral("папка ") + folder + QStringLiteral(" вложена глубже ") + QString::number(levels)
        + QStringLiteral(" уровней; глубже проверка не идёт");
}

} // namespace texts
