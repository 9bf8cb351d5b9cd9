// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/DriveMap.h"
#include "platform/Failure.h"
#include "platform/QtWindowServices.h"
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "platform/linux/FileTree.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassBench.h"
#include "tests/support/PassTexts.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"
#include "window/WindowLook.h"

#include <QAccessible>
#include <QApplication>
#include <QBackingStore>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformbackingstore.h>
#include <QtGui/qpa/qplatformintegration.h>

namespace {

// Whether every pixel of the image lies between the background and the
// text's colour, channel by channel, give or take the given amount: what
// text of that colour, smoothed at its edges, makes on that background.
bool onlyBlendsOf(const QImage &image, const QColor &background, const QColor &text, int slack)
{
    const auto within = [&](int value, int one, int other) {
        return value >= std::min(one, other) - slack && value <= std::max(one, other) + slack;
    };
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (!within(qRed(pixel), background.red(), text.red())
                || !within(qGreen(pixel), background.green(), text.green())
                || !within(qBlue(pixel), background.blue(), text.blue()))
                return false;
        }
    return true;
}

// Whether the text's own colour is drawn somewhere, give or take the amount:
// the inside of its strokes.
bool draws(const QImage &image, const QColor &text, int slack)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (std::abs(qRed(pixel) - text.red()) <= slack && std::abs(qGreen(pixel) - text.green()) <= slack
                && std::abs(qBlue(pixel) - text.blue()) <= slack)
                return true;
        }
    return false;
}

QPalette darkPalette()
{
    QPalette palette;
    const QColor dark(53, 53, 53);
    const QColor light(230, 230, 230);
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base, QPalette::AlternateBase})
        palette.setColor(role, dark);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        palette.setColor(role, light);
    return palette;
}

// What assistive technology is told of the status line while it listens.
QStringList statusNames;
void recordStatusName(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::NameChanged && event->object()
        && event->object()->objectName() == QLatin1String("Label_Status"))
        statusNames.append(event->accessibleInterface()->text(QAccessible::Name));
}

} // namespace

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
    void enterPressesButton_data();
    void enterPressesButton();
    void accessibleTree_data();
    void accessibleTree();
    void statusChangesReachScreenReaders();
    void readableText_data();
    void readableText();
    void statusReadable_data();
    void statusReadable();
    void refreshPaintsWhatChanged();
    void statusLineDrawsAsALabel_data();
    void statusLineDrawsAsALabel();
    void captionsFit_data();
    void captionsFit();
    void icon();
    void saveFolderCreated();
    void saveFolderLeftAlone();
    void saveFolderChoice_data();
    void saveFolderChoice();
    void loadFailure_data();
    void saveFolderHeld_data();
    void saveFolderHeld();
    void loadFailure();
    void leftoverParts_data();
    void leftoverParts();
    void leftoverPartsNotRemoved();
    void journalTailClosed_data();
    void journalTailClosed();
    void journalTailUnread();
    void reportText_data();
    void reportText();
    void passShown_data();
    void passShown();

private:
    std::unique_ptr<QTemporaryDir> m_program;
};

void TestFormMain::init()
{
    m_program = std::make_unique<QTemporaryDir>();
    QVERIFY(m_program->isValid());
}

void TestFormMain::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // the class the control is of
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("checked"); // -1: not a check box
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");

    // Twips divided by 15, rounded.
    QTest::newRow("Check_Delete") << "Check_Delete"
                                  << "QCheckBox"
                                  << "Очищать после копирования данных" << 1 << QRect(200, 96, 145, 25) << 8.0 << false;
    QTest::newRow("Text_Interval") << "Text_Interval"
                                   << "QLineEdit"
                                   << "15" << -1 << QRect(320, 72, 25, 19) << 8.0 << false;
    QTest::newRow("Check_Disk_B") << "Check_Disk_B"
                                  << "QCheckBox"
                                  << "B:\\" << 0 << QRect(280, 48, 49, 17) << 12.0 << false;
    QTest::newRow("Check_Disk_A") << "Check_Disk_A"
                                  << "QCheckBox"
                                  << "A:\\" << 1 << QRect(232, 48, 49, 17) << 12.0 << false;
    QTest::newRow("Command_Run_Stop") << "Command_Run_Stop"
                                      << "QPushButton"
                                      << "ПУСК" << -1 << QRect(8, 40, 185, 81) << 12.0 << true;
    QTest::newRow("Label_Interval") << "Label_Interval"
                                    << "QLabel"
                                    << "Интервал опроса, сек." << -1 << QRect(200, 73, 121, 17) << 0.0 << false;
    QTest::newRow("Label_Status") << "Label_Status"
                                  << "QLabel"
                                  << "Ожидание запуска." << -1 << QRect(8, 8, 337, 25) << 12.0 << true;
}

void TestFormMain::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(int, checked);
    QFETCH(QRect, geometry);
    QFETCH(double, points);
    QFETCH(bool, bold);

    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
    QWidget *control = window->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(control->parentWidget(), window.get());
    QCOMPARE(control->geometry(), geometry);
    QVERIFY2(control->inherits(qPrintable(kind)), control->metaObject()->className());

    QString text;
    if (auto *box = qobject_cast<QCheckBox *>(control)) {
        text = box->text();
        QCOMPARE(int(box->isChecked()), checked);
        QVERIFY(!box->isTristate());
    } else {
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
    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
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
    QVERIFY(bench.services.messages.isEmpty());
}

