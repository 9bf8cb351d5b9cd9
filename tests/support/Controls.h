// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/Timer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// The window's controls, found by their object names, as the toolkit's own
// tests find a widget's parts. A control that is not there fails the test.
namespace ui {

template <typename Control>
Control *find(const QObject &window, const char *name)
{
    Control *control = window.findChild<Control *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
    if (!control)
        qFatal("The window has no control %s.", name);
    return control;
}

inline QCheckBox *Check_Delete(const QObject &window)
{
    return find<QCheckBox>(window, "Check_Delete");
}
inline platform::Timer *Timer_LED(const QObject &window)
{
    return find<platform::Timer>(window, "Timer_LED");
}
inline QLineEdit *Text_Interval(const QObject &window)
{
    return find<QLineEdit>(window, "Text_Interval");
}
inline platform::Timer *Timer_Run(const QObject &window)
{
    return find<platform::Timer>(window, "Timer_Run");
}
inline QCheckBox *Check_Disk_B(const QObject &window)
{
    return find<QCheckBox>(window, "Check_Disk_B");
}
inline QCheckBox *Check_Disk_A(const QObject &window)
{
    return find<QCheckBox>(window, "Check_Disk_A");
}
inline QPushButton *Command_Run_Stop(const QObject &window)
{
    return find<QPushButton>(window, "Command_Run_Stop");
}
inline QLabel *Label_Interval(const QObject &window)
{
    return find<QLabel>(window, "Label_Interval");
}
inline QLabel *Label_Status(const QObject &window)
{
    return find<QLabel>(window, "Label_Status");
}

} // namespace ui
