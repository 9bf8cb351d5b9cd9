#include "platform/QtWindowServices.h"
#include "platform/linux/AlsaTone.h"
#include "platform/linux/DriveFileSystem.h"
#include "platform/linux/LinuxDriveMap.h"
#include "window/Form_Main.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ostrivel"));
    QApplication::setApplicationDisplayName(QString());

    platform::QtWindowServices services(platform::playTone);
    auto drives = std::make_shared<platform::LinuxDriveMap>();
    Form_Main window(services, [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    window.show();
    return application.exec();
}
