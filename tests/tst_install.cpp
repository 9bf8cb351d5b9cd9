// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ReadOnlyFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

// What `cmake --install` puts into a prefix, checked by the desktop's own
// validators, by man and by polkit's JavaScript engine, and where the
// installed program and a portable copy of it keep their save folder.
class TestInstall : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installedFiles();
    void validate_data();
    void validate();
    void manualPage();
    void polkitRulePlace_data();
    void polkitRulePlace();
    void polkitRule_data();
    void polkitRule();
    void saveFolderPlace_data();
    void saveFolderPlace();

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
        QStringLiteral("share/doc/ostrivel/changelog.Debian.gz"),
        QStringLiteral("share/doc/ostrivel/copyright"),
        QStringLiteral("share/icons/hicolor/scalable/apps/org.ostrivel.Ostrivel.svg"),
        QStringLiteral("share/man/man1/ostrivel.1.gz"),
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

// The manual page as man formats it, with every warning of groff on: a
// warning is a fault of the page (a misspelt macro, a line that cannot be
// set). The version comes from the build.
void TestInstall::manualPage()
{
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    QVERIFY2(!man.isEmpty(), "man is not installed (scripts/setup.sh installs man-db)");
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(m_dir.filePath(QStringLiteral("ostrivel.1.txt")));
    process.start(man,
                  {QStringLiteral("--warnings=w"), QStringLiteral("--local-file"),
                   m_prefix + QStringLiteral("/share/man/man1/ostrivel.1.gz")});
    QVERIFY(process.waitForFinished(60000));
    const QString warnings = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(warnings));
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings));

    QFile page(m_dir.filePath(QStringLiteral("ostrivel.1.txt")));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    QVERIFY2(text.contains(QStringLiteral("Ostrivel " OSTRIVEL_VERSION)), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1Char('@')), qPrintable(text));
}

void TestInstall::polkitRulePlace_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("rule"); // where it goes below DESTDIR
    // polkit reads /etc/polkit-1/rules.d and /usr/share/polkit-1/rules.d
    // alone: a package's /usr, and the default /usr/local, get the rule
    // where it is read.
    QTest::newRow("/usr, as the package") << "/usr"
                                          << "/usr/share/polkit-1/rules.d";
    QTest::newRow("/usr/local, the default") << "/usr/local"
                                             << "/etc/polkit-1/rules.d";
    QTest::newRow("/usr/local/, written with a slash") << "/usr/local/"
                                                       << "/etc/polkit-1/rules.d";
    // Anywhere else it stays in the prefix, for an administrator to copy.
    QTest::newRow("/opt/ostrivel") << "/opt/ostrivel"
                                   << "/opt/ostrivel/share/polkit-1/rules.d";
}

// The one copy of the rule that an install under DESTDIR writes, and
// nothing of it elsewhere.
void TestInstall::polkitRulePlace()
{
    QFETCH(QString, prefix);
    QFETCH(QString, rule);
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), destination.path());
    install.setProcessEnvironment(environment);
    install.start(
        QStringLiteral(OSTRIVEL_CMAKE),
        {QStringLiteral("--install"), QStringLiteral(OSTRIVEL_BUILD_DIR), QStringLiteral("--prefix"), prefix});
    QVERIFY(install.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(install.readAll());
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, qPrintable(output));

    QStringList rules;
    for (QDirIterator it(destination.path(), {QStringLiteral("*.rules")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();)
        rules << it.next().mid(destination.path().size());
    QCOMPARE(rules, QStringList{rule + QStringLiteral("/50-org.ostrivel.Ostrivel.rules")});
}

void TestInstall::polkitRule_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("media"); // udisks2's drive.removable.media; empty: not given
    QTest::addColumn<bool>("local");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("granted");
    const QString open = QStringLiteral("org.freedesktop.udisks2.open-device");
    QTest::newRow("fd0, the user at the machine") << open << "/dev/fd0"
                                                  << "" << true << true << true;
    QTest::newRow("fd1, as udisks2 names a kernel drive's media") << open << "/dev/fd1"
                                                                  << "floppy" << true << true << true;
    QTest::newRow("a USB floppy drive") << open << "/dev/sdb"
                                        << "floppy" << true << true << true;
    QTest::newRow("a Zip drive") << open << "/dev/sdb"
                                 << "floppy_zip" << true << true << false;
    QTest::newRow("a Jaz drive") << open << "/dev/sdb"
                                 << "floppy_jaz" << true << true << false;
    QTest::newRow("a drive for floppies and Zip disks") << open << "/dev/sdb"
                                                        << "floppy,floppy_zip" << true << true << false;
    QTest::newRow("a USB stick") << open << "/dev/sdc"
                                 << "thumb" << true << true << false;
    QTest::newRow("a disk") << open << "/dev/sda"
                            << "" << true << true << false;
    QTest::newRow("a partition of a disk named fd") << open << "/dev/fd0p1"
                                                    << "" << true << true << false;
    QTest::newRow("fd0, a login over the network") << open << "/dev/fd0"
                                                   << "" << false << true << false;
    QTest::newRow("fd0, a session not in front (another user's is)") << open << "/dev/fd0"
                                                                     << "" << true << false << false;
    QTest::newRow("fd0, no session at all") << open << "/dev/fd0"
                                            << "" << false << false << false;
    QTest::newRow("fd0 as a system drive") << "org.freedesktop.udisks2.open-device-system"
                                           << "/dev/fd0"
                                           << "" << true << true << false;
    QTest::newRow("fd0, another action") << "org.freedesktop.udisks2.filesystem-format"
                                         << "/dev/fd0"
                                         << "" << true << true << false;
}