void TestFormMain::tabOrderAndFocus()
{
    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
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

void TestFormMain::enterPressesButton_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("repeats"); // further presses of a held key
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("checked"); // the focused box afterwards

    const int none = Qt::NoModifier;
    const int keypad = Qt::KeypadModifier;
    QTest::newRow("Enter on the button") << "Command_Run_Stop" << int(Qt::Key_Return) << none << 0 << "СТОП" << false;
    QTest::newRow("keypad Enter on the button")
        << "Command_Run_Stop" << int(Qt::Key_Enter) << keypad << 0 << "СТОП" << false;
    QTest::newRow("Space on the button") << "Command_Run_Stop" << int(Qt::Key_Space) << none << 0 << "СТОП" << false;
    QTest::newRow("Enter held on the button, one click")
        << "Command_Run_Stop" << int(Qt::Key_Return) << none << 3 << "СТОП" << false;
    QTest::newRow("Enter on the A: box") << "Check_Disk_A" << int(Qt::Key_Return) << none << 0 << "ПУСК" << true;
    QTest::newRow("keypad Enter on the erase box")
        << "Check_Delete" << int(Qt::Key_Enter) << keypad << 0 << "ПУСК" << true;
    QTest::newRow("Space on the A: box") << "Check_Disk_A" << int(Qt::Key_Space) << none << 0 << "ПУСК" << false;
}

// Enter presses the focused button, as Space does; the check boxes keep
// their own keys.
void TestFormMain::enterPressesButton()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, repeats);
    QFETCH(QString, caption);
    QFETCH(bool, checked);

    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *target = window->findChild<QWidget *>(focus);
    auto *button = window->findChild<QPushButton *>(QStringLiteral("Command_Run_Stop"));
    QVERIFY(target && button);
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);

    const auto keyboardModifiers = Qt::KeyboardModifiers(modifiers);
    QTest::keyPress(target, Qt::Key(key), keyboardModifiers);
    for (int i = 0; i < repeats; ++i) {
        QKeyEvent again(QEvent::KeyPress, key, keyboardModifiers, QString(), true);
        QApplication::sendEvent(target, &again);
    }
    QTest::keyRelease(target, Qt::Key(key), keyboardModifiers);

    QCOMPARE(button->text(), caption);
    QCOMPARE(ui::Timer_Run(*window)->Enabled(), caption == QStringLiteral("СТОП"));
    if (auto *box = qobject_cast<QCheckBox *>(target))
        QCOMPARE(box->isChecked(), checked);
    QVERIFY(bench.services.messages.isEmpty());
}

void TestFormMain::accessibleTree_data()
{
    QTest::addColumn<QString>("name"); // "" for the window itself
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("accessibleName");

    QTest::newRow("the window, a frame") << "" << int(QAccessible::Window) << "Ostrivel v.1.0";
    QTest::newRow("Command_Run_Stop") << "Command_Run_Stop" << int(QAccessible::Button) << "ПУСК";
    QTest::newRow("Check_Disk_A") << "Check_Disk_A" << int(QAccessible::CheckBox) << "A:\\";
    QTest::newRow("Check_Disk_B") << "Check_Disk_B" << int(QAccessible::CheckBox) << "B:\\";
    QTest::newRow("Check_Delete") << "Check_Delete" << int(QAccessible::CheckBox) << "Очищать после копирования данных";
    QTest::newRow("Text_Interval, named by its label")
        << "Text_Interval" << int(QAccessible::EditableText) << "Интервал опроса, сек.";
    QTest::newRow("Label_Status, a status bar") << "Label_Status" << int(QAccessible::StatusBar) << "Ожидание запуска.";
}

// What a screen reader finds in the window: each control a child of the
// frame, with its role and its name.
void TestFormMain::accessibleTree()
{
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, accessibleName);

    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
    window->show();
    QAccessibleInterface *frame = QAccessible::queryAccessibleInterface(window.get());
    QVERIFY(frame);
    QWidget *widget = name.isEmpty() ? window.get() : window->findChild<QWidget *>(name);
    QVERIFY(widget);
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(node && node->isValid());
    QCOMPARE(int(node->role()), role);
    QCOMPARE(node->text(QAccessible::Name), accessibleName);
    if (!name.isEmpty()) {
        QVERIFY(frame->indexOfChild(node) >= 0);
        QCOMPARE(node->parent(), frame);
    }
    if (name == QLatin1String("Text_Interval")) {
        QCOMPARE(node->text(QAccessible::Value), QStringLiteral("15"));
        const auto labels = node->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->object(), window->findChild<QLabel *>(QStringLiteral("Label_Interval")));
    }
}

// Each new status text reaches assistive technology as the status line's
// new name, at once, as the pass and the stop set it.
void TestFormMain::statusChangesReachScreenReaders()
{
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
    window->show();
    statusNames.clear();
    QAccessible::installUpdateHandler(recordStatusName);
    platform->setActive(true);

    window->vSet_Run(true);
    window->vGet_Data(QStringLiteral("A:")); // no drive "A:" here
    QStringList afterPass = statusNames;
    window->vSet_Run(false);

    platform->setActive(false);
    QAccessible::installUpdateHandler(nullptr);
    QCOMPARE(afterPass, QStringList{"Дисковод A: не найден."});
    QCOMPARE(statusNames, (QStringList{"Дисковод A: не найден.", "Ожидание запуска."}));
}

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

