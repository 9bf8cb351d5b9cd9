#include "platform/DriveMap.h"
#include "platform/QtWindowServices.h"
#include "platform/linux/LinuxFileSystem.h"
#include "window/Form_Main.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ostrivel"));
    QApplication::setApplicationDisplayName(QString());

    platform::QtWindowServices services;
    auto drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{
        {QStringLiteral("A:"), "/media/floppy0"},
        {QStringLiteral("B:"), "/media/floppy1"},
    });
    Form_Main window(services, [drives] { return std::make_unique<platform::LinuxFileSystem>(drives); });
    window.show();
    return application.exec();
}
