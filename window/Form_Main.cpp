// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/Form_Main.h"

#include "platform/Failure.h"
#include "platform/FolderAccess.h"
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "transfer/DiskettePass.h"
#include "window/WindowLook.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cerrno>

Form_Main::Form_Main(platform::WindowServices &services, FileSystemFactory fileSystemFactory, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowCloseButtonHint)
    , m_services(services)
    , m_fileSystemFactory(std::move(fileSystemFactory))
{
    setObjectName(QStringLiteral("Form_Main"));
    look::installAccessibleRoles();
    setFixedSize(look::pixels(5292), look::pixels(1968));
    setWindowIcon(look::applicationIcon());
    setFont(look::windowFont());
    createControls();

    // Tab order: the button, the drive boxes, the interval, the erase box.
    setTabOrder(Command_Run_Stop, Check_Disk_A);
    setTabOrder(Check_Disk_A, Check_Disk_B);
    setTabOrder(Check_Disk_B, Text_Interval);
    setTabOrder(Text_Interval, Check_Delete);
    Command_Run_Stop->setFocus(Qt::OtherFocusReason);

    connect(Command_Run_Stop, &QPushButton::clicked, this, &Form_Main::Command_Run_Stop_Click);
    connect(Text_Interval, &QLineEdit::textChanged, this, &Form_Main::Text_Interval_Change);
    connect(Timer_Run, &platform::Timer::Tick, this, &Form_Main::Timer_Run_Timer);
    connect(Timer_LED, &platform::Timer::Tick, this, &Form_Main::Timer_LED_Timer);

    Form_Load();
}

// The controls, in the order in which the window stores them, each where
// the window places it.
void Form_Main::createControls()
{
    using look::place;
    Check_Delete = new look::WrappingCheckBox(texts::kEraseAfterCopy, this);
    Check_Delete->setObjectName(QStringLiteral("Check_Delete"));
    Check_Delete->setChecked(true);
    place(Check_Delete, 3000, 1440, 2175, 375);

    Timer_LED = new platform::Timer(this, true, 1000);
    Timer_LED->setObjectName(QStringLiteral("Timer_LED"));

    Text_Interval = new QLineEdit(QStringLiteral("15"), this);
    Text_Interval->setObjectName(QStringLiteral("Text_Interval"));
    place(Text_Interval, 4800, 1080, 375, 285);
    look::fitTextField(Text_Interval);

    Timer_Run = new platform::Timer(this, false, kFirstTickInterval);
    Timer_Run->setObjectName(QStringLiteral("Timer_Run"));

    Check_Disk_B = new QCheckBox(texts::kDriveB, this);
    Check_Disk_B->setObjectName(QStringLiteral("Check_Disk_B"));
    Check_Disk_B->setFont(look::controlFont(false));
    place(Check_Disk_B, 4200, 720, 735, 255);

    Check_Disk_A = new QCheckBox(texts::kDriveA, this);
    Check_Disk_A->setObjectName(QStringLiteral("Check_Disk_A"));
    Check_Disk_A->setChecked(true);
    Check_Disk_A->setFont(look::controlFont(false));
    place(Check_Disk_A, 3480, 720, 735, 255);

    Command_Run_Stop = new QPushButton(texts::kStart, this);
    Command_Run_Stop->setObjectName(QStringLiteral("Command_Run_Stop"));
    Command_Run_Stop->setFont(look::controlFont(true));
    Command_Run_Stop->setAutoDefault(false);
    Command_Run_Stop->installEventFilter(this);
    place(Command_Run_Stop, 120, 600, 2775, 1215);

    Label_Interval = new QLabel(texts::kInterval, this);
    Label_Interval->setObjectName(QStringLiteral("Label_Interval"));
    place(Label_Interval, 3000, 1100, 1815, 255);
    look::fitCaption(Label_Interval, Label_Interval->text(), 2);
    // A screen reader names the field by its label.
    Label_Interval->setBuddy(Text_Interval);

    Label_Status = new look::StatusLine(texts::kWaiting, this);
    Label_Status->setObjectName(QStringLiteral("Label_Status"));
    Label_Status->setFont(look::controlFont(true));
    Label_Status->setAutoFillBackground(true);
    place(Label_Status, 120, 120, 5055, 375);
    setStatusBackground(Command_Run_Stop->palette().color(QPalette::Button));
}

