// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Timer.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassBench.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowFixture.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>

// The poll timer's tick: the interval field, both timers' intervals, and
// how ticks come while a tick is still running.
class TestPollCycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void intervals_data();
    void intervals();
    void fallbackWhenNotCorrected();
    void drivesUnchecked();
    void tickAfterStop();
    void tickLeavesAnEditAlone_data();
    void tickLeavesAnEditAlone();
    void unreadableInterval_data();
    void unreadableInterval();
    void unreadableIntervalAtStart();
    void bothDrivesInOneTick_data();
    void bothDrivesInOneTick();
    void indicatorKeepsItsCountdown();
    void ticksDuringModalBox();

private:
    static void setQuietly(QLineEdit *field, const QString &text);

    WindowFixture m_fixture;
};

void TestPollCycle::init()
{
    m_fixture.init();
}

void TestPollCycle::cleanup()
{
    m_fixture.cleanup();
}

// Puts a text in the field as it may stand at a tick, without the
// correction that a change runs.
void TestPollCycle::setQuietly(QLineEdit *field, const QString &text)
{
    const QSignalBlocker quiet(field);
    field->setText(text);
}

void TestPollCycle::intervals_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("poll");
    QTest::addColumn<int>("indicator");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("C 15") << "C"
                          << "15" << 15000 << 2000 << "15" << QStringList{};
    QTest::newRow("C 1") << "C"
                         << "1" << 1000 << 1000 << "1" << QStringList{};
    QTest::newRow("C 6") << "C"
                         << "6" << 6000 << 1500 << "6" << QStringList{};
    QTest::newRow("C 2.5") << "C"
                           << "2.5" << 2500 << 1000 << "2.5" << QStringList{};
    QTest::newRow("C 99") << "C"
                          << "99" << 99000 << 2000 << "99" << QStringList{};
    QTest::newRow("ru 15") << "ru"
                           << "15" << 15000 << 2000 << "15" << QStringList{};
    QTest::newRow("ru 6") << "ru"
                          << "6" << 6000 << 1500 << "6" << QStringList{};
    QTest::newRow("ru 2,5") << "ru"
                            << "2,5" << 2500 << 1000 << "2,5" << QStringList{};
    // Halves go to the even neighbour, in the poll interval and in its quarter.
    QTest::newRow("C 1.0625 to 1062") << "C"
                                      << "1.0625" << 1062 << 1000 << "1.0625" << QStringList{};
    QTest::newRow("ru 1,1875 to 1188") << "ru"
                                       << "1,1875" << 1188 << 1000 << "1,1875" << QStringList{};
    QTest::newRow("C 4.002, quarter 1000") << "C"
                                           << "4.002" << 4002 << 1000 << "4.002" << QStringList{};
    QTest::newRow("C 4.01, quarter 1002") << "C"
                                          << "4.01" << 4010 << 1002 << "4.01" << QStringList{};
    QTest::newRow("C 7.998, quarter 2000") << "C"
                                           << "7.998" << 7998 << 2000 << "7.998" << QStringList{};
    // Texts the tick's correction changes first.
    QTest::newRow("C 0") << "C"
                         << "0" << 1000 << 1000 << "1" << QStringList{"Значение 0 было исправлено на 1."};
    QTest::newRow("C 2,5") << "C"
                           << "2,5" << 2000 << 1000 << "2" << QStringList{"Значение 2,5 было исправлено на 2."};
    QTest::newRow("ru 2.5") << "ru"
                            << "2.5" << 2500 << 1000 << "2,5" << QStringList{"Значение 2.5 было исправлено на 2,5."};
    QTest::newRow("C 150x") << "C"
                            << "150x" << 99000 << 2000 << "99"
                            << QStringList{"Значение 150x было исправлено на 150.",
                                           "Значение 150 было исправлено на 99."};
}

