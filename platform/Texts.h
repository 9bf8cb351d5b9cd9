// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <cerrno>

// Every text the program shows, in one table: the window's title and
// captions, the status line and the messages. They are the program's fixed
// words, used exactly (punctuation and trailing blanks included); texts put
// together from pieces are put together here.
namespace texts {

// The application's title: the window's caption and the title of message boxes.
inline const QString kApplicationTitle = QStringLiteral("Ostrivel v.1.0");
// The save folder's name beside the program.
inline const QString kSaveFolderName = QStringLiteral("Сохраненное");

// Captions of the window's controls.
inline const QString kStart = QStringLiteral("ПУСК");
inline const QString kStop = QStringLiteral("СТОП");
inline const QString kDriveA = QStringLiteral("A:\\");
inline const QString kDriveB = QStringLiteral("B:\\");
inline const QString kEraseAfterCopy = QStringLiteral("Очищать после копирования данных");
inline const QString kInterval = QStringLiteral("Интервал опроса, сек.");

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
// the locale (the C library's are English under C.UTF-8), and a number that
// is not among them as "Системная ошибка N".
inline QString systemError(int error)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("Нет такого файла или папки");
    case EACCES:
        return QStringLiteral("Доступ запрещён");
    case EPERM:
        return QStringLiteral("Операция не позволена");
    case EIO:
        return QStringLiteral("Ошибка ввода-вывода");
    case ENOSPC:
        return QStringLiteral("На диске не осталось места");
    case EDQUOT:
        return QStringLiteral("Превышена дисковая квота");
    case EROFS:
        return QStringLiteral("Файловая система доступна только для чтения");
    case ENAMETOOLONG:
        return QStringLiteral("Слишком длинное имя файла");
    case EBUSY:
        return QStringLiteral("Устройство или ресурс заняты");
    case ENXIO:
        return QStringLiteral("Нет такого устройства или адреса");
    case ENOMEDIUM:
        return QStringLiteral("Носитель не найден");
    case EMEDIUMTYPE:
        return QStringLiteral("Неверный тип носителя");
    case EEXIST:
        return QStringLiteral("Файл уже существует");
    case ENOTDIR:
        return QStringLiteral("Это не папка");
    case EISDIR:
        return QStringLiteral("Это папка");
    case ENOTEMPTY:
        return QStringLiteral("Папка не пуста");
    case EINVAL:
        return QStringLiteral("Недопустимый аргумент");
    case ELOOP:
        return QStringLiteral("Слишком много уровней символьных ссылок");
    case EXDEV:
        return QStringLiteral("Ссылка между разными устройствами недопустима");
    case EMFILE:
        return QStringLiteral("Слишком много открытых файлов");
    case ENFILE:
        return QStringLiteral("Слишком много открытых файлов в системе");
    case ENOMEM:
        return QStringLiteral("Недостаточно памяти");
    case EFBIG:
        return QStringLiteral("Файл слишком велик");
    case ENODEV:
        return QStringLiteral("Нет такого устройства");
    case EOPNOTSUPP:
        return QStringLiteral("Операция не поддерживается");
    case ESTALE:
        return QStringLiteral("Устаревший дескриптор файла");
    case ETIMEDOUT:
        return QStringLiteral("Время ожидания истекло");
    case EAGAIN:
        return QStringLiteral("Ресурс временно недоступен");
    case EINTR:
        return QStringLiteral("Системный вызов прерван");
    case ECANCELED:
        return QStringLiteral("Операция отменена");
    case EOVERFLOW:
        return QStringLiteral("Значение слишком велико для типа данных");
    case ETXTBSY:
        return QStringLiteral("Исполняемый файл занят");
    case EFAULT:
        return QStringLiteral("Неверный адрес");
    case ENOSYS:
        return QStringLiteral("Функция не реализована");
    case ESRCH:
        return QStringLiteral("Нет такого процесса");
    case EBADF:
        return QStringLiteral("Неверный дескриптор файла");
    case EMLINK:
        return QStringLiteral("Слишком много ссылок");
    case ENOTBLK:
        return QStringLiteral("Нужно блочное устройство");
    case ENOTTY:
        return QStringLiteral("Неподходящая операция для устройства");
    case EPIPE:
        return QStringLiteral("Канал разорван");
    case ERANGE:
        return QStringLiteral("Результат вне допустимого диапазона");
    case ENODATA:
        return QStringLiteral("Нет данных");
    case EBADMSG:
        return QStringLiteral("Данные повреждены");
    case EUCLEAN:
        return QStringLiteral("Структура файловой системы повреждена");
    case EREMOTEIO:
        return QStringLiteral("Ошибка ввода-вывода на удалённом устройстве");
    case ENOLCK:
        return QStringLiteral("Нет свободных блокировок");
    case EDEADLK:
        return QStringLiteral("Предотвращена взаимная блокировка");
    case ECHILD:
        return QStringLiteral("Нет дочерних процессов");
    case E2BIG:
        return QStringLiteral("Слишком длинный список аргументов");
    case ENOEXEC:
        return QStringLiteral("Неверный формат исполняемого файла");
    case ENOTCONN:
        return QStringLiteral("Нет соединения");
    case ECONNREFUSED:
        return QStringLiteral("В соединении отказано");
    case ENOKEY:
        return QStringLiteral("Нет нужного ключа");
    default:
        return QStringLiteral("Системная ошибка ") + QString::number(error);
    }
}
// An exception that is no failure of the system's: its own text is for the
// developer, not for the user.
inline const QString kInternalError = QStringLiteral("Внутренняя ошибка программы");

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
// The description in the startup report when another running copy of the
// program holds the save folder.
inline QString saveFolderBusy(const QString &folder)
{
    return QStringLiteral("Папка сохранения ") + folder
        + QStringLiteral(" занята другой запущенной копией программы. Эта копия не опрашивает дисководы; закройте "
                         "её и работайте в той.");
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
// The description in the error report of a failure of the save disk: the
// save folder and the system's reason (or what was found wrong).
inline QString saveFolderFailed(const QString &folder, const QString &reason)
{
    return QStringLiteral("Папка сохранения ") + folder + QStringLiteral(": ") + reason;
}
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
inline const QString kJournalCopyFailed = QStringLiteral("не скопирована");
inline const QString kJournalEraseOff = QStringLiteral("скопирована, стирание выключено");
inline QString journalFailed(const QString &journal, const QString &reason)
{
    return QStringLiteral("журнал ") + journal + QStringLiteral(": ") + reason;
}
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

} // namespace texts
