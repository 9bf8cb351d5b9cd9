// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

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