void TestPollCycle::intervals()
{
    QFETCH(QString, format);
    QFETCH(QString, text);
    QFETCH(int, poll);
    QFETCH(int, indicator);
    QFETCH(QString, final);
    QFETCH(QStringList, messages);

    WindowFixture::useFormat(format);
    auto window = m_fixture.makeWindow();
    window->vSet_Run(true);
    setQuietly(ui::Text_Interval(*window), text);
    const int refreshes = m_fixture.services().refreshes;

    window->Timer_Run_Timer();

    QCOMPARE(ui::Text_Interval(*window)->text(), final);
    QCOMPARE(m_fixture.services().texts(), messages);
    QCOMPARE(ui::Timer_Run(*window)->Interval(), poll);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), indicator);
    QVERIFY(m_fixture.services().refreshes > refreshes);
    // The timer runs with the new interval from now, up to 99 s.
    const int remaining = ui::Timer_Run(*window)->remainingTime();
    QVERIFY2(remaining > poll - 500 && remaining <= poll, qPrintable(QString::number(remaining)));
    QVERIFY(ui::Timer_Run(*window)->Enabled());
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("СТОП"));
}

// The fallback "4" is for a zero that the correction could not mend: here
// its notice fails, so "0" is still there when the tick reads it.
void TestPollCycle::fallbackWhenNotCorrected()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    window->vSet_Run(true);
    setQuietly(ui::Text_Interval(*window), QStringLiteral("0"));
    int boxes = 0;
    m_fixture.services().failure = [&boxes](const char *operation) {
        if (qstrcmp(operation, "messageBox") == 0 && ++boxes == 1)
            throw platform::Failure(7, QStringLiteral("Недостаточно памяти"));
    };

    window->Timer_Run_Timer();
    m_fixture.services().failure = {};

    QCOMPARE(m_fixture.services().texts(), QStringList{"Ошибка функции vNumeric №7, 'Недостаточно памяти', строка 14"});
    QCOMPARE(ui::Text_Interval(*window)->text(), QStringLiteral("4"));
    QCOMPARE(ui::Timer_Run(*window)->Interval(), 4000);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 1000);
    QVERIFY(ui::Timer_Run(*window)->Enabled());
}

// With no drive ticked, a tick sets the intervals and nothing else.
void TestPollCycle::drivesUnchecked()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    QVERIFY(m_fixture.files());
    ui::Check_Disk_A(*window)->setChecked(false);
    ui::Check_Disk_B(*window)->setChecked(false);
    window->vSet_Run(true);
    const QString status = QStringLiteral("Дискета A: пуста.");
    ui::Label_Status(*window)->setText(status);
    const QColor background = ui::Label_Status(*window)->palette().color(QPalette::Window);
    const int calls = m_fixture.files()->calls;

    window->Timer_Run_Timer();

    QCOMPARE(ui::Timer_Run(*window)->Interval(), 15000);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 2000);
    QCOMPARE(ui::Label_Status(*window)->text(), status);
    QCOMPARE(ui::Label_Status(*window)->palette().color(QPalette::Window), background);
    QCOMPARE(m_fixture.files()->calls, calls);
    QCOMPARE(m_fixture.services().yields, 0);
    QVERIFY(m_fixture.services().messages.isEmpty());
}

// A tick that comes after a stop does nothing: no refresh, no correction,
// no interval, no pass.
void TestPollCycle::tickAfterStop()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    QVERIFY(m_fixture.files());
    window->vSet_Run(true);
    window->vSet_Run(false);
    setQuietly(ui::Text_Interval(*window), QStringLiteral("150x"));
    const int refreshes = m_fixture.services().refreshes;
    const int calls = m_fixture.files()->calls;

    window->Timer_Run_Timer();

    QCOMPARE(m_fixture.services().refreshes, refreshes);
    QCOMPARE(ui::Text_Interval(*window)->text(), QStringLiteral("150x"));
    QVERIFY(m_fixture.services().messages.isEmpty());
    QCOMPARE(ui::Timer_Run(*window)->Interval(), 1);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 1000);
    QCOMPARE(m_fixture.files()->calls, calls);
    QCOMPARE(ui::Label_Status(*window)->text(), QStringLiteral("Ожидание запуска."));
}

