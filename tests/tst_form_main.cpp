#include "platform/Texts.h"
#include "platform/Timer.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/RecordingServices.h"
#include "window/Form_Main.h"
#include "window/WindowLook.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// The window as it opens, its startup and its error report.
class TestFormMain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void controls_data();
    void controls();
    void windowFrame();
    void tabOrderAndFocus();
    void captionsFit_data();
    void captionsFit();
    void icon();
    void saveFolderCreated();
    void saveFolderLeftAlone();
    void loadFailure_data();
    void loadFailure();
    void reportText_data();
    void reportText();

private:
    std::unique_ptr<Form_Main> makeWindow(RecordingServices &services, FaultyFileSystem **faulty = nullptr);

    std::unique_ptr<QTemporaryDir> m_program;
};

void TestFormMain::init()
{
    m_program = std::make_unique<QTemporaryDir>();
    QVERIFY(m_program->isValid());
}

std::unique_ptr<Form_Main> TestFormMain::makeWindow(RecordingServices &services, FaultyFileSystem **faulty)
{
    auto drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{});
    return std::make_unique<Form_Main>(services, [drives, faulty] {
        auto wrapped = std::make_unique<FaultyFileSystem>(std::make_unique<platform::DriveFileSystem>(drives));
        if (faulty)
            *faulty = wrapped.get();
        return wrapped;
    });
}

void TestFormMain::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("checked"); // -1: not a check box
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");

    // Twips divided by 15, rounded.
    QTest::newRow("Check_Delete") << "Check_Delete"
                                  << "Очищать после копирования данных" << 1 << QRect(200, 96, 145, 25) << 8.0 << false;
    QTest::newRow("Text_Interval") << "Text_Interval"
                                   << "15" << -1 << QRect(320, 72, 25, 19) << 8.0 << false;
    QTest::newRow("Check_Disk_B") << "Check_Disk_B"
                                  << "B:\\" << 0 << QRect(280, 48, 49, 17) << 12.0 << false;
    QTest::newRow("Check_Disk_A") << "Check_Disk_A"
                                  << "A:\\" << 1 << QRect(232, 48, 49, 17) << 12.0 << false;
    QTest::newRow("Command_Run_Stop") << "Command_Run_Stop"
                                      << "ПУСК" << -1 << QRect(8, 40, 185, 81) << 12.0 << true;
    QTest::newRow("Label_Interval") << "Label_Interval"
                                    << "Интервал опроса, сек." << -1 << QRect(200, 73, 121, 17) << 0.0 << false;
    QTest::newRow("Label_Status") << "Label_Status"
                                  << "Ожидание запуска." << -1 << QRect(8, 8, 337, 25) << 12.0 << true;
}

void TestFormMain::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(int, checked);
    QFETCH(QRect, geometry);
    QFETCH(double, points);
    QFETCH(bool, bold);

    RecordingServices services(m_program->path());
    auto window = makeWindow(services);
    QWidget *control = window->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(control->parentWidget(), window.get());
    QCOMPARE(control->geometry(), geometry);

    QString text;
    if (auto *box = qobject_cast<QCheckBox *>(control)) {
        text = box->text();
        QCOMPARE(int(box->isChecked()), checked);
        QVERIFY(!box->isTristate());
    } else {
        QCOMPARE(checked, -1);
        if (auto *button = qobject_cast<QPushButton *>(control))
            text = button->text();
        else if (auto *label = qobject_cast<QLabel *>(control))
            text = label->text();
        else if (auto *field = qobject_cast<QLineEdit *>(control))
            text = field->text();
    }
    QCOMPARE(text, caption);
    if (points > 0) // 0: shrunk to fit, checked by captionsFit
        QCOMPARE(control->font().pointSizeF(), points);
    QCOMPARE(control->font().bold(), bold);
    QVERIFY(control->font().families().startsWith(QStringLiteral("MS Sans Serif")));
}

