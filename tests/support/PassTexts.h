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