void TestPollCycle::tickLeavesAnEditAlone_data()
{
    QTest::addColumn<int>("selectionStart");
    QTest::addColumn<int>("selectionLength");
    QTest::addColumn<int>("caret");

    QTest::newRow("caret between the digits") << -1 << 0 << 1;
    QTest::newRow("caret at the start") << -1 << 0 << 0;
    QTest::newRow("first digit selected") << 0 << 1 << 1;
}

// A tick that finds a good interval in the field while the user is at it
// leaves the edit as it was: the caret, the selection and what the user can
// undo, so that the next key goes where the user meant.
void TestPollCycle::tickLeavesAnEditAlone()
{
    QFETCH(int, selectionStart);
    QFETCH(int, selectionLength);
    QFETCH(int, caret);

    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    ui::Check_Disk_A(*window)->setChecked(false);
    window->show();
    QLineEdit *field = ui::Text_Interval(*window);
    field->setFocus();
    field->setCursorPosition(1);
    QTest::keyClick(field, Qt::Key_Delete); // "15" becomes "1"
    QTest::keyClicks(field, QStringLiteral("2"));
    QCOMPARE(field->text(), QStringLiteral("12"));
    if (selectionStart >= 0)
        field->setSelection(selectionStart, selectionLength);
    else
        field->setCursorPosition(caret);
    const QString selected = field->selectedText();
    window->vSet_Run(true);

    window->Timer_Run_Timer();

    QCOMPARE(ui::Timer_Run(*window)->Interval(), 12000);
    QCOMPARE(field->text(), QStringLiteral("12"));
    QCOMPARE(field->cursorPosition(), caret);
    QCOMPARE(field->selectedText(), selected);
    QVERIFY(field->isUndoAvailable());
    QVERIFY(m_fixture.services().messages.isEmpty());
    field->undo();
    QCOMPARE(field->text(), QStringLiteral("1"));
}

void TestPollCycle::unreadableInterval_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("laterTick"); // false: the first tick after a start, its interval still 1 ms

    QTest::newRow("C lone -, first tick") << "C"
                                          << "-" << false;
    QTest::newRow("C lone +, first tick") << "C"
                                          << "+" << false;
    QTest::newRow("ru lone -, first tick") << "ru"
                                           << "-" << false;
    QTest::newRow("C lone -, later tick at 15 s") << "C"
                                                  << "-" << true;
    QTest::newRow("ru lone +, later tick at 15 s") << "ru"
                                                   << "+" << true;
}