Form_Main::~Form_Main() = default;

platform::DriveAccess &Form_Main::driveAccess()
{
    if (!File_System.drives)
        File_System = m_fileSystemFactory();
    return *File_System.drives;
}

platform::FileStore &Form_Main::fileStore()
{
    if (!File_System.files)
        File_System = m_fileSystemFactory();
    return *File_System.files;
}

void Form_Main::showErrorReport(const QString &procedure, const platform::Failure &failure, int step)
{
    m_services.messageBox(this, texts::errorReport(procedure, failure.number(), failure.description(), step),
                          platform::MessageStyle::Plain, m_services.applicationTitle());
}

void Form_Main::showErrorMessage(const QString &text)
{
    m_services.messageBox(this, text, platform::MessageStyle::Critical, texts::kErrorTitle);
}

void Form_Main::setStatusBackground(const QColor &colour)
{
    // The text stays readable on any background: black on the green flash
    // even where the theme's text is light, the theme's own text otherwise.
    const QColor text = look::readableText(colour, palette().color(QPalette::WindowText));
    QPalette palette = Label_Status->palette();
    // The indicator's tick finds the line in the button's colour at every
    // tick but the one after a flash: what is already so is not set again.
    const auto holds = [&palette](QPalette::ColorRole role, const QColor &wanted) {
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            if (!palette.isBrushSet(group, role) || palette.color(group, role) != wanted)
                return false;
        }
        return true;
    };
    if (holds(QPalette::Window, colour) && holds(QPalette::WindowText, text))
        return;
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::WindowText, text);
    Label_Status->setPalette(palette);
}

