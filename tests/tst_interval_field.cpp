// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "tests/support/Controls.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowFixture.h"
#include "window/Form_Main.h"

#include <QLineEdit>
#include <QProcess>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>

// The correction of the interval field into 1..99 with its notices.
class TestIntervalField : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs init before and cleanup after each data row, not once per function, so a row
    // starts with the fixture freshly set up.
    void init();
    void cleanup();
    void correction_data();
    void correction();
    void typing_data();
    void typing();
    void setLeavingTextRaisesNoChange();
    void failingNoticeKeepsText();
    void userFormatFromEnvironment_data();
    void userFormatFromEnvironment();

private:
    // Shared by the test functions that need a window: it makes the window and holds the recording
    // services whose messages they compare.
    WindowFixture m_fixture;
};

void TestIntervalField::init()
{
    m_fixture.init();
}

void TestIntervalField::cleanup()
{
    m_fixture.cleanup();
}

// Each row gives a format, a starting text, and the text, messages and number of correction runs
// expected for it with the bounds 1 and 99. A text that needs no correction gives no message and
// one run.
void TestIntervalField::correction_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QStringList>("messages");
    // Runs of the correction, the outer one included, so one more than the changes of the field.
    // Messages do not settle it: the row with 1e999x has a message but one run, because its text
    // is kept.
    QTest::addColumn<int>("calls");

    // Within the range: left alone, one call.
    QTest::newRow("C 15") << "C"
                          << "15"
                          << "15" << QStringList{} << 1;
    // Both bounds belong to the range: 1 and 99 pass without a notice.
    QTest::newRow("C 1") << "C"
                         << "1"
                         << "1" << QStringList{} << 1;
    QTest::newRow("C 99") << "C"
                          << "99"
                          << "99" << QStringList{} << 1;
    // Fractions inside the range are kept, not rounded to whole numbers.
    QTest::newRow("C 2.5") << "C"
                           << "2.5"
                           << "2.5" << QStringList{} << 1;
    // The blanks count neither as a fault nor as something to trim: the text stays exactly as it
    // was.
    QTest::newRow("C blanks around 15") << "C"
                                        << " 15 "
                                        << " 15 " << QStringList{} << 1;
    QTest::newRow("ru 2,5") << "ru"
                            << "2,5"
                            << "2,5" << QStringList{} << 1;

    // Numbers outside: clamped numerically, then the nested call accepts.
    QTest::newRow("C 0") << "C"
                         << "0"
                         << "1" << QStringList{"Значение 0 было исправлено на 1."} << 2;
    QTest::newRow("C -5") << "C"
                          << "-5"
                          << "1" << QStringList{"Значение -5 было исправлено на 1."} << 2;
    // 0.5 is below the lower bound, so it becomes the bound itself.
    QTest::newRow("C 0.5") << "C"
                           << "0.5"
                           << "1" << QStringList{"Значение 0.5 было исправлено на 1."} << 2;
    QTest::newRow("C 100") << "C"
                           << "100"
                           << "99" << QStringList{"Значение 100 было исправлено на 99."} << 2;
    // An exponent is part of a number: 1e3 reads as 1000 and is clamped to 99. The notice quotes
    // the text as typed, not its value.
    QTest::newRow("C 1e3") << "C"
                           << "1e3"
                           << "99" << QStringList{"Значение 1e3 было исправлено на 99."} << 2;
    QTest::newRow("ru 1E3") << "ru"
                            << "1E3"
                            << "99" << QStringList{"Значение 1E3 было исправлено на 99."} << 2;
    QTest::newRow("ru 0,5") << "ru"
                            << "0,5"
                            << "1" << QStringList{"Значение 0,5 было исправлено на 1."} << 2;

    // Not numbers: the leading number (how it is read: tst_number_text),
    // written in the user's format without its minus, compared as text.
    QTest::newRow("C empty") << "C"
                             << ""
                             << "1" << QStringList{"Значение  было исправлено на 1."} << 2;
    // The empty text stands between two blanks in the notice, so the double blank in the expected
    // message is intended.
    QTest::newRow("ru empty") << "ru"
                              << ""
                              << "1" << QStringList{"Значение  было исправлено на 1."} << 2;
    QTest::newRow("C abc") << "C"
                           << "abc"
                           << "1" << QStringList{"Значение abc было исправлено на 1."} << 2;
    // The leading 12 lies in the range, so the first run writes it and the nested run accepts it:
    // two runs, one notice.
    QTest::newRow("C 12abc") << "C"
                             << "12abc"
                             << "12" << QStringList{"Значение 12abc было исправлено на 12."} << 2;
    // The minus is dropped before the bounds matter, so -7abc ends at 7, whereas the plain number
    // -5 above is clamped to 1.
    QTest::newRow("C -7abc") << "C"
                             << "-7abc"
                             << "7" << QStringList{"Значение -7abc было исправлено на 7."} << 2;
    // As text, 9 comes after 1 and before 99, so the leading number is written unclamped.
    QTest::newRow("C 9x9 sorts before 99") << "C"
                                           << "9x9"
                                           << "9" << QStringList{"Значение 9x9 было исправлено на 9."} << 2;
    // Two corrections in a row. As text, 150 lies between 1 and 99, so the first run writes 150;
    // the nested run reads that as a number, finds it above 99 and writes 99. The third run
    // accepts 99.
    QTest::newRow("C 150x") << "C"
                            << "150x"
                            << "99"
                            << QStringList{"Значение 150x было исправлено на 150.",
                                           "Значение 150 было исправлено на 99."}
                            << 3;
    QTest::newRow("ru 150x") << "ru"
                             << "150x"
                             << "99"
                             << QStringList{"Значение 150x было исправлено на 150.",
                                            "Значение 150 было исправлено на 99."}
                             << 3;
    // The value is written in the user's format and every minus goes, the
    // exponent's too; the nested call then reads "1e05" as 100000.
    QTest::newRow("C 1e-5x") << "C"
                             << "1e-5x"
                             << "99"
                             << QStringList{"Значение 1e-5x было исправлено на 1e05.",
                                            "Значение 1e05 было исправлено на 99."}
                             << 3;
    // The same path as in C, but this format writes the exponent with a capital E: 1E-05 loses its
    // minus and becomes 1E05, which is then clamped.
    QTest::newRow("ru 1e-5x") << "ru"
                              << "1e-5x"
                              << "99"
                              << QStringList{"Значение 1e-5x было исправлено на 1E05.",
                                             "Значение 1E05 было исправлено на 99."}
                              << 3;
    // "." is the only decimal point of the leading number, whatever the
    // format; the value is written back in the format.
    QTest::newRow("C 2,5") << "C"
                           << "2,5"
                           << "2" << QStringList{"Значение 2,5 было исправлено на 2."} << 2;
    // The point is no decimal sign in this format, so 2.5 is not a number here, yet its leading
    // number is read whole as 2.5 and written with a comma. In the row above, reading stops at the
    // comma and leaves 2.
    QTest::newRow("ru 2.5") << "ru"
                            << "2.5"
                            << "2,5" << QStringList{"Значение 2.5 было исправлено на 2,5."} << 2;
    // Words that Qt itself reads as numbers are no intervals.
    QTest::newRow("C inf") << "C"
                           << "inf"
                           << "1" << QStringList{"Значение inf было исправлено на 1."} << 2;
    QTest::newRow("C nan") << "C"
                           << "nan"
                           << "1" << QStringList{"Значение nan было исправлено на 1."} << 2;

    // A lone sign stays for the user to go on typing.
    QTest::newRow("C lone -") << "C"
                              << "-"
                              << "-" << QStringList{} << 1;
    QTest::newRow("C lone +") << "C"
                              << "+"
                              << "+" << QStringList{} << 1;
    QTest::newRow("ru lone -") << "ru"
                               << "-"
                               << "-" << QStringList{} << 1;
    // Only a single sign is left standing. Two signs hold no leading number, so the text ends at
    // the lower bound like abc.
    QTest::newRow("C -- is no lone sign") << "C"
                                          << "--"
                                          << "1" << QStringList{"Значение -- было исправлено на 1."} << 2;

    // A leading number too large to hold: the report of step 6, text kept.
    QTest::newRow("C 1e999x") << "C"
                              << "1e999x"
                              << "1e999x" << QStringList{"Ошибка функции vNumeric №6, 'Переполнение', строка 6"} << 1;
}