// A lone sign passes the correction but cannot be read: the tick reports
// step 5 and runs no pass. At the first tick polling stops, so the report
// does not come back at once; at a later tick the intervals stay as they
// were, polling goes on, and the next tick uses the next readable interval.
void TestPollCycle::unreadableInterval()
{
    QFETCH(QString, format);
    QFETCH(QString, text);
    QFETCH(bool, laterTick);

    WindowFixture::useFormat(format);
    auto window = m_fixture.makeWindow();
    QVERIFY(m_fixture.files());
    window->vSet_Run(true);
    auto *field = window->findChild<QLineEdit *>(QStringLiteral("Text_Interval"));
    auto *status = window->findChild<QLabel *>(QStringLiteral("Label_Status"));
    auto *drive = window->findChild<QCheckBox *>(QStringLiteral("Check_Disk_A"));
    QVERIFY(field && status && drive);
    if (laterTick) {
        drive->setChecked(false);
        window->Timer_Run_Timer();
        QCOMPARE(ui::Timer_Run(*window)->Interval(), 15000);
        drive->setChecked(true);
    }
    status->setText(QStringLiteral("Дискета A: пуста."));
    setQuietly(field, text);
    const int calls = m_fixture.files()->calls;

    window->Timer_Run_Timer();

    QCOMPARE(m_fixture.services().texts(),
             QStringList{"Ошибка функции Timer_Run_Timer №13, 'Несоответствие типа', строка 5"});
    QCOMPARE(m_fixture.services().messages.first().style, platform::MessageStyle::Plain);
    QCOMPARE(field->text(), text);
    QCOMPARE(m_fixture.files()->calls, calls);
    if (laterTick) {
        QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("СТОП"));
        QVERIFY(ui::Timer_Run(*window)->Enabled());
        QCOMPARE(ui::Timer_Run(*window)->Interval(), 15000);
        QCOMPARE(ui::Timer_LED(*window)->Interval(), 2000);
        QCOMPARE(status->text(), QStringLiteral("Дискета A: пуста."));
    } else {
        QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("ПУСК"));
        QVERIFY(!ui::Timer_Run(*window)->Enabled());
        QCOMPARE(ui::Timer_Run(*window)->Interval(), 1);
        QCOMPARE(ui::Timer_LED(*window)->Interval(), 1000);
        QCOMPARE(status->text(), QStringLiteral("Ожидание запуска."));
    }

    // The user types a readable interval; the next tick uses it where polling went on.
    setQuietly(field, QStringLiteral("6"));
    window->Timer_Run_Timer();
    QCOMPARE(m_fixture.services().messages.size(), 1);
    QCOMPARE(ui::Timer_Run(*window)->Interval(), laterTick ? 6000 : 1);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), laterTick ? 1500 : 1000);
    QCOMPARE(m_fixture.files()->calls > calls, laterTick);
}

// The same with the real timers: a start with a lone "-" in the field gives
// one report, not one every millisecond.
void TestPollCycle::unreadableIntervalAtStart()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    window->show();
    ui::Text_Interval(*window)->setText(QStringLiteral("-"));
    QVERIFY(m_fixture.services().messages.isEmpty());
    QSignalSpy ticks(ui::Timer_Run(*window), &platform::Timer::Tick);

    QTest::mouseClick(ui::Command_Run_Stop(*window), Qt::LeftButton);
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("СТОП"));
    QTRY_COMPARE(m_fixture.services().messages.size(), 1);
    QTest::qWait(200);

    QCOMPARE(m_fixture.services().texts(),
             QStringList{"Ошибка функции Timer_Run_Timer №13, 'Несоответствие типа', строка 5"});
    QCOMPARE(ticks.count(), 1);
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("ПУСК"));
    QVERIFY(!ui::Timer_Run(*window)->Enabled());
    QCOMPARE(ui::Label_Status(*window)->text(), QStringLiteral("Ожидание запуска."));
}