void TestFormMain::windowFrame()
{
    RecordingServices services(m_program->path());
    auto window = makeWindow(services);
    QCOMPARE(window->windowTitle(), QStringLiteral("Ostrivel v.1.0"));
    QCOMPARE(window->size(), QSize(353, 131));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QCOMPARE(window->pos(), QPoint(0, 0));
    const Qt::WindowFlags flags = window->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);

    // The timers: the indicator ticks from the start, the poll timer waits.
    QVERIFY(ui::Timer_LED(*window)->Enabled());
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 1000);
    QVERIFY(!ui::Timer_Run(*window)->Enabled());
    QCOMPARE(ui::Timer_Run(*window)->Interval(), 1);
    QVERIFY(ui::Label_Status(*window)->wordWrap());
    QVERIFY(services.messages.isEmpty());
}

void TestFormMain::tabOrderAndFocus()
{
    RecordingServices services(m_program->path());
    auto window = makeWindow(services);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(QApplication::focusWidget(), ui::Command_Run_Stop(*window));

    const QList<QWidget *> expected{ui::Check_Disk_A(*window), ui::Check_Disk_B(*window), ui::Text_Interval(*window),
                                    ui::Check_Delete(*window), ui::Command_Run_Stop(*window)};
    for (QWidget *next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void TestFormMain::captionsFit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("lines");
    QTest::newRow("Label_Status") << "Label_Status" << 1;
    QTest::newRow("Label_Interval") << "Label_Interval" << 1;
    QTest::newRow("Check_Disk_A") << "Check_Disk_A" << 1;
    QTest::newRow("Check_Disk_B") << "Check_Disk_B" << 1;
    QTest::newRow("Check_Delete") << "Check_Delete" << 2;
    QTest::newRow("Command_Run_Stop") << "Command_Run_Stop" << 1;
}

// Under the real font every caption is whole: its width (wrapped to the
// lines it may take) and height fit the room the control gives it.
void TestFormMain::captionsFit()
{
    QFETCH(QString, name);
    QFETCH(int, lines);
    RecordingServices services(m_program->path());
    auto window = makeWindow(services);
    QWidget *control = window->findChild<QWidget *>(name);
    QVERIFY(control);
    QString caption;
    int room = control->width();
    if (auto *box = qobject_cast<QCheckBox *>(control)) {
        caption = box->text();
        room -= 20; // the indicator and its spacing
    } else if (auto *label = qobject_cast<QLabel *>(control)) {
        caption = label->text();
    } else {
        caption = qobject_cast<QPushButton *>(control)->text();
    }
    const QFontMetrics metrics(control->font());
    const QRect needed = metrics.boundingRect(QRect(0, 0, room, 1000), Qt::TextWordWrap, caption);
    QVERIFY2(needed.width() <= room,
             qPrintable(QStringLiteral("%1 needs %2 px, has %3").arg(name).arg(needed.width()).arg(room)));
    QVERIFY2(needed.height() <= metrics.height() + 1 + metrics.lineSpacing() * (lines - 1), // 1: rounding
             qPrintable(QStringLiteral("%1 wraps to %2 px").arg(name).arg(needed.height())));
    QVERIFY2(metrics.height() * lines <= control->height() + 3,
             qPrintable(QStringLiteral("%1: %2 lines of %3 px in %4 px")
                            .arg(name)
                            .arg(lines)
                            .arg(metrics.height())
                            .arg(control->height())));
}

void TestFormMain::icon()
{
    for (int size : {32, 48}) {
        const QImage image = look::iconPixmap(size).toImage();
        QCOMPARE(image.size(), QSize(size, size));
        int black = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                black += qGray(image.pixel(x, y)) < 96;
        // Lettering on both lines, on a white ground.
        QVERIFY(black > size * size / 20);
        QVERIFY(black < size * size / 2);
        QCOMPARE(image.pixel(0, 0), qRgb(255, 255, 255));
    }
}

void TestFormMain::saveFolderCreated()
{
    RecordingServices services(m_program->path());
    auto window = makeWindow(services);
    QCOMPARE(window->saveFolder(), m_program->path() + QStringLiteral("\\Сохраненное"));
    QVERIFY(QFileInfo(m_program->filePath(QStringLiteral("Сохраненное"))).isDir());
    QVERIFY(services.messages.isEmpty());
}

void TestFormMain::saveFolderLeftAlone()
{
    QDir program(m_program->path());
    QVERIFY(program.mkpath(QStringLiteral("Сохраненное/DOCS")));
    QFile kept(program.filePath(QStringLiteral("Сохраненное/DOCS/a.txt")));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("earlier diskette");
    kept.close();

    RecordingServices services(m_program->path());
    FaultyFileSystem *faulty = nullptr;
    auto window = makeWindow(services, &faulty);
    QVERIFY(faulty);
    QVERIFY(!faulty->log.join(QLatin1Char('\n')).contains(QStringLiteral("CreateFolder")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("earlier diskette"));
    QVERIFY(services.messages.isEmpty());
}

void TestFormMain::loadFailure_data()
{
    QTest::addColumn<QString>("programFolder"); // empty: the temporary folder
    QTest::addColumn<QString>("failingOperation");
    QTest::addColumn<QString>("report");

    QTest::newRow("folder check fails") << QString() << "FolderExists"
                                        << "Ошибка функции Form_Load №5, 'Ошибка ввода-вывода', строка 6";
    QTest::newRow("folder creation fails") << QString() << "CreateFolder"
                                           << "Ошибка функции Form_Load №5, 'Ошибка ввода-вывода', строка 6";
    QTest::newRow("program folder with a backslash")
        << "/tmp/odd\\name" << QString()
        << "Ошибка функции Form_Load №22, 'Папку программы нельзя использовать: /tmp/odd\\name', строка 5";
}

void TestFormMain::loadFailure()
{
    QFETCH(QString, programFolder);
    QFETCH(QString, failingOperation);
    QFETCH(QString, report);

    RecordingServices services(programFolder.isEmpty() ? m_program->path() : programFolder);
    auto drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{});
    Form_Main window(services, [drives, failingOperation] {
        auto faulty = std::make_unique<FaultyFileSystem>(std::make_unique<platform::DriveFileSystem>(drives));
        faulty->failWhen = [failingOperation](const QString &operation, const QString &) {
            return operation == failingOperation;
        };
        return faulty;
    });
    QCOMPARE(services.texts(), QStringList{report});
    QCOMPARE(services.messages.first().style, platform::MessageStyle::Plain);
    QCOMPARE(services.messages.first().title, QStringLiteral("Ostrivel v.1.0"));
    // The window still opens with what had been done.
    QCOMPARE(window.windowTitle(), QStringLiteral("Ostrivel v.1.0"));
    QCOMPARE(window.pos(), QPoint(0, 0));
    if (!programFolder.isEmpty())
        QVERIFY(window.saveFolder().isEmpty());
}

void TestFormMain::reportText_data()
{
    QTest::addColumn<QString>("procedure");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("text");

    QTest::newRow("a window procedure") << "Form_Load" << 71 << "Диск не готов" << 6
                                        << "Ошибка функции Form_Load №71, 'Диск не готов', строка 6";
    QTest::newRow("the poll tick") << "Timer_Run_Timer" << 13 << "Type mismatch" << 5
                                   << "Ошибка функции Timer_Run_Timer №13, 'Type mismatch', строка 5";
    QTest::newRow("the diskette pass, without the word")
        << "vGet_Data" << 5 << "Ошибка ввода-вывода" << 9 << "Ошибка vGet_Data №5, 'Ошибка ввода-вывода', строка 9";
}

void TestFormMain::reportText()
{
    QFETCH(QString, procedure);
    QFETCH(int, number);
    QFETCH(QString, description);
    QFETCH(int, step);
    QFETCH(QString, text);
    QCOMPARE(texts::errorReport(procedure, number, description, step), text);
}

QTEST_MAIN(TestFormMain)
#include "tst_form_main.moc"
