// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/QtWindowServices.h"
#include "platform/linux/AlsaTone.h"
#include "platform/linux/DriveFileSystem.h"
#include "platform/linux/LinuxDriveMap.h"
#include "platform/linux/SleepInhibitor.h"
#include "window/Form_Main.h"

#include <QApplication>

int main(int, char *argv[])
{
    // The program has no command line. Qt reads options of its own from the
    // arguments (-qwindowtitle, -reverse, -style...) that would change the
    // window, so it is given the program's name and nothing else.
    int arguments = 1;
    char *programOnly[] = {argv[0], nullptr};
    platform::prepareToolkit();
    QApplication application(arguments, programOnly);
    QApplication::setApplicationName(QStringLiteral("ostrivel"));
    QApplication::setApplicationDisplayName(QString());
    // The desktop entry, whose icon the desktop shows for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.ostrivel.Ostrivel"));

    platform::SleepInhibitor inhibitor;
    platform::QtWindowServices services(platform::playTone, [&inhibitor](bool awake) {
        if (awake)
            inhibitor.hold();
        else
            inhibitor.release();
    });
    auto drives = std::make_shared<platform::LinuxDriveMap>();
    Form_Main window(services, [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    window.show();
    return application.exec();
}
