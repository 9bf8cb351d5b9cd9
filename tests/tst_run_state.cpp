// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Timer.h"
#include "tests/support/Controls.h"
#include "tests/support/WindowFixture.h"
#include "window/Form_Main.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

// Starting and stopping polling with the button.
class TestRunState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    // Qt Test calls this first, then runs startAndStop once per row, with init and cleanup around
    // each run.
    void startAndStop_data();
    void startAndStop();
    void stopWhenStopped();
    void intervalAfterStop();

private:
    // One fixture object serves every test here; init and cleanup bracket each run, so a test
    // makes its window only between the two.
    WindowFixture m_fixture;
};

void TestRunState::init()
{
    m_fixture.init();
}

void TestRunState::cleanup()
{
    m_fixture.cleanup();
}

void TestRunState::startAndStop_data()
{
    QTest::addColumn<QString>("statusBefore");
    // An empty value skips the setText in the test, so the stop then starts from the text that the
    // start itself left.
    QTest::newRow("status untouched") << QString();
    QTest::newRow("after a copy") << "Дискета A: скопирована.";
    QTest::newRow("after a missing drive") << "Дисковод B: не найден.";
}

void TestRunState::startAndStop()
{
    QFETCH(QString, statusBefore);
    auto window = m_fixture.makeWindow();
    window->show();
    // Real clicks on the shown window; the poll timer is held back so no tick runs in between.
    QTest::mouseClick(ui::Command_Run_Stop(*window), Qt::LeftButton);
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("СТОП"));
    QVERIFY(ui::Timer_Run(*window)->Enabled());
    QCOMPARE(ui::Timer_Run(*window)->Interval(), 1);
    QCOMPARE(ui::Label_Status(*window)->text(), QStringLiteral("Ожидание запуска."));
    // Kept awake while polling.
    QCOMPARE(m_fixture.services().awake, QList<bool>{true});

    if (!statusBefore.isEmpty())
        ui::Label_Status(*window)->setText(statusBefore);
    // The start leaves the interval at 1, so without a different value here the check for 1 after
    // the stop would prove nothing.
    ui::Timer_Run(*window)->setInterval(4000);
    // A marker colour set by hand, so a stop that repainted the label's background would show.
    const QColor flash(0, 255, 0);
    QPalette green = ui::Label_Status(*window)->palette();
    green.setColor(QPalette::Window, flash);
    ui::Label_Status(*window)->setPalette(green);
    // Counted just before the stop, so that only refreshes made by the stop can raise it.
    const int refreshes = m_fixture.services().refreshes;

    QTest::mouseClick(ui::Command_Run_Stop(*window), Qt::LeftButton);
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("ПУСК"));
    QVERIFY(!ui::Timer_Run(*window)->Enabled());
    QCOMPARE(ui::Timer_Run(*window)->Interval(), 1);
    QCOMPARE(ui::Label_Status(*window)->text(), QStringLiteral("Ожидание запуска."));
    QVERIFY(m_fixture.services().refreshes > refreshes);
    // The list gathers both clicks: true from the start, false from the stop. The extra
    // parentheses keep the comma in the braces from splitting the macro's arguments.
    QCOMPARE(m_fixture.services().awake, (QList<bool>{true, false}));
    // Stopping leaves the indicator alone.
    QCOMPARE(ui::Label_Status(*window)->palette().color(QPalette::Window), flash);
    QVERIFY(ui::Timer_LED(*window)->Enabled());
    QVERIFY(m_fixture.services().messages.isEmpty());
}

void TestRunState::stopWhenStopped()
{
    auto window = m_fixture.makeWindow();
    // Some other text, so the later check shows that a stop writes the waiting text even when
    // nothing was running.
    ui::Label_Status(*window)->setText(QStringLiteral("Дискета A: пуста."));
    window->vSet_Run(false);
    window->vSet_Run(false);
    // Each call records its own false: a repeated stop is carried out again, not skipped as no
    // change.
    QCOMPARE(m_fixture.services().awake, (QList<bool>{false, false}));
    QCOMPARE(ui::Command_Run_Stop(*window)->text(), QStringLiteral("ПУСК"));
    QVERIFY(!ui::Timer_Run(*window)->Enabled());
    QCOMPARE(ui::Label_Status(*window)->text(), QStringLiteral("Ожидание запуска."));
    QVERIFY(m_fixture.services().messages.isEmpty());
}

// A failing step of the switch shows its report and the rest is not done.
void TestRunState::intervalAfterStop()
{
    auto window = m_fixture.makeWindow();
    window->vSet_Run(true);
    // Installed only after the start, so the start's own steps cannot hit it.
    m_fixture.services().failure = [](const char *operation) {
        // Compares the characters; == would compare the two pointers.
        if (qstrcmp(operation, "refresh") == 0)
            throw platform::Failure(5, QStringLiteral("Отказ перерисовки"));
    };
    window->vSet_Run(false);
    m_fixture.services().failure = {};
    // The thrown 5 and its text come back in exactly one message, and the exception does not leave
    // vSet_Run.
    QCOMPARE(m_fixture.services().texts(),
             QStringList{QStringLiteral("Ошибка функции vSet_Run №5, 'Отказ перерисовки', строка 12")});
    // The failed refresh must not leave polling switched on.
    QVERIFY(!ui::Timer_Run(*window)->Enabled());
}

QTEST_MAIN(TestRunState)
#include "tst_run_state.moc"
