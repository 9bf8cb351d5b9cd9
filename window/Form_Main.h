// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveAccess.h"
#include "platform/FileStore.h"
#include "platform/FolderAccess.h"
#include "platform/WindowServices.h"
#include "transfer/PassView.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace look {
class StatusLine;
} // namespace look

namespace platform {
class Failure;
class Timer;
} // namespace platform

// The program's only window and the owner of all its state. Its procedures
// are its event handlers and three procedures of its own (vNumeric,
// vGet_Data, vSet_Run). Each procedure is a short sequence of numbered steps;
// a failing step shows the error report with the procedure's name and the
// step's number, and the procedure returns normally. Its controls are its
// own; the tests find them by their object names, which are their names here.
class Form_Main : public QWidget, private PassView
{
    Q_OBJECT
public:
    // The drive access and the file store the window's procedures work
    // with: two faces of one service, which share the drives a pass holds,
    // made from the one object that is both and kept for as long as either
    // face is.
    struct FileSystemService
    {
        FileSystemService() = default;
        // Not explicit: a factory answers the object it made, as it is.
        template <typename Both>
        FileSystemService(std::unique_ptr<Both> both)
        {
            std::shared_ptr<Both> shared = std::move(both);
            drives = shared;
            files = std::move(shared);
        }

        std::shared_ptr<platform::DriveAccess> drives;
        std::shared_ptr<platform::FileStore> files;
    };
    using FileSystemFactory = std::function<FileSystemService()>;

    // Builds the window with its controls in their initial state and runs
    // Form_Load, as the toolkit does when it creates a window.
    Form_Main(platform::WindowServices &services, FileSystemFactory fileSystemFactory, QWidget *parent = nullptr);
    ~Form_Main() override;

    // Event handlers.
    void Form_Load();
    void Command_Run_Stop_Click();
    void Timer_Run_Timer();
    void Timer_LED_Timer();
    void Text_Interval_Change();

    // The window's own procedures.
    void vSet_Run(bool Running);
    void vNumeric(QLineEdit &Element, const QString &Predel_begin, const QString &Predel_end);
    void vGet_Data(const QString &Drive);

    // File_System's two faces, the service created first if it is still
    // empty.
    platform::DriveAccess &driveAccess();
    platform::FileStore &fileStore();
    platform::WindowServices &services() { return m_services; }
    // The save folder beside the program; empty until Form_Load sets it.
    const QString &saveFolder() const override { return Save_Folder; }

    // Shows the error report of a procedure whose step failed.
    void showErrorReport(const QString &procedure, const platform::Failure &failure, int step) override;
    // Paints the status line's background: the pass's green flash, the
    // indicator's return to the button's colour.
    void setStatusBackground(const QColor &colour) override;

protected:
    // Enter and keypad Enter press the start/stop button when it has the
    // focus, as Space does.
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Closing the window stops polling; a pass under way ends at its next
    // yield between top-level items, or before its erase, with nothing of
    // the diskette erased, and lets its drive go.
    void closeEvent(QCloseEvent *event) override;

private:
    // What the diskette pass reads and sets of the window: its view.
    bool polling() const override;
    bool closing() const override { return m_closing; }
    bool saveFolderBusy() const override { return m_saveFolderBusy; }
    bool eraseAfterCopy() const override;
    journal::BrokenOff &brokenOffPasses() override { return m_brokenOff; }
    void setStatus(const QString &caption) override;
    void indicatorOn() override;
    void stopPolling() override { vSet_Run(false); }
    void refresh() override { m_services.refresh(this); }
    void showErrorMessage(const QString &text) override;
    void createControls();
    // The steps of Form_Load that find, make and hold the save folder.
    QString saveFolderBase(QString *documents) const;
    void makeSaveFolder(const QString &documents, const QString &saveFolder);
    int holdSaveFolder(const QString &saveFolder);
    void removeLeftoverParts(const QString &saveFolder);
    void closeJournalTail(const QString &saveFolder);
    // Sets the start/stop button's caption; a screen reader says a new one.
    void setRunCaption(const QString &caption);

    // Controls, in the order in which the window stores them.
    QCheckBox *Check_Delete = nullptr;
    platform::Timer *Timer_LED = nullptr;
    QLineEdit *Text_Interval = nullptr;
    platform::Timer *Timer_Run = nullptr;
    QCheckBox *Check_Disk_B = nullptr;
    QCheckBox *Check_Disk_A = nullptr;
    QPushButton *Command_Run_Stop = nullptr;
    QLabel *Label_Interval = nullptr;
    look::StatusLine *Label_Status = nullptr;

    // The save folder beside the program, the full path.
    QString Save_Folder;
    // The file-system service, its drive access and its file store, created
    // by the first procedure that needs it.
    FileSystemService File_System;

    platform::WindowServices &m_services;
    FileSystemFactory m_fileSystemFactory;
    // The save folder, held for this program as long as the window lives,
    // so that two running copies never write the same names; set when
    // another copy held it at startup, and this one then polls nothing.
    platform::FolderLock m_saveFolderLock;
    bool m_saveFolderBusy = false;
    // The passes the journal beside the save folder began and never ended,
    // as startup read them from its tail.
    journal::BrokenOff m_brokenOff;
    // The window was closed: the program is ending.
    bool m_closing = false;
};

// The poll timer's interval at a start: the first tick comes at once and
// sets the interval the field asks for.
inline constexpr int kFirstTickInterval = 1;
