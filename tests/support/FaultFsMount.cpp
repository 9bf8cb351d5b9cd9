// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FaultFsMount.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef OSTRIVEL_FAULTFS_PATH
#error "OSTRIVEL_FAULTFS_PATH must name the ostrivel_faultfs executable"
#endif

namespace {

// Runs the ostrivel_faultfs program as a child process that mounts a FUSE file system over a
// temporary folder, and steers it with lines of text. The constructor makes the folders; start()
// passes the first faults as arguments and waits for the line "ready", then for the mount itself.
// From then on each setter builds one command and hands it to command(), which writes it to the
// child's input and waits for one line back. stop() closes that same input to end the child, and
// the destructor calls it. A failed start() or refused command leaves its reason in m_error.
constexpr int kStartMs = 10000;
constexpr int kAnswerMs = 10000;
constexpr int kStopMs = 5000;

// The mount points in /proc/self/mountinfo, with their escapes undone.
QStringList mountPoints()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList points;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // The mount point is the fifth field. The empty piece after the last line break has only
        // one field and is dropped here.
        if (fields.size() < 5)
            continue;
        const QByteArray &raw = fields[4];
        QByteArray point;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // The kernel writes a blank in a path as "\040", since blanks part the fields. Octal
            // 040 is 32, the blank itself; i moves on by three here and by one in the loop, past
            // all four characters.
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                point.append(static_cast<char>(raw.mid(i + 1, 3).toInt(nullptr, 8)));
                i += 3;
            } else {
                point.append(raw[i]);
            }
        }
        points.append(QFile::decodeName(point));
    }
    return points;
}

// Detaches lazily, so a file still open below the mount does not block it. Root tries the system
// call first; other users, and root when that call fails, go through fusermount3.
bool detach(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::geteuid() == 0 && ::umount2(native.constData(), MNT_DETACH) == 0)
        return true;
    return QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), path}) == 0;
}

// Gives an empty string when mounting works, otherwise the first reason found. The cheap checks
// come first; the last one really mounts, because a /dev/fuse that opens does not prove that
// mounting is allowed. The probe's destructor unmounts it again on return.
QString whyUnavailable()
{
    const QString program = QStringLiteral(OSTRIVEL_FAULTFS_PATH);
    if (!QFileInfo(program).isExecutable())
        return QStringLiteral("the test file system %1 is not built").arg(program);
    struct stat st = {};
    if (::stat("/dev/fuse", &st) != 0)
        return QStringLiteral("FUSE is not available: /dev/fuse is missing");
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("FUSE is not available: /dev/fuse cannot be opened (%1)")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    if (::geteuid() != 0 && QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
        return QStringLiteral("FUSE is not available: not root and fusermount3 is not installed");
    FaultFsMount probe;
    if (!probe.start())
        return QStringLiteral("FUSE mounting is refused here: %1").arg(probe.error());
    return {};
}

} // namespace

bool FaultFsMount::available(QString *why)
{
    // Worked out once per process, so the probe mount is made at most once and later calls get the
    // same answer.
    static const QString reason = whyUnavailable();
    if (why)
        *why = reason;
    return reason.isEmpty();
}

FaultFsMount::FaultFsMount() : FaultFsMount(QString()) {}

// When the temporary folder could not be made, both paths stay empty and start() reports the
// failure.
FaultFsMount::FaultFsMount(const QString &mountPoint)
{
    if (m_dir.isValid()) {
        // As the kernel names them in the mount table.
        m_root = QFileInfo(m_dir.path()).canonicalFilePath();
        // backing() is built from m_root, so m_root has to be set before this.
        QDir().mkpath(backing());
        const QString point = mountPoint.isEmpty() ? m_root + QStringLiteral("/mount") : mountPoint;
        QDir().mkpath(point);
        // canonicalFilePath() gives an empty string for a path that does not exist, so the folder
        // must be made first.
        m_mountPoint = QFileInfo(point).canonicalFilePath();
    }
}

FaultFsMount::~FaultFsMount()
{
    stop();
}

QString FaultFsMount::backing() const
{
    return m_root + QStringLiteral("/backing");
}

QString FaultFsMount::mountPoint() const
{
    return m_mountPoint;
}

bool FaultFsMount::isMounted() const
{
    // The table is read afresh on each call and compared as plain text, which is why m_mountPoint
    // is kept in canonical form.
    return mountPoints().contains(mountPoint());
}

