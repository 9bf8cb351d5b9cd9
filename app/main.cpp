// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Display.h"
#include "platform/QtWindowServices.h"
#include "platform/Texts.h"
#include "platform/linux/AlsaTone.h"
#include "platform/linux/DriveFileSystem.h"
#include "platform/linux/EndSignals.h"
#include "platform/linux/LinuxDriveMap.h"
#include "platform/linux/SleepInhibitor.h"
#include "window/Form_Main.h"

#include <QApplication>

#include <cstdio>
#include <memory>

namespace {

// The exit status of a program that found no display for its window.
constexpr int kNoDisplay = 1;

} // namespace

int main(int, char *argv[])
{
    // The program has no command line. Qt reads options of its own from the
    // arguments (-qwindowtitle, -reverse, -style...) that would change the
    // window, so it is given the program's name and nothing else.
    int arguments = 1;
    char *programOnly[] = {argv[0], nullptr};
    // Without a display the toolkit would abort the program with a core:
    // it says so in one line and ends instead.
    QStringList missing;
    if (!display::found(&missing)) {
        const QByteArray line = texts::noDisplay(missing).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return kNoDisplay;
    }
    platform::prepareToolkit();
    QApplication application(arguments, programOnly);
    QApplication::setApplicationName(QStringLiteral("ostrivel"));
    QApplication::setApplicationDisplayName(QString());
    // The desktop entry, whose icon the desktop shows for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.ostrivel.Ostrivel"));

    // A shutdown, a logout or Ctrl+C ends the program as closing its window
    // does: a pass stops at its next yield with nothing erased that was not
    // checked, what the program mounted is let go, and it exits with 0. Set
    // up before the window, whose startup may show a box; the boxes open are
    // closed too. Without the handlers the program works as before.
    bool endAsked = false;
    std::unique_ptr<platform::EndSignals> ends;
    try {
        ends = std::make_unique<platform::EndSignals>([&endAsked] {
            endAsked = true;
            QApplication::closeAllWindows();
        });
    } catch (...) {
    }

    platform::SleepInhibitor inhibitor;
    platform::QtWindowServices services(platform::playTone, [&inhibitor](bool awake) {
        if (awake)
            inhibitor.hold();
        else
            inhibitor.release();
    });
    auto drives = std::make_shared<platform::LinuxDriveMap>();
    Form_Main window(services, [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    if (endAsked)
        return 0; // asked during the window's startup
    window.show();
    return application.exec();
}