void TestIntervalField::correction()
{
    QFETCH(QString, format);
    QFETCH(QString, text);
    QFETCH(QString, final);
    QFETCH(QStringList, messages);
    QFETCH(int, calls);

    WindowFixture::useFormat(format);
    auto window = m_fixture.makeWindow();
    {
        // Without the blocker, setText would raise textChanged and the window would correct the
        // text at once. The call below would then find a corrected field, and the spy would have
        // missed the changes.
        const QSignalBlocker quiet(ui::Text_Interval(*window));
        ui::Text_Interval(*window)->setText(text);
    }
    // Every change of the field runs one more call inside this one.
    QSignalSpy changes(ui::Text_Interval(*window), &QLineEdit::textChanged);
    // The bounds are passed as text. Signals are delivered directly, so the nested runs are over
    // when this call returns and the results can be compared at once.
    window->vNumeric(*ui::Text_Interval(*window), QStringLiteral("1"), QStringLiteral("99"));

    QCOMPARE(ui::Text_Interval(*window)->text(), final);
    QCOMPARE(m_fixture.services().texts(), messages);
    // The 1 is the call made above, which no signal announces. For 150x the field changes to 150
    // and then to 99, so 1 + 2 gives 3.
    QCOMPARE(1 + changes.count(), calls);
    // Notices of a correction and reports of an error differ in style and title; the first word of
    // the text tells which pair to expect.
    for (const RecordingServices::Message &message : std::as_const(m_fixture.services().messages)) {
        if (message.text.startsWith(QStringLiteral("Значение "))) {
            QCOMPARE(message.style, platform::MessageStyle::Information);
            QCOMPARE(message.title, QStringLiteral("Уведомление."));
        } else {
            QCOMPARE(message.style, platform::MessageStyle::Plain);
            QCOMPARE(message.title, QStringLiteral("Ostrivel v.1.0"));
        }
    }
}