void TestPollCycle::bothDrivesInOneTick_data()
{
    QTest::addColumn<bool>("mapA");
    QTest::addColumn<QStringList>("disketteA");
    QTest::addColumn<QStringList>("disketteB");
    QTest::addColumn<QStringList>("saveBefore");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QString>("undeletable");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("afterA");
    QTest::addColumn<QStringList>("afterB");
    QTest::addColumn<int>("beeps");
    QTest::addColumn<bool>("visitsB"); // the pass for "B:" reached the drive

    const QStringList none;
    const QString waiting = QStringLiteral("Ожидание запуска.");
    QTest::newRow("both emptied, A: first")
        << true << QStringList{"DOCS/x=1", "a.txt=alpha"} << QStringList{"b.txt=bravo"} << none << true << ""
        << "Дискета B: очищена." << none << true << none << none << 2 << true;
    QTest::newRow("A: missing, B: empty") << false << none << none << none << true << ""
                                          << "Дискета B: пуста." << none << true << none << none << 0 << true;
    QTest::newRow("A: erasing off stops polling, B: not visited")
        << true << QStringList{"a.txt=alpha"} << QStringList{"b.txt=bravo"} << none << false << "" << waiting << none
        << false << QStringList{"a.txt=alpha"} << QStringList{"b.txt=bravo"} << 1 << false;
    // A pipe cannot be copied: the folder holding it fails its copy.
    QTest::newRow("A: a failed copy stops polling, B: not visited")
        << true << QStringList{"DOCS/x=new", "DOCS/p|"} << QStringList{"b.txt=bravo"} << none << true << "" << waiting
        << QStringList{folderMessage("A:\\DOCS")} << false << QStringList{"DOCS/", "DOCS/p|", "DOCS/x=new"}
        << QStringList{"b.txt=bravo"} << 0 << false;
    QTest::newRow("B: a folder that cannot be shown copied")
        << true << none << QStringList{"DOCS/x=new", "DOCS/p|"} << none << true << "" << waiting
        << QStringList{"Дискета неисправна. Не удалось скопировать директорию B:\\DOCS. Копирование остановлено."}
        << false << none << QStringList{"DOCS/", "DOCS/p|", "DOCS/x=new"} << 0 << true;
    QTest::newRow("B: a file that cannot be deleted")
        << true << QStringList{"a.txt=alpha"} << QStringList{"b.txt=bravo"} << none << true << "B:\\b.txt" << waiting
        << QStringList{"Дискета B: не очищена. Очистите дискету вручную. Программа остановлена, чтобы не "
                       "зацикливать копирование."}
        << false << none << QStringList{"b.txt=bravo"} << 2 << true;
}

// One tick with both boxes ticked visits "A:" and then "B:"; a pass for
// "A:" that stops polling makes the pass for "B:" end before it begins.
void TestPollCycle::bothDrivesInOneTick()
{
    QFETCH(bool, mapA);
    QFETCH(QStringList, disketteA);
    QFETCH(QStringList, disketteB);
    QFETCH(QStringList, saveBefore);
    QFETCH(bool, erase);
    QFETCH(QString, undeletable);
    QFETCH(QString, status);
    QFETCH(QStringList, messages);
    QFETCH(bool, running);
    QFETCH(QStringList, afterA);
    QFETCH(QStringList, afterB);
    QFETCH(int, beeps);
    QFETCH(bool, visitsB);

    WindowFixture::useFormat(QStringLiteral("C"));
    PassBench::Options options;
    options.mapA = mapA;
    PassBench bench(options);
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, disketteA);
    foldertree::build(bench.diskB, disketteB);
    foldertree::build(bench.save, saveBefore);
    auto *boxB = bench.window->findChild<QCheckBox *>(QStringLiteral("Check_Disk_B"));
    auto *eraseBox = bench.window->findChild<QCheckBox *>(QStringLiteral("Check_Delete"));
    auto *label = bench.window->findChild<QLabel *>(QStringLiteral("Label_Status"));
    QVERIFY(boxB && eraseBox && label && bench.files);
    boxB->setChecked(true);
    eraseBox->setChecked(erase);
    bench.files->failWhen = [undeletable](const QString &operation, const QString &path) {
        return operation.startsWith(QLatin1String("Delete")) && path == undeletable;
    };
    bench.window->vSet_Run(true);

    bench.window->Timer_Run_Timer();

    QCOMPARE(label->text(), status);
    QCOMPARE(bench.services.texts(), messages);
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QCOMPARE(foldertree::listing(bench.disk), afterA);
    QCOMPARE(foldertree::listing(bench.diskB), afterB);
    QCOMPARE(bench.services.beeps.size(), beeps);
    // Every call for "B:" comes after the pass for "A:" let its drive go.
    const QStringList log = bench.files->log;
    const qsizetype endOfA = log.indexOf(QStringLiteral("Release A:"));
    QVERIFY2(endOfA >= 0, qPrintable(log.join(QLatin1Char('\n'))));
    qsizetype firstB = -1;
    for (qsizetype i = 0; i < log.size() && firstB < 0; ++i)
        if (log[i].contains(QLatin1String("B:")))
            firstB = i;
    QCOMPARE(firstB >= 0, visitsB);
    if (visitsB) {
        QVERIFY2(firstB > endOfA, qPrintable(log.join(QLatin1Char('\n'))));
        // The pass for "B:" ends by letting its drive go: after that, the
        // drive is only asked what went away from it.
        QStringList onB = log.filter(QStringLiteral("B:"));
        onB.removeAll(QStringLiteral("WhatIsGone B:"));
        QCOMPARE(onB.last(), QStringLiteral("Release B:"));
    }
}

