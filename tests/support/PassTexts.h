// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The texts a pass over "A:" shows, written out here on their own rather
// than taken from the program, so that a changed text fails the tests.

inline const QString kCleared = QStringLiteral("Дискета A: очищена.");

inline const QString kNotCleared = QStringLiteral(
    "Дискета A: не очищена. Очистите дискету вручную. Программа остановлена, чтобы не зацикливать копирование.");

inline const QString kChangedDuringErase =
    QStringLiteral("Дискету A: заменили во время стирания. Дискета, которая сейчас в дисководе, не скопирована; не "
                   "стирайте её: нажмите «ПУСК», и программа скопирует её. Программа остановлена.");

inline QString folderMessage(const QString &path)
{
    return QStringLiteral("Дискета неисправна. Не удалось скопировать директорию ") + path
        + QStringLiteral(". Копирование остановлено.");
}

inline QString fileMessage(const QString &path)
{
    return QStringLiteral("Дискета неисправна. Не удалось скопировать файл ") + path
        + QStringLiteral(". Программа остановлена.");
}

// A diskette in "A:" whose mount the program did not make and could not let
// go, mounted at `where`.
inline const QString kNothingTouched = QStringLiteral(" Ничего не скопировано и не стёрто, опрос остановлен.");

inline QString mountHeldOpen(const QString &where)
{
    return QStringLiteral("Дискету A: не удалось отключить от папки ") + where
        + QStringLiteral(": эта папка открыта в другой программе, например в окне файлового менеджера. Закройте это "
                         "окно и нажмите «ПУСК».")
        + kNothingTouched;
}

inline QString mountOfOtherUser(const QString &where)
{
    return QStringLiteral("Дискету A: смонтировал в папке ") + where
        + QStringLiteral(" другой пользователь, и отключить её этой программе не разрешено. Попросите его закрыть "
                         "окно файлового менеджера с этой дискетой и отключить её, затем нажмите «ПУСК».")
        + kNothingTouched;
}

inline QString mountNotLetGo(const QString &where, const QString &why)
{
    return QStringLiteral("Дискета A: смонтирована в папке ") + where
        + QStringLiteral(" другой программой, и отключить её не удалось (") + why
        + QStringLiteral("). Отключите её, например в окне файлового менеджера, и нажмите «ПУСК».") + kNothingTouched;
}

// A copy of "A:" that stopped while item was copied because the diskette
// was taken out, or the drive disconnected; `saved` is what was saved and
// checked before it ("1 папка и 2 файла"), empty for nothing.
inline QString leftAfterCopy(const QString &item, const QString &saved)
{
    if (saved.isEmpty())
        return QLatin1Char(' ') + item
            + QStringLiteral(". Ничего ещё не сохранено, всё осталось на дискете, с неё ничего не стёрто.");
    return QLatin1Char(' ') + item + QStringLiteral(". Сохранено и проверено: ") + saved + QStringLiteral("; ") + item
        + QStringLiteral(" и остальное осталось только на дискете, с неё ничего не стёрто.");
}

inline QString takenOutDuringCopy(const QString &item, const QString &saved)
{
    return QStringLiteral("Дискету A: вынули из дисковода во время копирования") + leftAfterCopy(item, saved)
        + QStringLiteral(" Вставьте её снова и нажмите «ПУСК»: программа скопирует её заново. Программа остановлена.");
}

inline QString driveGoneDuringCopy(const QString &item, const QString &saved)
{
    return QStringLiteral("Дисковод A: отключили от компьютера во время копирования") + leftAfterCopy(item, saved)
        + QStringLiteral(" Подключите дисковод снова, вставьте в него эту дискету и нажмите «ПУСК»: программа "
                         "скопирует её заново. Программа остановлена.");
}

// The erase of "A:" stopped the same way, with everything saved.
inline QString takenOutDuringErase(const QString &saved)
{
    return QStringLiteral("Дискету A: вынули из дисковода во время стирания. Всё, что было на ней, сохранено и "
                          "проверено (")
        + saved
        + QStringLiteral("), но стёрто с неё, может быть, не всё. Вставьте её снова и нажмите «ПУСК»: программа "
                         "проверит её и сотрёт до конца. Программа остановлена.");
}

inline QString driveGoneDuringErase(const QString &saved)
{
    return QStringLiteral("Дисковод A: отключили от компьютера во время стирания дискеты. Всё, что было на ней, "
                          "сохранено и проверено (")
        + saved
        + QStringLiteral("), но стёрто с неё, может быть, не всё. Подключите дисковод снова, вставьте в него эту "
                         "дискету и нажмите «ПУСК»: программа проверит её и сотрёт до конца. Программа остановлена.");
}

// What every refusal of a diskette in "A:" ends with, and what the ones
// that cannot be read as they are say of saving their files.
inline const QString kRefusalEnd =
    QStringLiteral(" Ничего не скопировано и не стёрто, опрос остановлен. Выньте дискету, прежде чем нажать "
                   "«ПУСК», иначе программа снова её отвергнет.");
inline const QString kRescueTool =
    QStringLiteral(" Файлы с неё можно спасти программой для повреждённых носителей: снимите с дискеты образ "
                   "(например, программой ddrescue) и проверьте образ программой fsck.fat, а не саму дискету.");

inline QString bootSectorRefusal(const QString &fault)
{
    return QStringLiteral("Загрузочный сектор дискеты A: повреждён: ") + fault
        + QStringLiteral(", поэтому её файлы не прочитать.") + kRefusalEnd + kRescueTool;
}

inline QString rootUnreadableRefusal(const QString &reason)
{
    return QStringLiteral("Корневую папку дискеты A: не удалось прочитать (") + reason + QStringLiteral(").")
        + kRefusalEnd + kRescueTool;
}