bool Form_Main::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Command_Run_Stop && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<const QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const Qt::KeyboardModifiers others = key->modifiers() & ~Qt::KeypadModifier;
        if (enter && others == Qt::NoModifier) {
            // One press, one click: a held key does not start and stop in turn.
            if (!key->isAutoRepeat())
                Command_Run_Stop->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The diskette pass over one drive, as a procedure of the window: the
// window is its view.
void Form_Main::vGet_Data(const QString &Drive)
{
    DiskettePass(driveAccess(), fileStore(), m_services, *this, Drive).run();
}

bool Form_Main::polling() const
{
    return Timer_Run->Enabled();
}

bool Form_Main::eraseAfterCopy() const
{
    return Check_Delete->isChecked();
}

void Form_Main::setStatus(const QString &caption)
{
    Label_Status->setStatus(caption);
}

void Form_Main::setRunCaption(const QString &caption)
{
    const bool changed = caption != Command_Run_Stop->text();
    Command_Run_Stop->setText(caption);
    if (changed)
        Label_Status->announce(caption);
}

void Form_Main::indicatorOn()
{
    Timer_LED->setEnabled(true);
}

void Form_Main::closeEvent(QCloseEvent *event)
{
    m_closing = true;
    // As a stop: no pass starts after this one, not even the other drive's.
    if (Timer_Run->Enabled())
        vSet_Run(false);
    event->accept();
}

namespace {

// Startup's step that removes what a killed copy left in the save folder.
constexpr int kLeftoverPartsStep = 8;
// Startup's step that ends a line of the journal that a power cut tore.
constexpr int kJournalTailStep = 9;

// A folder the program's paths can be built on: a host path in which a "\"
// would read as a separator and put the save folder somewhere else.
bool usableFolder(const QString &folder)
{
    return !folder.isEmpty() && !folder.contains(QLatin1Char('\\'));
}

} // namespace

void Form_Main::Form_Load()
{
    int step = 1;
    try {
        step = 2;
        move(x(), 0);
        step = 3;
        move(0, y());
        step = 4;
        setWindowTitle(m_services.applicationTitle());
        step = 5;
        QString documents;
        const QString base = saveFolderBase(&documents);
        // The save folder as a host path, for the reports.
        const QString saveFolder = base + QLatin1Char('/') + texts::kSaveFolderName;
        Save_Folder = base + QStringLiteral("\\") + texts::kSaveFolderName;
        step = 6;
        makeSaveFolder(documents, saveFolder);
        step = 7;
        const int lockError = holdSaveFolder(saveFolder);
        step = kLeftoverPartsStep;
        // Held, the save folder is written by no other running copy: the
        // hidden files its copies noted and did not name are what one that
        // was killed left. Without the lock nothing is removed.
        if (lockError == 0)
            removeLeftoverParts(saveFolder);
        step = kJournalTailStep;
        // So is the journal beside it: its tail is read once, here.
        if (lockError == 0)
            closeJournalTail(saveFolder);
    } catch (...) {
        showErrorReport(QStringLiteral("Form_Load"), platform::Failure::current(), step);
    }
}

// The folder the save folder goes in. A portable copy, in a folder of its
// own that the user can write, keeps its save folder beside it. An installed
// copy, in the bin folder of a prefix (/usr/bin, ~/.local/bin), keeps it in
// the user's documents, root's too, even where it could write its bin
// folder; so does a portable copy whose folder it may not write. *documents
// is then that folder.
QString Form_Main::saveFolderBase(QString *documents) const
{
    const QString program = m_services.programFolder();
    const bool installed = program.endsWith(QLatin1String("/bin"));
    int programError = EINVAL;
    if (usableFolder(program) && !installed) {
        const QString beside = program + QLatin1Char('/') + texts::kSaveFolderName;
        programError = platform::folderWriteError(beside);
        if (programError == ENOENT)
            programError = platform::folderWriteError(program);
    }
    if (!installed && programError == 0)
        return program;
    *documents = m_services.documentsFolder();
    if (!usableFolder(*documents) && installed)
        throw platform::Failure(ENOENT, texts::noDocumentsForInstalled(program));
    if (!usableFolder(*documents))
        throw platform::Failure(programError,
                                texts::programFolderNotWritable(program, platform::systemErrorText(programError)));
    return *documents;
}

// Makes the save folder (and the documents folder it goes in, if any) where
// there is none, and checks it can be written. With no folder to save to,
// no diskette is touched: Save_Folder is cleared, and the pass finds no
// save folder and says so.
void Form_Main::makeSaveFolder(const QString &documents, const QString &saveFolder)
{
    platform::FileStore &files = fileStore();
    try {
        if (!documents.isEmpty() && !files.FolderExists(documents))
            files.CreateFolder(documents);
        if (!files.FolderExists(Save_Folder))
            files.CreateFolder(Save_Folder);
        if (const int error = platform::folderWriteError(saveFolder))
            throw platform::Failure::fromErrno(error);
    } catch (...) {
        Save_Folder.clear();
        const platform::Failure failure = platform::Failure::current();
        throw platform::Failure(failure.number(), texts::saveFolderUnusable(saveFolder, failure.description()));
    }
}

// One running copy a save folder: another would write the same names at
// the same time. Where the folder's file system has no such locks (EBADF,
// ENOLCK on some network disks), it is used without. Answers the lock's
// error, 0 when held.
int Form_Main::holdSaveFolder(const QString &saveFolder)
{
    const int lockError = m_saveFolderLock.lock(saveFolder);
    if (lockError == EWOULDBLOCK) {
        Save_Folder.clear();
        m_saveFolderBusy = true;
        throw platform::Failure(lockError, texts::saveFolderBusy(saveFolder));
    }
    return lockError;
}

// Removes the hidden files a killed copy left in the save folder.
void Form_Main::removeLeftoverParts(const QString &saveFolder)
{
    try {
        fileStore().DeleteLeftoverParts(Save_Folder);
    } catch (...) {
        const platform::Failure failure = platform::Failure::current();
        throw platform::Failure(failure.number(), texts::saveFolderFailed(saveFolder, failure.description()));
    }
}

// Ends a torn last line of the journal and of the manifest beside the save
// folder, and keeps what the journal's tail says of passes never ended.
void Form_Main::closeJournalTail(const QString &saveFolder)
{
    try {
        m_brokenOff = journal::closeTail(fileStore(), Save_Folder);
    } catch (...) {
        const platform::Failure failure = platform::Failure::current();
        throw platform::Failure(failure.number(), texts::saveFolderFailed(saveFolder, failure.description()));
    }
}

void Form_Main::Timer_LED_Timer()
{
    int step = 1;
    try {
        step = 2;
        setStatusBackground(Command_Run_Stop->palette().color(QPalette::Button));
        step = 3;
        m_services.refresh(this);
    } catch (...) {
        showErrorReport(QStringLiteral("Timer_LED_Timer"), platform::Failure::current(), step);
    }
}