bool FaultFsMount::start(const QStringList &faults)
{
    m_error.clear();
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
        return false;
    }
    if (m_process.state() != QProcess::NotRunning) {
        m_error = QStringLiteral("already started");
        return false;
    }
    QStringList arguments;
    for (const QString &fault : faults) {
        const QString line = fault.trimmed();
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        // Only the first blank parts name from value: " read-rate 4096 " becomes
        // "--read-rate=4096", and a fault without a blank becomes just "--name". Later blanks stay
        // inside the one argument, as no shell splits it.
        arguments << (blank < 0 ? QStringLiteral("--") + line
                                : QStringLiteral("--%1=%2").arg(line.left(blank), line.mid(blank + 1).trimmed()));
    }
    arguments << QStringLiteral("--control=stdin") << backing() << mountPoint();

    const QString log = m_dir.filePath(QStringLiteral("faultfs.log"));
    QFile::remove(log);
    m_process.setProgram(QStringLiteral(OSTRIVEL_FAULTFS_PATH));
    m_process.setArguments(arguments);
    // The child's error output goes to a file, which is quoted in m_error if the start fails.
    m_process.setStandardErrorFile(log);
    m_process.start();
    if (!m_process.waitForStarted(kStartMs)) {
        m_error = QStringLiteral("ostrivel_faultfs did not start: %1").arg(m_process.errorString());
        return false;
    }
    // One deadline covers both the wait for "ready" and the wait for the mount below, ten seconds
    // together.
    const QDeadlineTimer deadline(kStartMs);
    // Loops because a read can bring only part of a line. The time may run out between the check
    // and the call, so at least 1 ms is passed.
    while (!m_process.canReadLine() && m_process.state() == QProcess::Running && !deadline.hasExpired())
        m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    const QByteArray line = m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
    if (line != "ready") {
        // Gives a child that is ending a second to finish, so that the state, exit code and log
        // below are settled.
        m_process.waitForFinished(1000);
        QFile file(log);
        const QString said =
            file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
        m_error = m_process.state() == QProcess::NotRunning
            ? QStringLiteral("ostrivel_faultfs ended (exit code %1): %2").arg(m_process.exitCode()).arg(said)
            : QStringLiteral("ostrivel_faultfs did not mount within %1 ms: %2").arg(kStartMs).arg(said);
        stop();
        return false;
    }
    // Live once the mount point sits on a device of its own.
    struct stat parent
    {};
    struct stat mounted
    {};
    const QByteArray above = QFile::encodeName(QFileInfo(mountPoint()).path());
    const QByteArray point = QFile::encodeName(mountPoint());
    while (!deadline.hasExpired()) {
        if (::stat(above.constData(), &parent) == 0 && ::stat(point.constData(), &mounted) == 0
            && mounted.st_dev != parent.st_dev && isMounted())
            return true;
        QThread::msleep(10);
    }
    m_error = QStringLiteral("ostrivel_faultfs said it was ready, but %1 is not a mount").arg(mountPoint());
    stop();
    return false;
}

// Does nothing when no child runs and nothing is mounted, so it can be called again. Each stronger
// step gets five seconds, up to fifteen in all.
void FaultFsMount::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Closing its input makes the file system unmount itself and end.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kStopMs)) {
            m_process.terminate();
            if (!m_process.waitForFinished(kStopMs)) {
                m_process.kill();
                m_process.waitForFinished(kStopMs);
            }
        }
    }
    // The mount can outlast its process, for example after a kill, so the table is checked even
    // when the child has ended.
    if (m_dir.isValid() && isMounted() && !detach(mountPoint())) {
        // Removing the folder now would remove through the mount.
        m_dir.setAutoRemove(false);
        qWarning("FaultFsMount: %s is still mounted and left in place", qPrintable(mountPoint()));
    }
}

