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