// A poll that leaves the indicator's interval as it was leaves its countdown
// running; otherwise a poll of 1 s, with the indicator at 1000 ms, would
// restart it every time just before it is due, and the flash would stay.
void TestPollCycle::indicatorKeepsItsCountdown()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    ui::Text_Interval(*window)->setText(QStringLiteral("1"));
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 1000);
    ui::Timer_LED(*window)->setEnabled(false);
    ui::Timer_LED(*window)->setEnabled(true);
    QTest::qWait(400);
    const int before = ui::Timer_LED(*window)->remainingTime();
    QVERIFY2(before < 700, qPrintable(QString::number(before)));

    window->vSet_Run(true);
    window->Timer_Run_Timer();

    QCOMPARE(ui::Timer_Run(*window)->Interval(), 1000);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 1000);
    const int after = ui::Timer_LED(*window)->remainingTime();
    QVERIFY2(after <= before, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(after)));
}

// While a tick is inside a modal box (imitated by yielding in it), the
// indicator keeps ticking and the poll timer's ticks are not delivered, even
// after a stop and a start in the box restarted the poll timer.
void TestPollCycle::ticksDuringModalBox()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    window->show();
    setQuietly(ui::Text_Interval(*window), QStringLiteral("150x"));
    ui::Timer_LED(*window)->setInterval(5);
    QSignalSpy pollTicks(ui::Timer_Run(*window), &platform::Timer::Tick);
    QSignalSpy indicatorTicks(ui::Timer_LED(*window), &platform::Timer::Tick);

    struct Box
    {
        bool inPollTick;
        qsizetype pollTicks;
        qsizetype indicatorTicks;
    };
    QList<Box> boxes;
    int depth = 0;
    m_fixture.services().onMessage = [&](const RecordingServices::Message &) {
        if (depth++ == 0) {
            const qsizetype indicatorBefore = indicatorTicks.count();
            if (boxes.isEmpty()) {
                QTest::mouseClick(ui::Command_Run_Stop(*window), Qt::LeftButton);
                QTest::mouseClick(ui::Command_Run_Stop(*window), Qt::LeftButton);
            }
            QElapsedTimer held;
            held.start();
            while (held.elapsed() < 60)
                m_fixture.services().yield();
            boxes.append(
                {ui::Timer_Run(*window)->inTick(), pollTicks.count(), indicatorTicks.count() - indicatorBefore});
        }
        --depth;
    };

    window->vSet_Run(true);
    QTRY_COMPARE(pollTicks.count(), 1);
    QTest::qWait(50);

    QCOMPARE(m_fixture.services().texts(),
             (QStringList{"Значение 150x было исправлено на 150.", "Значение 150 было исправлено на 99."}));
    QCOMPARE(boxes.size(), 2);
    for (const Box &box : std::as_const(boxes)) {
        QVERIFY(box.inPollTick);
        QCOMPARE(box.pollTicks, 0);
        QVERIFY2(box.indicatorTicks > 0, "the indicator did not tick inside the box");
    }
    QCOMPARE(pollTicks.count(), 1);
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("СТОП"));
    QCOMPARE(ui::Timer_Run(*window)->Interval(), 99000);
    QCOMPARE(ui::Timer_LED(*window)->Interval(), 2000);
}

QTEST_MAIN(TestPollCycle)
#include "tst_poll_cycle.moc"