// The installed rule, run by duk, the JavaScript engine (Duktape) that
// Debian's polkitd runs rules with, as polkitd calls it: a rule added with
// polkit.addRule, asked about an action with udisks2's details for it and
// a subject. It grants, or leaves the question to the next rule.
void TestInstall::polkitRule()
{
    QFETCH(QString, action);
    QFETCH(QString, device);
    QFETCH(QString, media);
    QFETCH(bool, local);
    QFETCH(bool, active);
    QFETCH(bool, granted);
    const QString duk = QStandardPaths::findExecutable(QStringLiteral("duk"));
    QVERIFY2(!duk.isEmpty(), "duk is not installed (scripts/setup.sh installs duktape)");
    QFile rule(m_prefix + QStringLiteral("/share/polkit-1/rules.d/50-org.ostrivel.Ostrivel.rules"));
    QVERIFY(rule.open(QIODevice::ReadOnly));

    // What polkitd gives a rule: polkit.addRule and polkit.Result, an action
    // whose lookup() answers its details, a subject with its session's marks.
    QByteArray script = R"(var polkit = { rules: [], addRule: function(rule) { this.rules.push(rule); },
    Result: { NO: "no", YES: "yes", AUTH_SELF: "auth_self", AUTH_SELF_KEEP: "auth_self_keep",
              AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: null } };
)";
    script += rule.readAll();
    const auto text = [](const QString &value) { return QByteArray("\"") + value.toUtf8() + '"'; };
    script += "\nvar details = { device: " + text(device);
    if (!media.isEmpty())
        script += ", \"drive.removable\": \"true\", \"drive.removable.media\": " + text(media);
    script += " };\nvar action = { id: " + text(action)
        + ", lookup: function(name) { return details[name]; } };\n"
          "var subject = { user: \"kiosk\", groups: [\"kiosk\"], local: "
        + QByteArray(local ? "true" : "false") + ", active: " + QByteArray(active ? "true" : "false")
        + ", isInGroup: function(group) { return this.groups.indexOf(group) >= 0; } };\n"
          "var answer = null;\n"
          "for (var i = 0; i < polkit.rules.length && !answer; ++i) answer = polkit.rules[i](action, subject);\n"
          "print(\"answer: \" + answer);\n";
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QFile file(scratch.filePath(QStringLiteral("case.js")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(script);
    file.close();

    QString output;
    QVERIFY2(run(duk, {file.fileName()}, output), qPrintable(output));
    QCOMPARE(output.trimmed(), granted ? QStringLiteral("answer: yes") : QStringLiteral("answer: null"));
}

void TestInstall::saveFolderPlace_data()
{
    QTest::addColumn<QString>("copy");     // "installed": the prefix's bin/ostrivel, else a copy in that folder
    QTest::addColumn<bool>("closed");      // the program's folder made read-only
    QTest::addColumn<QString>("expected"); // $HOME: the home given to the program, $PROGRAM: its folder

    // An installed copy saves to the documents even where it could write
    // beside itself: ~/.local/bin, or root's /usr/bin.
    QTest::newRow("installed, bin folder writable") << "installed" << false << "$HOME/Documents/Сохраненное";
    QTest::newRow("installed, bin folder read-only") << "installed" << true << "$HOME/Documents/Сохраненное";
    // A folder of its own, as ./run.sh makes in ~/Ostrivel.
    QTest::newRow("portable copy") << "Ostrivel" << false << "$PROGRAM/Сохраненное";
    QTest::newRow("portable copy, folder read-only") << "Ostrivel" << true << "$HOME/Documents/Сохраненное";
}

void TestInstall::saveFolderPlace()
{
    QFETCH(QString, copy);
    QFETCH(bool, closed);
    QFETCH(QString, expected);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString home = scratch.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    QString folder = m_prefix + QStringLiteral("/bin");
    if (copy != QLatin1String("installed")) {
        folder = scratch.filePath(copy);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(m_prefix + QStringLiteral("/bin/ostrivel"), folder + QStringLiteral("/ostrivel")));
    }
    std::optional<ReadOnlyFolder> readOnly;
    if (closed) {
        readOnly.emplace(folder);
        if (!readOnly->error())
            QSKIP("cannot make a read-only folder here (no bind mount for root)");
    }

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(folder + QStringLiteral("/ostrivel"), {});
    QVERIFY(program.waitForStarted());
    const QString saveFolder =
        QString(expected).replace(QStringLiteral("$HOME"), home).replace(QStringLiteral("$PROGRAM"), folder);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(saveFolder).isDir(), 20000);
    program.terminate();
    QVERIFY(program.waitForFinished());
    // Made in one place only.
    const QString beside = folder + QStringLiteral("/Сохраненное");
    const QString documents = home + QStringLiteral("/Documents/Сохраненное");
    QCOMPARE(QFileInfo::exists(beside), saveFolder == beside);
    QCOMPARE(QFileInfo::exists(documents), saveFolder == documents);
}

QTEST_MAIN(TestInstall)
#include "tst_install.moc"