// The keys are typed into a field that already holds text; \b stands for Backspace.
void TestIntervalField::typing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret"); // -1: all selected
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QStringList>("messages");

    // The 3 replaces the selected 15 and is accepted silently. Only the x makes a text to correct,
    // hence a single notice.
    QTest::newRow("over all with 3x") << "15" << -1 << "3x"
                                      << "3" << QStringList{"Значение 3x было исправлено на 3."};
    // Backspace removes the whole selection, and the empty field is filled with the lower bound at
    // once.
    QTest::newRow("all deleted") << "15" << -1 << "\b"
                                 << "1" << QStringList{"Значение  было исправлено на 1."};
    QTest::newRow("a minus first") << "15" << -1 << "-"
                                   << "-" << QStringList{};
    // With the caret behind 15, the 0 makes 150. That is a plain number, so it goes to 99 in one
    // step, unlike 150x.
    QTest::newRow("a third digit") << "15" << 2 << "0"
                                   << "99" << QStringList{"Значение 150 было исправлено на 99."};
    // An edit that the correction leaves alone keeps the caret where it was.
    QTest::newRow("in the middle") << "19" << 1 << "\b3"
                                   << "39" << QStringList{};
}

// The user's typing runs the correction at every keystroke.
void TestIntervalField::typing()
{
    QFETCH(QString, text);
    QFETCH(int, caret);
    QFETCH(QString, keys);
    QFETCH(QString, final);
    QFETCH(QStringList, messages);

    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    window->show();
    QLineEdit *field = ui::Text_Interval(*window);
    field->setFocus();
    {
        // The starting text is set quietly, so the messages compared below can come from the keys
        // alone.
        const QSignalBlocker quiet(field);
        field->setText(text);
    }
    if (caret < 0)
        field->selectAll();
    else
        field->setCursorPosition(caret);
    // One correction runs between one key and the next. With 19 and the caret at 1, Backspace
    // leaves 9 with the caret at 0, and the 3 goes in front of it: 39. A caret moved to the end by
    // the correction would give 93.
    QTest::keyClicks(field, keys);

    QCOMPARE(field->text(), final);
    QCOMPARE(m_fixture.services().texts(), messages);
}

// The correction always sets the field's text; it ends only because the
// field stays quiet when a set leaves its text as it was.
void TestIntervalField::setLeavingTextRaisesNoChange()
{
    // A bare field without the window, so this checks Qt's own behaviour and no correction
    // interferes.
    QLineEdit field(QStringLiteral("15"));
    QSignalSpy changes(&field, &QLineEdit::textChanged);
    field.setText(QStringLiteral("15"));
    QCOMPARE(changes.count(), 0);
    // A set that does change the text raises exactly one signal, on which the count of runs in
    // correction() rests.
    field.setText(QStringLiteral("16"));
    QCOMPARE(changes.count(), 1);
}

// The notice comes before the field is set: when showing it fails, the correction reports the
// failure and leaves the text alone.
void TestIntervalField::failingNoticeKeepsText()
{
    WindowFixture::useFormat(QStringLiteral("C"));
    auto window = m_fixture.makeWindow();
    {
        const QSignalBlocker quiet(ui::Text_Interval(*window));
        ui::Text_Interval(*window)->setText(QStringLiteral("150x"));
    }
    int boxes = 0;
    // Only the first message box fails, so the report of that failure can still be shown. Other
    // operations are not counted, because the name is compared before the counter goes up.
    m_fixture.services().failure = [&boxes](const char *operation) {
        if (qstrcmp(operation, "messageBox") == 0 && ++boxes == 1)
            throw platform::Failure(7, QStringLiteral("Недостаточно памяти"));
    };
    QSignalSpy changes(ui::Text_Interval(*window), &QLineEdit::textChanged);
    window->vNumeric(*ui::Text_Interval(*window), QStringLiteral("1"), QStringLiteral("99"));

    // The failed notice is not among the recorded texts, only the report with the number and words
    // of the thrown failure.
    QCOMPARE(m_fixture.services().texts(), QStringList{"Ошибка функции vNumeric №7, 'Недостаточно памяти', строка 14"});
    QCOMPARE(ui::Text_Interval(*window)->text(), QStringLiteral("150x"));
    // No change also means no nested run.
    QCOMPARE(changes.count(), 0);
}