// Makes a path count from the root of the mounted file system: "a\b" becomes "/a/b", and an empty
// path becomes "/".
QString FaultFsMount::rootPath(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

bool FaultFsMount::command(const QString &line, QString *answer)
{
    m_error.clear();
    if (m_process.state() != QProcess::Running) {
        m_error = QStringLiteral("the test file system is not running");
        return false;
    }
    QByteArray text = line.toUtf8();
    // A line break inside the command would be read as two commands, and the answers would no
    // longer match the questions.
    text.replace('\n', ' ');
    m_process.write(text + '\n');
    m_process.waitForBytesWritten(kAnswerMs);
    const QDeadlineTimer deadline(kAnswerMs);
    while (!m_process.canReadLine() && m_process.state() == QProcess::Running && !deadline.hasExpired())
        m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    if (!m_process.canReadLine()) {
        m_error = QStringLiteral("no answer to \"%1\"").arg(line);
        return false;
    }
    const QString said = QString::fromUtf8(m_process.readLine()).trimmed();
    if (answer)
        *answer = said;
    // Accepts "ok" alone or "ok 42", but not a longer word such as "okay". A refusal has already
    // been copied to answer by now.
    if (said != QLatin1String("ok") && !said.startsWith(QLatin1String("ok "))) {
        m_error = QStringLiteral("\"%1\" refused: %2").arg(line, said);
        return false;
    }
    return true;
}

bool FaultFsMount::setBadRead(const QString &path, qint64 offset, qint64 length)
{
    // The path goes in last, so a "%1" in a file name is not taken for a placeholder.
    return command(QStringLiteral("bad-read %1+%2 %3").arg(offset).arg(length).arg(rootPath(path)));
}

bool FaultFsMount::setBadListing(const QString &folder)
{
    return command(QStringLiteral("bad-list %1").arg(rootPath(folder)));
}

bool FaultFsMount::takeOutAfter(quint64 operations, const QString &op, const QString &path)
{
    // The word "any" holds the place of an empty op, so that a path after it stays the third word:
    // "gone-after 5 any /a/b".
    QString line = QStringLiteral("gone-after %1 %2").arg(operations).arg(op.isEmpty() ? QStringLiteral("any") : op);
    if (!path.isEmpty())
        line += QLatin1Char(' ') + rootPath(path);
    return command(line);
}

bool FaultFsMount::takeOutNow()
{
    return command(QStringLiteral("gone-now"));
}

bool FaultFsMount::putBack()
{
    return command(QStringLiteral("back"));
}

bool FaultFsMount::resetCount()
{
    return command(QStringLiteral("reset"));
}

qint64 FaultFsMount::operationCount()
{
    QString answer;
    if (!command(QStringLiteral("count"), &answer))
        return -1;
    bool ok = false;
    // Skips "ok ", so "ok 42" gives 42. A bare "ok" leaves nothing to convert and gives -1, which
    // keeps 0 as a real count.
    const qint64 count = answer.mid(3).toLongLong(&ok);
    return ok ? count : -1;
}

qint64 FaultFsMount::bytesRead()
{
    QString answer;
    if (!command(QStringLiteral("bytes-read"), &answer))
        return -1;
    bool ok = false;
    const qint64 count = answer.mid(3).toLongLong(&ok);
    return ok ? count : -1;
}

bool FaultFsMount::setGoneErrno(int error)
{
    return command(QStringLiteral("gone-errno %1").arg(error));
}

bool FaultFsMount::setRefuseDeletes(bool refuse)
{
    return command(refuse ? QStringLiteral("refuse-deletes on") : QStringLiteral("refuse-deletes off"));
}

bool FaultFsMount::setReadOnly(bool readOnly)
{
    return command(readOnly ? QStringLiteral("read-only on") : QStringLiteral("read-only off"));
}

bool FaultFsMount::setReadRate(quint64 bytesPerSecond)
{
    return command(QStringLiteral("read-rate %1").arg(bytesPerSecond));
}

bool FaultFsMount::clearFaults()
{
    return command(QStringLiteral("clear"));
}

bool FaultFsMount::setFlipByte(qint64 offset, const QString &path)
{
    QString line = QStringLiteral("flip-byte %1").arg(offset);
    if (!path.isEmpty())
        line += QLatin1Char(' ') + rootPath(path);
    return command(line);
}

bool FaultFsMount::setZerosPast(qint64 offset)
{
    // The offset is sent unchecked; if the child refuses it, the result is false and m_error holds
    // its words.
    return command(QStringLiteral("zeros-past %1").arg(offset));
}

bool FaultFsMount::setTruncateOnFlush(qint64 length)
{
    return command(QStringLiteral("truncate-on-flush %1").arg(length));
}

bool FaultFsMount::setEndless(const QString &path)
{
    return command(QStringLiteral("endless %1").arg(rootPath(path)));
}

bool FaultFsMount::setGrowing(const QString &path, qint64 step)
{
    return command(QStringLiteral("growing %1 %2").arg(rootPath(path)).arg(step));
}

bool FaultFsMount::setLoop(const QString &folder)
{
    return command(QStringLiteral("loop %1").arg(rootPath(folder)));
}

bool FaultFsMount::setLongName(const QByteArray &name, const QByteArray &shown)
{
    // Every byte goes as "%XX", so that no name can end the command.
    const auto escaped = [](const QByteArray &bytes) {
        QString text;
        for (const char byte : bytes)
            text += QStringLiteral("%%1").arg(uchar(byte), 2, 16, QLatin1Char('0'));
        return text;
    };
    // Both names go in with a single arg() call, as a second call would take the "%61" of an
    // escaped "a" for a placeholder.
    return command(QStringLiteral("long-name %1 %2").arg(escaped(name), escaped(shown)));
}

bool FaultFsMount::turnOff(const QString &fault)
{
    // Takes the bare command word, so "read-rate" sends "read-rate off".
    return command(fault + QStringLiteral(" off"));
}
