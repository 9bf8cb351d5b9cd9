// SPDX-License-Identifier: GPL-3.0-or-later

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The program has no command line: Qt's own options given to it leave the
// window as it is. The real program runs on the X server that the test runs
// on, and its window is compared with one opened without options.
class TestCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void qtOptionsIgnored_data();
    void qtOptionsIgnored();

private:
    struct Shown
    {
        QImage image;
        QStringList titles;
    };
    // Starts the program with the arguments, waits for its window to be
    // drawn, and takes its picture and the names of its windows.
    bool show(const QStringList &arguments, Shown &shown);

    QTemporaryDir m_program;
    QString m_binary;
    Shown m_plain;
};

void TestCommandLine::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server (the test runs under xvfb-run)");
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
        QSKIP("xwininfo (x11-utils) is not installed");
    // A copy of the program in a folder of its own, so that its save folder
    // is made there.
    QVERIFY(m_program.isValid());
    m_binary = m_program.filePath(QStringLiteral("ostrivel"));
    QVERIFY(QFile::copy(QStringLiteral(OSTRIVEL_PROGRAM_PATH), m_binary));
    QVERIFY(show({}, m_plain));
    QVERIFY2(m_plain.titles.contains(QStringLiteral("Ostrivel v.1.0")), qPrintable(m_plain.titles.join(u", ")));
}

bool TestCommandLine::show(const QStringList &arguments, Shown &shown)
{
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(environment);
    program.start(m_binary, arguments);
    if (!program.waitForStarted())
        return false;

    // The window opens at the top-left corner, with no window manager to
    // frame it: 5292 by 1968 twips, at 15 twips a pixel.
    const QSize size(353, 131);
    QScreen *screen = QGuiApplication::primaryScreen();
    QImage last;
    bool drawn = false;
    for (int attempt = 0; attempt < 200 && !drawn; ++attempt) {
        QTest::qWait(100);
        const QImage image = screen->grabWindow(0, 0, 0, size.width(), size.height()).toImage();
        const bool blank = image.isNull() || image.pixel(0, 0) == qRgb(0, 0, 0);
        drawn = !blank && image == last;
        last = image;
    }
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    info.waitForFinished();
    const QString tree = QString::fromUtf8(info.readAllStandardOutput());
    program.terminate();
    program.waitForFinished();
    // Wait for the screen to be clear again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (screen->grabWindow(0, 0, 0, 1, 1).toImage().pixel(0, 0) == qRgb(0, 0, 0))
            break;
        QTest::qWait(50);
    }
    if (!drawn)
        return false;
    shown.image = last.convertToFormat(QImage::Format_RGB32);
    shown.titles.clear();
    // 0x400007 "Ostrivel v.1.0": ("ostrivel" "ostrivel")  353x131+0+0  +0+0
    static const QRegularExpression named(QStringLiteral("0x[0-9a-f]+ \"([^\"]*)\": \\(\"ostrivel\""));
    for (auto match = named.globalMatch(tree); match.hasNext();)
        shown.titles << match.next().captured(1);
    return true;
}

void TestCommandLine::qtOptionsIgnored_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("-qwindowtitle") << QStringList{QStringLiteral("-qwindowtitle"), QStringLiteral("Другое окно")};
    QTest::newRow("-reverse") << QStringList{QStringLiteral("-reverse")};
    QTest::newRow("-style") << QStringList{QStringLiteral("-style"), QStringLiteral("windows")};
    QTest::newRow("all at once") << QStringList{QStringLiteral("-reverse"), QStringLiteral("-qwindowtitle"),
                                                QStringLiteral("Другое окно"), QStringLiteral("-style"),
                                                QStringLiteral("windows")};
}

void TestCommandLine::qtOptionsIgnored()
{
    QFETCH(QStringList, arguments);
    Shown shown;
    QVERIFY(show(arguments, shown));
    QCOMPARE(shown.titles, m_plain.titles);
    QVERIFY2(shown.image == m_plain.image, "the window looks different");
}

QTEST_MAIN(TestCommandLine)
#include "tst_command_line.moc"