// LC_ALL outranks LC_NUMERIC, which outranks LANG. An empty string leaves the variable unset. The
// texts are chosen so that the result shows which format was in force.
void TestIntervalField::userFormatFromEnvironment_data()
{
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lcNumeric");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("final");

    // The x makes the text no number in either format, so the value is written anew: 2,5 shows the
    // Russian format, where C would give 2.5.
    QTest::newRow("LC_NUMERIC Russian over LANG C") << ""
                                                    << "ru_RU.UTF-8"
                                                    << "C.UTF-8"
                                                    << "2.5x"
                                                    << "2,5";
    // In the Russian format 2,5 is a valid number and stays; in C reading stops at the comma and
    // gives 2, as the next two rows expect.
    QTest::newRow("LANG Russian alone") << ""
                                        << ""
                                        << "ru_RU.UTF-8"
                                        << "2,5"
                                        << "2,5";
    QTest::newRow("LC_NUMERIC C over LANG Russian") << ""
                                                    << "C.UTF-8"
                                                    << "ru_RU.UTF-8"
                                                    << "2,5"
                                                    << "2";
    QTest::newRow("LC_ALL C over LC_NUMERIC Russian") << "C.UTF-8"
                                                      << "ru_RU.UTF-8"
                                                      << "ru_RU.UTF-8"
                                                      << "2,5"
                                                      << "2";
}

// The program reads the user's number format from the environment the way a
// Linux desktop sets it. The environment is read once per process, so each
// row runs in a child process of this test with that environment.
void TestIntervalField::userFormatFromEnvironment()
{
    QFETCH(QString, lcAll);
    QFETCH(QString, lcNumeric);
    QFETCH(QString, lang);
    QFETCH(QString, text);
    QFETCH(QString, final);

    const QByteArray childMark = "OSTRIVEL_FORMAT_CHILD";
    // The child runs this same function; the mark sends it into this branch, and the return at its
    // end keeps it from starting a child of its own.
    if (qEnvironmentVariableIsSet(childMark.constData())) {
        // In the child: no default is set, the system's format holds.
        auto window = m_fixture.makeWindow();
        {
            const QSignalBlocker quiet(ui::Text_Interval(*window));
            ui::Text_Interval(*window)->setText(text);
        }
        window->vNumeric(*ui::Text_Interval(*window), QStringLiteral("1"), QStringLiteral("99"));
        QCOMPARE(ui::Text_Interval(*window)->text(), final);
        return;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Cleared first, so that a setting of the machine running the test cannot outrank the row's
    // own, such as an LC_ALL over the row's LANG.
    for (const char *name : {"LC_ALL", "LC_NUMERIC", "LANG", "LANGUAGE"})
        environment.remove(QString::fromLatin1(name));
    const auto put = [&environment](const char *name, const QString &value) {
        if (!value.isEmpty())
            environment.insert(QString::fromLatin1(name), value);
    };
    put("LC_ALL", lcAll);
    put("LC_NUMERIC", lcNumeric);
    put("LANG", lang);
    environment.insert(QString::fromLatin1(childMark), QStringLiteral("1"));

    const QString row = QString::fromUtf8(QTest::currentDataTag());
    QProcess child;
    child.setProcessEnvironment(environment);
    // QtTest takes function:tag as an argument and runs that row alone. The blanks in the tag need
    // no quoting, since no shell is involved.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("userFormatFromEnvironment:") + row});
    QVERIFY2(child.waitForFinished(60000), "the child did not finish");
    // Both streams are kept, so a failure here shows what the child itself reported.
    const QString output = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
    // The exit code is not enough: a skipped row also ends with 0. The PASS line with this tag
    // proves that the row ran and passed.
    QVERIFY2(output.contains(QStringLiteral("PASS   : TestIntervalField::userFormatFromEnvironment(") + row + ")"),
             qPrintable(output));
}

// Makes the application object that widgets need before any test runs. The include below it brings
// in the meta-object code, needed because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestIntervalField)
#include "tst_interval_field.moc"