// The window services' refresh paints, before it returns, what changed
// since the last paint (the flash's colour, a new caption) and nothing
// else: an idle poll whose status reads as before costs the display nothing.
void TestFormMain::refreshPaintsWhatChanged()
{
    platform::QtWindowServices services;
    QWidget window;
    window.resize(300, 100);
    auto *status = new QLabel(QStringLiteral("Дискета A: отсутствует."), &window);
    status->setAutoFillBackground(true);
    auto *other = new QLabel(QStringLiteral("Интервал"), &window);
    other->move(0, 50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    PaintCounter statusPaints(status);
    PaintCounter otherPaints(other);

    services.refresh(&window);
    QCOMPARE(statusPaints.paints, 0);

    QPalette green = status->palette();
    green.setColor(QPalette::Window, QColor(0, 255, 0));
    status->setPalette(green);
    services.refresh(&window);
    QCOMPARE(statusPaints.paints, 1);

    status->setText(QStringLiteral("Дискета A: отсутствует."));
    status->setPalette(green);
    services.refresh(&window);
    QCOMPARE(statusPaints.paints, 1);

    status->setText(QStringLiteral("Дискета A: очищена."));
    services.refresh(&window);
    QCOMPARE(statusPaints.paints, 2);
    QCOMPARE(otherPaints.paints, 0);
}

namespace {

// One look of the status line: its text, its background, its font's size.
struct StatusLook
{
    QString text;
    QColor background;
    qreal points;
};

} // namespace

Q_DECLARE_METATYPE(QList<StatusLook>)

void TestFormMain::statusLineDrawsAsALabel_data()
{
    QTest::addColumn<QList<StatusLook>>("looks");
    const QColor face = QApplication::palette().color(QPalette::Button);
    const QColor green(0, 255, 0);
    const QString absent = QStringLiteral("Дискета A: отсутствует.");
    const QString wrapped = QStringLiteral("Ошибка копирования папки A:\\ДОКУМЕНТЫ в папку сохранения.");
    QTest::newRow("flash and back, twice")
        << QList<StatusLook>{{absent, face, 12}, {absent, green, 12}, {absent, face, 12}, {absent, green, 12}};
    QTest::newRow("a new text in a look drawn before")
        << QList<StatusLook>{{QStringLiteral("Ожидание запуска."), face, 12},
                             {QStringLiteral("Дискета A: очищена."), green, 12},
                             {QStringLiteral("Дискета A: очищена."), face, 12},
                             {QStringLiteral("Дискета A: пуста."), face, 12}};
    QTest::newRow("wrapped onto two lines")
        << QList<StatusLook>{{wrapped, green, 12}, {wrapped, face, 12}, {absent, green, 12}, {wrapped, green, 12}};
    QTest::newRow("another font") << QList<StatusLook>{
        {absent, face, 12}, {absent, face, 9}, {absent, green, 9}, {absent, green, 12}};
}

// The status line shows each of its looks as a plain label with the same
// settings draws it on the screen, also a look that comes back after
// another and a look whose text or font changed since it was last shown.
void TestFormMain::statusLineDrawsAsALabel()
{
    QFETCH(QList<StatusLook>, looks);
    platform::QtWindowServices services;
    QWidget window;
    window.resize(400, 120);
    auto *status = new look::StatusLine(QString(), &window);
    auto *label = new QLabel(&window);
    label->setWordWrap(true);
    for (QLabel *each : {static_cast<QLabel *>(status), label}) {
        each->setAutoFillBackground(true);
        each->setFont(look::controlFont(true));
        each->resize(337, 25);
    }
    label->move(0, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    for (const StatusLook &shown : looks) {
        for (QLabel *each : {static_cast<QLabel *>(status), label}) {
            each->setText(shown.text);
            QPalette palette = each->palette();
            palette.setColor(QPalette::Window, shown.background);
            each->setPalette(palette);
            QFont font = each->font();
            font.setPointSizeF(shown.points);
            each->setFont(font);
        }
        services.refresh(&window);
        const QImage screen = window.backingStore()->handle()->toImage();
        const qreal ratio = screen.devicePixelRatio();
        const auto part = [&](QWidget *widget) {
            const QRect rect = widget->geometry();
            return screen.copy(QRect(rect.topLeft() * ratio, rect.size() * ratio));
        };
        const QImage drawn = part(status);
        QCOMPARE(QColor(drawn.pixel(drawn.width() - 1, 0)), shown.background);
        QVERIFY2(drawn == part(label), qPrintable(shown.text));
    }
}

void TestFormMain::readableText_data()
{
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("themeText");
    QTest::addColumn<QColor>("text");

    // Contrast ratios of the web's accessibility guidelines, as their
    // checkers give them: #777777 has 4.48:1 on white and 4.69:1 on black,
    // #757575 4.61:1 on white and 4.56:1 on black; pure blue 8.59:1 on
    // white, 2.44:1 on black; pure red 4:1 on white, 5.25:1 on black.
    const QColor white(255, 255, 255);
    const QColor black(0, 0, 0);
    QTest::newRow("white ground") << white << white << black;
    QTest::newRow("black ground, white theme text") << black << white << white;
    QTest::newRow("grey #777777: black, by a little") << QColor(0x77, 0x77, 0x77) << white << black;
    QTest::newRow("grey #757575: white, by a little") << QColor(0x75, 0x75, 0x75) << white << white;
    QTest::newRow("pure blue: white") << QColor(0, 0, 255) << white << white;
    QTest::newRow("pure red: black") << QColor(255, 0, 0) << white << black;
    QTest::newRow("the flash's green: black") << QColor(0, 255, 0) << white << black;
    QTest::newRow("the dark theme's face: its light grey")
        << QColor(53, 53, 53) << QColor(230, 230, 230) << QColor(230, 230, 230);
}

// The status line's text colour: of black and the theme's text, the one with
// the larger contrast on its ground.
void TestFormMain::readableText()
{
    QFETCH(QColor, background);
    QFETCH(QColor, themeText);
    QFETCH(QColor, text);
    QCOMPARE(look::readableText(background, themeText), text);
}

void TestFormMain::statusReadable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("face"); // the button's colour in the theme
    QTest::addColumn<QColor>("text"); // what the status line is written in on it

    // Contrasts of relative luminance, worked out by hand: black on the
    // light theme's face 18:1; on the dark theme's face black would give
    // 1.7:1, its own light grey 9.8:1.
    QTest::newRow("light theme") << false << QColor(239, 239, 239) << QColor(0, 0, 0);
    QTest::newRow("dark theme") << true << QColor(53, 53, 53) << QColor(230, 230, 230);
}

// The status line reads well in any theme: black on the green flash, the
// better of black and the theme's own text on the button's colour once the
// indicator turns it back. Checked on what is drawn, not only on the palette.
void TestFormMain::statusReadable()
{
    QFETCH(bool, dark);
    QFETCH(QColor, face);
    QFETCH(QColor, text);
    const QPalette original = QApplication::palette();
    if (dark)
        QApplication::setPalette(darkPalette());
    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
    auto *label = window->findChild<QLabel *>(QStringLiteral("Label_Status"));
    auto *button = window->findChild<QPushButton *>(QStringLiteral("Command_Run_Stop"));
    QVERIFY(label && button);
    QCOMPARE(button->palette().color(QPalette::Button), face);

    window->vSet_Run(true);
    window->vGet_Data(QStringLiteral("A:")); // the flash, then "not found"
    const QImage flash = label->grab().toImage();
    window->Timer_LED_Timer();
    const QImage turnedBack = label->grab().toImage();
    QApplication::setPalette(original);

    // Black on the green, 15:1: nothing lighter than the green, no white
    // text. The slack allows for the smoothing of the strokes' edges.
    const QColor green(0, 255, 0);
    const QColor black(0, 0, 0);
    QCOMPARE(QColor(flash.pixel(1, 1)), green);
    QVERIFY(onlyBlendsOf(flash, green, black, 24));
    QVERIFY(draws(flash, black, 24));

    QCOMPARE(QColor(turnedBack.pixel(1, 1)), face);
    QVERIFY(onlyBlendsOf(turnedBack, face, text, 24));
    QVERIFY(draws(turnedBack, text, 24));
    QCOMPARE(label->text(), QStringLiteral("Дисковод A: не найден."));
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
    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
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
    WindowBench bench({.program = m_program->path()});
    for (int size : {32, 48}) {
        const QImage image = bench->windowIcon().pixmap(QSize(size, size)).toImage();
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
    WindowBench bench({.program = m_program->path()});
    const std::unique_ptr<Form_Main> &window = bench.window;
    QCOMPARE(window->saveFolder(), m_program->path() + QStringLiteral("\\Сохраненное"));
    QVERIFY(QFileInfo(m_program->filePath(QStringLiteral("Сохраненное"))).isDir());
    QVERIFY(bench.services.messages.isEmpty());
}

void TestFormMain::saveFolderLeftAlone()
{
    QDir program(m_program->path());
    QVERIFY(program.mkpath(QStringLiteral("Сохраненное/DOCS")));
    QFile kept(program.filePath(QStringLiteral("Сохраненное/DOCS/a.txt")));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("earlier diskette");
    kept.close();

    WindowBench bench({.program = m_program->path()});
    QVERIFY(bench.files);
    QVERIFY(!bench.files->log.join(QLatin1Char('\n')).contains(QStringLiteral("CreateFolder")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("earlier diskette"));
    QVERIFY(bench.services.messages.isEmpty());
}

void TestFormMain::saveFolderChoice_data()
{
    // Folders inside the temporary folder: rw/ may be written, ro/ may not.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("documents");  // empty: the desktop knows none
    QTest::addColumn<QString>("saveFolder"); // empty: none can be made
    QTest::addColumn<QString>("report");     // $ERROR: the number, $REASON: the system's text

    QTest::newRow("writable program folder: beside the program") << "rw/program"
                                                                 << "rw/Documents"
                                                                 << "rw/program"
                                                                 << "";
    QTest::newRow("installed copy in a writable bin folder: in the documents") << "rw/bin"
                                                                               << "rw/Documents"
                                                                               << "rw/Documents"
                                                                               << "";
    QTest::newRow("installed copy and no documents folder")
        << "rw/bin"
        << ""
        << ""
        << QStringLiteral("Ошибка функции Form_Load №%1, 'Папку сохранения негде создать: программа установлена в "
                          "$ROOT/rw/bin, а папки документов нет.', строка 5")
               .arg(ENOENT);
    QTest::newRow("read-only program folder: in the documents, made for it") << "ro/program"
                                                                             << "rw/Documents"
                                                                             << "rw/Documents"
                                                                             << "";
    QTest::newRow("nothing writable: the report names the folder and why")
        << "ro/program"
        << "ro/Documents"
        << ""
        << "Ошибка функции Form_Load №$ERROR, 'Папка сохранения недоступна: $ROOT/ro/Documents/Сохраненное — "
           "$REASON', строка 6";
    QTest::newRow("read-only program folder and no documents folder")
        << "ro/program"
        << ""
        << ""
        << "Ошибка функции Form_Load №$ERROR, 'Папку сохранения негде создать: в папку программы $ROOT/ro/program "
           "писать нельзя ($REASON), а папки документов нет.', строка 5";
}

void TestFormMain::saveFolderChoice()
{
    QFETCH(QString, program);
    QFETCH(QString, documents);
    QFETCH(QString, saveFolder);
    QFETCH(QString, report);

    QDir root(m_program->path());
    QVERIFY(root.mkpath(QStringLiteral("rw/program")) && root.mkpath(QStringLiteral("rw/bin"))
            && root.mkpath(QStringLiteral("ro/program")));
    ReadOnlyFolder closed(root.filePath(QStringLiteral("ro")));
    if (!closed.error())
        QSKIP("cannot make a read-only folder here (no bind mount for root)");

    WindowBench bench(
        {.program = root.filePath(program), .documents = documents.isEmpty() ? QString() : root.filePath(documents)});
    const std::unique_ptr<Form_Main> &window = bench.window;

    const QString expected = QString(report)
                                 .replace(QStringLiteral("$ERROR"), QString::number(closed.error()))
                                 .replace(QStringLiteral("$REASON"), platform::systemErrorText(closed.error()))
                                 .replace(QStringLiteral("$ROOT"), root.path());
    QCOMPARE(bench.services.texts(), report.isEmpty() ? QStringList() : QStringList{expected});
    if (saveFolder.isEmpty()) {
        QVERIFY(window->saveFolder().isEmpty());
        // No diskette is looked at: the status says why.
        window->vSet_Run(true);
        window->vGet_Data(QStringLiteral("A:"));
        QCOMPARE(ui::Label_Status(*window)->text(), QStringLiteral("Нет папки сохранения."));
    } else {
        QCOMPARE(window->saveFolder(), root.filePath(saveFolder) + QStringLiteral("\\Сохраненное"));
        QVERIFY(QFileInfo(root.filePath(saveFolder + QStringLiteral("/Сохраненное"))).isDir());
    }
    // The documents are only made for a copy that cannot save beside itself.
    QCOMPARE(QFileInfo::exists(root.filePath(QStringLiteral("rw/Documents"))),
             saveFolder == QLatin1String("rw/Documents"));
}

void TestFormMain::loadFailure_data()
{
    QTest::addColumn<QString>("programFolder"); // empty: the temporary folder
    QTest::addColumn<QString>("failingOperation");
    QTest::addColumn<QString>("report");

    const QString unusable =
        QStringLiteral("Ошибка функции Form_Load №5, 'Папка сохранения недоступна: $PROGRAM/Сохраненное"
                       " — Ошибка ввода-вывода', строка 6");
    QTest::newRow("folder check fails") << QString() << "FolderExists" << unusable;
    QTest::newRow("folder creation fails") << QString() << "CreateFolder" << unusable;
    QTest::newRow("program folder with a backslash, and no documents")
        << "/tmp/odd\\name" << QString()
        << QStringLiteral("Ошибка функции Form_Load №22, 'Папку сохранения негде создать: в папку программы "
                          "/tmp/odd\\name писать нельзя (")
            + platform::systemErrorText(EINVAL) + QStringLiteral("), а папки документов нет.', строка 5");
}

void TestFormMain::loadFailure()
{
    QFETCH(QString, programFolder);
    QFETCH(QString, failingOperation);
    QFETCH(QString, report);

    WindowBench bench({.program = programFolder.isEmpty() ? m_program->path() : programFolder,
                       .beforeStartup = [failingOperation](FaultyFileSystem &files) {
                           files.failWhen = [failingOperation](const QString &operation, const QString &) {
                               return operation == failingOperation;
                           };
                       }});
    const Form_Main &window = *bench;
    const RecordingServices &services = bench.services;
    QCOMPARE(services.texts(), QStringList{QString(report).replace(QStringLiteral("$PROGRAM"), m_program->path())});
    QCOMPARE(services.messages.first().style, platform::MessageStyle::Plain);
    QCOMPARE(services.messages.first().title, QStringLiteral("Ostrivel v.1.0"));
    // The window still opens with what had been done.
    QCOMPARE(window.windowTitle(), QStringLiteral("Ostrivel v.1.0"));
    QCOMPARE(window.pos(), QPoint(0, 0));
    // Nowhere to save: the pass finds no save folder.
    QVERIFY(window.saveFolder().isEmpty());
}

void TestFormMain::leftoverParts_data()
{
    QTest::addColumn<QStringList>("items"); // FolderTree lines below the program's folder
    QTest::addColumn<QString>("noted");     // what a copy noted, below the save folder; empty: nothing
    QTest::addColumn<bool>("held");         // another copy holds the save folder
    QTest::addColumn<QString>("removed");   // the item that goes; empty: none

    const QString part = "Сохраненное/.ostrivel-1234567.part=";
    QTest::newRow("a noted part") << QStringList{part} << ".ostrivel-1234567.part" << false << part;
    const QString deep = "Сохраненное/DOCS/SUB/.ostrivel-18446744073709551615.part=half a copy";
    QTest::newRow("one deep in a copied folder, with bytes")
        << QStringList{deep} << "DOCS/SUB/.ostrivel-18446744073709551615.part" << false << deep;
    const QString link = "Сохраненное/DOCS/.ostrivel-7.part->../a.txt";
    QTest::newRow("a link's part") << QStringList{link} << "DOCS/.ostrivel-7.part" << false << link;
    QTest::newRow("while another copy holds the save folder")
        << QStringList{part} << ".ostrivel-1234567.part" << true << "";
    // A diskette's file may have a part's name; only a note tells a part.
    QTest::newRow("a part's name that no copy noted")
        << QStringList{"Сохраненное/DOCS/.ostrivel-7.part=a diskette's file"} << "" << false << "";
    QTest::newRow("another part noted") << QStringList{part} << ".ostrivel-7654321.part" << false << "";
    QTest::newRow("noted, and now a folder")
        << QStringList{"Сохраненное/.ostrivel-9.part/"} << ".ostrivel-9.part" << false << "";
    QTest::newRow("noted, without a part's name") << QStringList{} << "DOCS/SUB/b.txt" << false << "";
    QTest::newRow("noted through a link") << QStringList{"Сохраненное/LINK->DOCS", "Сохраненное/DOCS/.ostrivel-5.part="}
                                          << "LINK/.ostrivel-5.part" << false << "";
    QTest::newRow("noted above the save folder")
        << QStringList{".ostrivel-5.part="} << "../.ostrivel-5.part" << false << "";
}

// A copy killed while it wrote (SIGKILL, a crash, a power cut on a file
// system without nameless files) leaves its hidden files in the save folder,
// noted beside it; the next start, holding the folder, removes those and
// nothing else, then the notes.
void TestFormMain::leftoverParts()
{
    QFETCH(QStringList, items);
    QFETCH(QString, noted);
    QFETCH(bool, held);
    QFETCH(QString, removed);

    const QString program = m_program->path();
    const QStringList kept{"Сохраненное/",          "Сохраненное/DOCS/",
                           "Сохраненное/DOCS/SUB/", "Сохраненное/DOCS/SUB/b.txt=b",
                           "Сохраненное/a.txt=a",   "Журнал.txt=a line\n"};
    foldertree::build(program, kept + items);
    if (!noted.isEmpty()) {
        platform::tree::PartRecord record(QFile::encodeName(program).toStdString(),
                                          texts::kSaveFolderName.toStdString());
        record.note(noted.toStdString());
        record.keep(); // as a copy killed before its end leaves it
    }
    const QStringList before = foldertree::listing(program);
    QVERIFY(removed.isEmpty() || before.contains(removed));

    platform::FolderLock other;
    if (held)
        QCOMPARE(other.lock(program + QStringLiteral("/Сохраненное")), 0);
    WindowBench bench({.program = program});
    QCOMPARE(bench.services.messages.size(), held ? 1 : 0);

    QStringList after = before;
    if (!held) {
        after.removeAll(removed);
        after.removeIf([](const QString &item) { return item.startsWith(QStringLiteral(".Сохраненное.parts/")); });
    }
    QCOMPARE(foldertree::listing(program), after);
}

// A removal that fails is the save disk's, at its own step; the save folder
// is still used.
void TestFormMain::leftoverPartsNotRemoved()
{
    WindowBench bench({.program = m_program->path(), .beforeStartup = [](FaultyFileSystem &files) {
                           files.failWhen = [](const QString &operation, const QString &) {
                               return operation == QLatin1String("DeleteLeftoverParts");
                           };
                       }});
    const Form_Main &window = *bench;
    QCOMPARE(bench.services.texts(),
             QStringList{QStringLiteral("Ошибка функции Form_Load №5, 'Папка сохранения ") + m_program->path()
                         + QStringLiteral("/Сохраненное: Ошибка ввода-вывода', строка 8")});
    QCOMPARE(window.saveFolder(), m_program->path() + QStringLiteral("\\Сохраненное"));
}

void TestFormMain::journalTailClosed_data()
{
    QTest::addColumn<QString>("file");      // beside the save folder
    QTest::addColumn<QByteArray>("before"); // "-": no such file
    QTest::addColumn<bool>("held");         // another copy holds the save folder
    QTest::addColumn<QByteArray>("after");

    const QByteArray whole = "2026-12-22T10:41:07+03:00\tA:\tначало\n";
    const QByteArray sum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  Сохраненное/a.txt\n";
    QTest::newRow("no journal yet") << "Журнал.txt" << QByteArray("-") << false << QByteArray("-");
    QTest::newRow("an empty journal") << "Журнал.txt" << QByteArray() << false << QByteArray();
    QTest::newRow("whole lines") << "Журнал.txt" << whole << false << whole;
    QTest::newRow("a line half written") << "Журнал.txt" << whole + whole.left(30) << false
                                         << whole + whole.left(30) + '\n';
    QTest::newRow("NUL bytes a power cut left")
        << "Журнал.txt" << whole + QByteArray(50, '\0') << false << whole + QByteArray(50, '\0') + '\n';
    QTest::newRow("while another copy holds the save folder")
        << "Журнал.txt" << whole + QByteArray(50, '\0') << true << whole + QByteArray(50, '\0');
    QTest::newRow("the manifest, whole") << "Сохраненное.sha256" << sum + sum << false << sum + sum;
    QTest::newRow("the manifest, a line half written")
        << "Сохраненное.sha256" << sum + sum.left(70) << false << sum + sum.left(70) + '\n';
    QTest::newRow("the manifest, NUL bytes")
        << "Сохраненное.sha256" << sum + QByteArray(90, '\0') << false << sum + QByteArray(90, '\0') + '\n';
}

// A power cut while the journal or the manifest was written can leave its
// last line without its end, or as NUL bytes. The next start, holding the
// save folder, ends that line, adding to the file and changing nothing in
// it, so that the next line starts on its own.
void TestFormMain::journalTailClosed()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, before);
    QFETCH(bool, held);
    QFETCH(QByteArray, after);

    const QString program = m_program->path();
    QVERIFY(QDir().mkpath(program + QStringLiteral("/Сохраненное")));
    QFile beside(program + QLatin1Char('/') + file);
    if (before != "-") {
        QVERIFY(beside.open(QIODevice::WriteOnly));
        beside.write(before);
        beside.close();
    }
    platform::FolderLock other;
    if (held)
        QCOMPARE(other.lock(program + QStringLiteral("/Сохраненное")), 0);
    WindowBench bench({.program = program});
    QCOMPARE(bench.services.messages.size(), held ? 1 : 0);

    if (after == "-") {
        QVERIFY(!beside.exists());
        return;
    }
    QVERIFY(beside.open(QIODevice::ReadOnly));
    QCOMPARE(beside.readAll(), after);
}

// A journal whose end cannot be read is the save disk's failure, at its own
// step; the save folder is still used.
void TestFormMain::journalTailUnread()
{
    WindowBench bench({.program = m_program->path(), .beforeStartup = [](FaultyFileSystem &files) {
                           files.failWhen = [](const QString &operation, const QString &) {
                               return operation == QLatin1String("ReadFileTail");
                           };
                       }});
    const Form_Main &window = *bench;
    QCOMPARE(bench.services.texts(),
             QStringList{QStringLiteral("Ошибка функции Form_Load №5, 'Папка сохранения ") + m_program->path()
                         + QStringLiteral("/Сохраненное: журнал ") + m_program->path()
                         + QStringLiteral("/Журнал.txt: Ошибка ввода-вывода', строка 9")});
    QCOMPARE(window.saveFolder(), m_program->path() + QStringLiteral("\\Сохраненное"));
}

void TestFormMain::saveFolderHeld_data()
{
    QTest::addColumn<QString>("holder");   // "window": a window of this process; "process": flock(1)
    QTest::addColumn<bool>("throughLink"); // the second copy reaches the folder through a link

    QTest::newRow("another window") << "window" << false;
    QTest::newRow("another window, the folder reached through a link") << "window" << true;
    QTest::newRow("another process") << "process" << false;
}

// One running copy a save folder: a second one says at startup that the
// folder is in use, then polls nothing and touches no diskette; once the
// first is gone, a new copy takes the folder.
void TestFormMain::saveFolderHeld()
{
    QFETCH(QString, holder);
    QFETCH(bool, throughLink);

    const QString save = m_program->path() + QStringLiteral("/Сохраненное");
    QTemporaryDir disk;
    QVERIFY(QFile::copy(QFINDTESTDATA("tst_form_main.cpp"), disk.filePath("a.txt")));
    // Every copy sees the same drive.
    const auto drives = folderDrives({{"A:", disk.path().toStdString()}}, false);

    WindowBench firstBench;
    std::unique_ptr<Form_Main> &first = firstBench.window;
    QProcess process;
    if (holder == "window") {
        firstBench.open({.program = m_program->path(), .drives = drives});
        QCOMPARE(firstBench.services.texts(), QStringList());
    } else {
        QVERIFY(QDir().mkpath(save));
        // Holds the folder until its input ends.
        process.start(QStringLiteral("flock"),
                      {QStringLiteral("--exclusive"), QStringLiteral("--close"), save, QStringLiteral("cat")});
        if (!process.waitForStarted())
            QSKIP("flock(1) is not installed");
        // Held once a lock of our own is refused.
        QDeadlineTimer deadline(10000);
        platform::FolderLock probe;
        while (probe.lock(save) == 0 && !deadline.hasExpired()) {
            probe.unlock();
            QTest::qWait(20);
        }
        QVERIFY(!probe.held());
    }

    QTemporaryDir other;
    QString program = m_program->path();
    if (throughLink) {
        program = other.path();
        QVERIFY(QFile::link(save, other.filePath("Сохраненное")));
    }
    WindowBench secondBench({.program = program, .drives = drives});
    std::unique_ptr<Form_Main> &second = secondBench.window;
    RecordingServices &services = secondBench.services;
    const QString busy = QStringLiteral("Ошибка функции Form_Load №11, 'Папка сохранения ") + program
        + QStringLiteral("/Сохраненное занята другой запущенной копией программы. Эта копия не опрашивает дисководы; "
                         "закройте её и работайте в той.', строка 7");
    QCOMPARE(services.texts(), QStringList{busy});
    QVERIFY(second->saveFolder().isEmpty());

    // Started, it polls nothing: no call asks for a drive or reads one (the
    // pass only lets go of the drive it never took).
    secondBench.forgetStartup();
    second->vSet_Run(true);
    second->vGet_Data(QStringLiteral("A:"));
    QCOMPARE(secondBench.files->log.filter(QRegularExpression(QStringLiteral("^(?!Release )"))), QStringList());
    QCOMPARE(services.texts(), QStringList());
    QCOMPARE(ui::Label_Status(*second)->text(), QStringLiteral("Папка сохранения занята другой копией программы."));
    QVERIFY(QFileInfo::exists(disk.filePath("a.txt")));

    // The first copy still works as before. Its pass runs at the first tick
    // after the start, as the window runs it: a pass called here besides it
    // would meet that tick inside its own waits for work on the worker thread.
    if (first) {
        first->vSet_Run(true);
        QTRY_COMPARE_WITH_TIMEOUT(ui::Label_Status(*first)->text(), QStringLiteral("Дискета A: очищена."), 20000);
        QVERIFY(QFileInfo::exists(save + QStringLiteral("/a.txt")));
    }

    // Gone, the first copy lets the folder go.
    first.reset();
    process.closeWriteChannel();
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished());
    second.reset();
    const WindowBench third({.program = program, .drives = drives});
    QCOMPARE(third.services.texts(), QStringList());
    QVERIFY(!third->saveFolder().isEmpty());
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

void TestFormMain::passShown_data()
{
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("probeFails");    // the look at the diskette fails
    QTest::addColumn<QByteArray>("journal"); // as startup finds it beside the save folder
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("report"); // the message is the error report, else the stop box
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("disketteAfter");
    QTest::addColumn<QString>("lastJournalLine"); // its fields after the time, "|" between

    const QByteArray none;
    QTest::newRow("cleared") << QStringList{"a.txt=alpha"} << true << false << none << kCleared << QString() << false
                             << true << QStringList() << "A:|конец|очищена";
    QTest::newRow("erasing off: the box is read")
        << QStringList{"a.txt=alpha"} << false << false << none << "Ожидание запуска." << QString() << false << false
        << QStringList{"a.txt=alpha"} << "A:|конец|скопирована, стирание выключено";
    QTest::newRow("a copy stopped: the stop box")
        << QStringList{"p|"} << true << false << none << "Ожидание запуска." << fileMessage("A:\\p") << false << false
        << QStringList{"p|"} << "A:|конец|не скопирована|" + fileMessage("A:\\p");
    QTest::newRow("the probe failed: the error report")
        << QStringList{"a.txt=alpha"} << true << true << none << "Ожидание запуска."
        << "Ошибка vGet_Data №5, 'Ошибка ввода-вывода', строка 8" << true << true << QStringList{"a.txt=alpha"}
        << QString();
    // What startup read of the journal's tail reaches the pass.
    QTest::newRow("a pass the journal left open is ended")
        << QStringList() << true << false << QByteArray("2026-12-22T10:41:07+03:00\tA:\tначало\n")
        << "Дискета A: пуста." << QString() << false << true << QStringList()
        << "A:|конец|прервана до стирания|Дискета A: пуста.";
}

// The window's vGet_Data runs the diskette pass with the window as its view:
// the status line, its flash, the message boxes and the report over the
// window, the erase box, the stop and what startup read of the journal are
// the window's own.
void TestFormMain::passShown()
{
    QFETCH(QStringList, diskette);
    QFETCH(bool, erase);
    QFETCH(bool, probeFails);
    QFETCH(QByteArray, journal);
    QFETCH(QString, status);
    QFETCH(QString, message);
    QFETCH(bool, report);
    QFETCH(bool, running);
    QFETCH(QStringList, disketteAfter);
    QFETCH(QString, lastJournalLine);

    QFile journalFile(m_program->filePath(QStringLiteral("Журнал.txt")));
    if (!journal.isEmpty()) {
        QVERIFY(journalFile.open(QIODevice::WriteOnly));
        journalFile.write(journal);
        journalFile.close();
    }
    PassBench::Options options;
    options.programAt = m_program->path();
    PassBench bench(options);
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, diskette);
    if (probeFails) {
        bench.files->failWhen = [](const QString &operation, const QString &path) {
            return operation == QLatin1String("FolderExists") && path == QLatin1String("A:");
        };
    }
    ui::Check_Delete(*bench.window)->setChecked(erase);
    bench.window->vSet_Run(true);
    const int refreshes = bench.services.refreshes;
    QList<QColor> flash; // the status line's background at each refresh
    bench.services.onRefresh = [&] {
        flash.append(ui::Label_Status(*bench.window)->palette().color(QPalette::Window));
    };
    bench.window->vGet_Data(QStringLiteral("A:"));

    QVERIFY(bench.services.refreshes > refreshes);
    QCOMPARE(flash.first(), QColor(0, 255, 0));
    QCOMPARE(ui::Label_Status(*bench.window)->text(), status);
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QVERIFY(ui::Timer_LED(*bench.window)->Enabled());
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(bench.services.texts(), message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty()) {
        const RecordingServices::Message &shown = bench.services.messages.first();
        QCOMPARE(shown.style, report ? platform::MessageStyle::Plain : platform::MessageStyle::Critical);
        QCOMPARE(shown.title, report ? QStringLiteral("Ostrivel v.1.0") : QStringLiteral("Ошибка!"));
        QCOMPARE(shown.parent, bench.window.get());
    }
    QStringList lines;
    if (journalFile.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : journalFile.readAll().split('\n')) {
            if (!line.isEmpty())
                lines.append(QString::fromUtf8(line).section(QLatin1Char('\t'), 1).replace('\t', '|'));
        }
    }
    QCOMPARE(lines.value(lines.size() - 1), lastJournalLine);
}

QTEST_MAIN(TestFormMain)
#include "tst_form_main.moc"
