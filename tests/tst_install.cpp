// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ReadOnlyFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// What `cmake --install` puts into a prefix, checked by the desktop's own
// validators, and the installed program run from a prefix it cannot write.
class TestInstall : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installedFiles();
    void validate_data();
    void validate();
    void readOnlyPrefixSavesToDocuments();

private:
    // Runs a command to its end; its output when it fails.
    static bool run(const QString &program, const QStringList &arguments, QString &output);

    QTemporaryDir m_dir;
    QString m_prefix;
};

bool TestInstall::run(const QString &program, const QStringList &arguments, QString &output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool done = process.waitForFinished(120000);
    output = QString::fromLocal8Bit(process.readAll());
    if (!done)
        output += QStringLiteral("\n(did not finish: %1)").arg(process.errorString());
    return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void TestInstall::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_prefix = m_dir.filePath(QStringLiteral("usr"));
    QString output;
    QVERIFY2(
        run(QStringLiteral(OSTRIVEL_CMAKE),
            {QStringLiteral("--install"), QStringLiteral(OSTRIVEL_BUILD_DIR), QStringLiteral("--prefix"), m_prefix},
            output),
        qPrintable(output));
}

void TestInstall::installedFiles()
{
    QStringList files;
    for (QDirIterator it(m_prefix, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << QDir(m_prefix).relativeFilePath(it.next());
    files.sort();

    QStringList expected{
        QStringLiteral("bin/ostrivel"),
        QStringLiteral("share/applications/org.ostrivel.Ostrivel.desktop"),
        QStringLiteral("share/icons/hicolor/scalable/apps/org.ostrivel.Ostrivel.svg"),
        QStringLiteral("share/man/man1/ostrivel.1"),
        QStringLiteral("share/metainfo/org.ostrivel.Ostrivel.metainfo.xml"),
        QStringLiteral("share/polkit-1/rules.d/50-org.ostrivel.Ostrivel.rules"),
    };
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        expected << QStringLiteral("share/icons/hicolor/%1x%1/apps/org.ostrivel.Ostrivel.png").arg(size);
    expected.sort();
    QCOMPARE(files, expected);
    QVERIFY(QFileInfo(m_prefix + QStringLiteral("/bin/ostrivel")).isExecutable());
}

void TestInstall::validate_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::newRow("desktop entry") << "desktop-file-validate" << QStringList()
                                   << "share/applications/org.ostrivel.Ostrivel.desktop";
    // No network: the screenshot's address is a placeholder for where a
    // packager publishes data/screenshots/window.png.
    QTest::newRow("AppStream metainfo") << "appstreamcli" << QStringList{"validate", "--no-net"}
                                        << "share/metainfo/org.ostrivel.Ostrivel.metainfo.xml";
}

void TestInstall::validate()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    const QString found = QStandardPaths::findExecutable(tool);
    QVERIFY2(!found.isEmpty(), qPrintable(tool + QStringLiteral(" is not installed (scripts/setup.sh installs it)")));
    QString output;
    QVERIFY2(run(found, arguments << m_prefix + QLatin1Char('/') + file, output), qPrintable(output));
    qInfo("%s: %s", qPrintable(tool), qPrintable(output.trimmed()));
}

// An installed copy, whose folder it may not write, saves to the documents.
void TestInstall::readOnlyPrefixSavesToDocuments()
{
    const QString home = m_dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    ReadOnlyFolder closed(m_prefix);
    if (!closed.error())
        QSKIP("cannot make a read-only folder here (no bind mount for root)");

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(m_prefix + QStringLiteral("/bin/ostrivel"), {});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(home + QStringLiteral("/Documents/Сохраненное")).isDir(), 20000);
    program.terminate();
    QVERIFY(program.waitForFinished());
    QVERIFY(!QFileInfo::exists(m_prefix + QStringLiteral("/bin/Сохраненное")));
}

QTEST_MAIN(TestInstall)
#include "tst_install.moc"
