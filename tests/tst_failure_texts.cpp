// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/UdisksAnswer.h"
#include "tests/support/UdisksReplies.h"

#include <QDBusMessage>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <cerrno>
#include <clocale>
#include <future>
#include <stdexcept>
#include <system_error>

// Whatever the locale, the reasons the user reads are the program's own
// Russian words, not the C library's English.
class TestFailureTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot before the other tests and skips them if it fails, so the locale it
    // sets holds for all of them. Each slot ending in _data fills the rows for the test of the
    // same name, which then runs once a row.
    void initTestCase();
    void russianForEveryError_data();
    void russianForEveryError();
    void textsOfTheSaveDisk_data();
    void textsOfTheSaveDisk();
    void textsOfTheDrive_data();
    void textsOfTheDrive();
    void unknownNumber();
    void otherExceptions();
    void udisksAnswers_data();
    void udisksAnswers();
};

// Both types travel through QTest columns, which keep their cells by metatype: without these
// declarations addColumn<Reply>() and QFETCH of either type would not compile.
Q_DECLARE_METATYPE(udisksReplies::Reply)
Q_DECLARE_METATYPE(platform::UdisksError)

namespace {

// Russian text: Cyrillic letters and no Latin ones.
bool isRussian(const QString &text)
{
    // Static, so that the pattern is built once and not again for each row.
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    // Ё and ё are listed apart because Unicode places them outside the ranges А-Я and а-я.
    static const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
    // Digits, spaces and punctuation count for neither side, so "Системная ошибка 4000" passes. An
    // empty text fails, having no Cyrillic letter, so a reason that came out blank is caught too.
    return text.contains(cyrillic) && !text.contains(latin);
}

} // namespace

// Sets the condition the other tests rest on: with the C library speaking English, a text of its
// own that slipped through would show Latin letters and fail isRussian().
void TestFailureTexts::initTestCase()
{
    // The C library's texts are English here: what a user of a desktop in
    // C.UTF-8 would have seen.
    QVERIFY(std::setlocale(LC_ALL, "C.UTF-8"));
    // Proves that the locale took effect in the library under test as well. The udisks2 rows need
    // it too, since their English words are matched against the C library's texts.
    QCOMPARE(platform::libraryErrorText(ENAMETOOLONG), QStringLiteral("File name too long"));
}

// One row for each errno name, with the name as the row's tag, so that a failure shows which error
// it was and not just a number.
void TestFailureTexts::russianForEveryError_data()
{
    QTest::addColumn<int>("error");

    // Names that share a number may both stand here: on Linux ENOTSUP and EOPNOTSUPP are one
    // value, and the check for distinct texts allows a text to come back with the same number.
    const std::initializer_list<std::pair<const char *, int>> errors{
        {"ENOENT", ENOENT},       {"EACCES", EACCES},         {"EPERM", EPERM},         {"EIO", EIO},
        {"ENOSPC", ENOSPC},       {"EDQUOT", EDQUOT},         {"EROFS", EROFS},         {"ENAMETOOLONG", ENAMETOOLONG},
        {"EBUSY", EBUSY},         {"ENXIO", ENXIO},           {"ENOMEDIUM", ENOMEDIUM}, {"EMEDIUMTYPE", EMEDIUMTYPE},
        {"EEXIST", EEXIST},       {"ENOTDIR", ENOTDIR},       {"EISDIR", EISDIR},       {"ENOTEMPTY", ENOTEMPTY},
        {"EINVAL", EINVAL},       {"ELOOP", ELOOP},           {"EXDEV", EXDEV},         {"EMFILE", EMFILE},
        {"ENFILE", ENFILE},       {"ENOMEM", ENOMEM},         {"EFBIG", EFBIG},         {"ENODEV", ENODEV},
        {"ENOTSUP", ENOTSUP},     {"EOPNOTSUPP", EOPNOTSUPP}, {"ESTALE", ESTALE},       {"ETIMEDOUT", ETIMEDOUT},
        {"EAGAIN", EAGAIN},       {"EINTR", EINTR},           {"ECANCELED", ECANCELED}, {"EOVERFLOW", EOVERFLOW},
        {"ETXTBSY", ETXTBSY},     {"EFAULT", EFAULT},         {"ENOSYS", ENOSYS},       {"ESRCH", ESRCH},
        {"EBADF", EBADF},         {"EMLINK", EMLINK},         {"ENOTTY", ENOTTY},       {"EPIPE", EPIPE},
        {"ERANGE", ERANGE},       {"ENODATA", ENODATA},       {"EBADMSG", EBADMSG},     {"EUCLEAN", EUCLEAN},
        {"EREMOTEIO", EREMOTEIO},
    };
    // The structured binding takes the pair apart; the number alone goes into the row, as the name
    // serves as its tag.
    for (const auto &[name, error] : errors)
        QTest::newRow(name) << error;
}

// Every errno the program can meet reads in Russian, the same through each
// way a failure is made of it, and no two of them read alike.
void TestFailureTexts::russianForEveryError()
{
    QFETCH(int, error);
    // This text is the yardstick: the three ways of making a Failure below are each compared with
    // it.
    const QString text = platform::systemErrorText(error);
    QVERIFY2(isRussian(text), qPrintable(text));
    QCOMPARE(platform::Failure::fromErrno(error).description(), text);
    // The generic category here and the system category below are two different objects in the
    // standard library, so both are tried with the same errno.
    QCOMPARE(platform::Failure::fromErrorCode(std::error_code(error, std::generic_category())).description(), text);
    try {
        // current() takes the exception being handled, so it has to be called inside the catch
        // block; hence the throw with nothing else in the try.
        throw std::system_error(error, std::system_category());
    } catch (...) {
        QCOMPARE(platform::Failure::current().description(), text);
    }

    // Static, because the function is called anew for each row: the map gathers the texts of the
    // rows before and would be empty each time otherwise.
    static QMap<QString, int> seen;
    const auto same = seen.constFind(text);
    // A text not met before passes, and so does one met with the same number. Were ENXIO to read
    // like ENODEV, the later of the two rows would fail here and print the shared text.
    QVERIFY2(same == seen.constEnd() || same.value() == error, qPrintable(text));
    seen.insert(text, error);
}

// The rows pin the wording itself. The test above would accept a Russian text that is distinct but
// says the wrong thing; these would not.
void TestFailureTexts::textsOfTheSaveDisk_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");

    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << QStringLiteral("Слишком длинное имя файла");
    QTest::newRow("ENOSPC") << ENOSPC << QStringLiteral("На диске не осталось места");
    QTest::newRow("EROFS") << EROFS << QStringLiteral("Файловая система доступна только для чтения");
}

// The reasons a save disk fails with most, word for word.
void TestFailureTexts::textsOfTheSaveDisk()
{
    QFETCH(int, error);
    QFETCH(QString, text);
    QCOMPARE(platform::systemErrorText(error), text);
}

void TestFailureTexts::textsOfTheDrive_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");

    // ENOMEDIUM and EMEDIUMTYPE are Linux's own numbers, outside POSIX; the first tells of an
    // empty drive, the second of a medium of the wrong kind.
    QTest::newRow("ENOMEDIUM") << ENOMEDIUM << QStringLiteral("Носитель не найден");
    QTest::newRow("EIO") << EIO << QStringLiteral("Ошибка ввода-вывода");
    QTest::newRow("EUCLEAN") << EUCLEAN << QStringLiteral("Структура файловой системы повреждена");
    QTest::newRow("EMEDIUMTYPE") << EMEDIUMTYPE << QStringLiteral("Неверный тип носителя");
    QTest::newRow("EBUSY") << EBUSY << QStringLiteral("Устройство или ресурс заняты");
    // Other names of the same numbers.
    QTest::newRow("EWOULDBLOCK") << EWOULDBLOCK << QStringLiteral("Ресурс временно недоступен");
    // On Linux this is the number of EOPNOTSUPP, and EWOULDBLOCK above is that of EAGAIN, so one
    // text has to serve both names of each pair.
    QTest::newRow("ENOTSUP") << ENOTSUP << QStringLiteral("Операция не поддерживается");
}

// The reasons a drive and its diskette fail with most, word for word.
void TestFailureTexts::textsOfTheDrive()
{
    QFETCH(int, error);
    QFETCH(QString, text);
    QCOMPARE(platform::systemErrorText(error), text);
}

// Linux has no errno 4000 or 4001. For such a number the text falls back to a general Russian
// phrase that keeps the number, both directly and through a Failure.
void TestFailureTexts::unknownNumber()
{
    QCOMPARE(platform::systemErrorText(4000), QStringLiteral("Системная ошибка 4000"));
    QCOMPARE(platform::Failure::fromErrno(4001).description(), QStringLiteral("Системная ошибка 4001"));
}

// An exception of no system error shows no English text either.
void TestFailureTexts::otherExceptions()
{
    try {
        // The message is English on purpose, in the style of the standard library's own, so that
        // passing what() on to the user would fail the check for Latin letters.
        throw std::runtime_error("vector::_M_range_check: __n (which is 3) >= this->size()");
    } catch (...) {
        const platform::Failure failure = platform::Failure::current();
        // With no system error behind the exception, number() gives -1, which no errno can be.
        QCOMPARE(failure.number(), -1);
        QVERIFY2(isRussian(failure.description()), qPrintable(failure.description()));
    }
    try {
        // This is a std::system_error, yet its code belongs to the future category and not to the
        // system's errors, so its number is no errno. The test asks just for a Russian text, not
        // for a particular one.
        throw std::system_error(std::make_error_code(std::future_errc::broken_promise));
    } catch (...) {
        const QString description = platform::Failure::current().description();
        QVERIFY2(isRussian(description), qPrintable(description));
    }
}

// Each row pairs an answer with the three things read from it: its kind, the errno behind it and
// the reason shown. The first group has the kind Failed and gets its errno from the message; the
// second is told by the error's name.
void TestFailureTexts::udisksAnswers_data()
{
    using namespace udisksReplies;
    using Kind = platform::UdisksError;
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("error"); // 0: the answer tells none
    QTest::addColumn<QString>("reason");

    // A mount that failed: the errno behind it, from mount(8)'s library's words.
    QTest::newRow("no FAT the kernel takes")
        << wrongFsType() << Kind::Failed << EINVAL << QStringLiteral("служба udisks2: Недопустимый аргумент");
    QTest::newRow("unreadable") << cantReadSuperblock() << Kind::Failed << EIO
                                << QStringLiteral("служба udisks2: Ошибка ввода-вывода");
    QTest::newRow("no medium") << noMedium() << Kind::Failed << ENOMEDIUM
                               << QStringLiteral("служба udisks2: Носитель не найден");
    QTest::newRow("an empty kernel drive") << notValidBlockDevice() << Kind::Failed << ENXIO
                                           << QStringLiteral("служба udisks2: Нет такого устройства или адреса");
    QTest::newRow("write-protected") << writeProtected() << Kind::Failed << EROFS
                                     << QStringLiteral("служба udisks2: Файловая система доступна только для чтения");
    QTest::newRow("the device file gone")
        << noSpecialDevice() << Kind::Failed << ENOENT << QStringLiteral("служба udisks2: Нет такого файла или папки");
    // The C library's words for any other errno, the longest that fits.
    QTest::newRow("the system call's own words")
        << systemCallFailed("Structure needs cleaning") << Kind::Failed << EUCLEAN
        << QStringLiteral("служба udisks2: Структура файловой системы повреждена");
    // "No such device", the text of ENODEV, is the beginning of this message too. Taking the first
    // text that fits could give ENODEV; the longest one gives ENXIO.
    QTest::newRow("no such device or address, not no such device")
        << systemCallFailed("No such device or address") << Kind::Failed << ENXIO
        << QStringLiteral("служба udisks2: Нет такого устройства или адреса");
    // A failure's words that tell of a busy mount are no DeviceBusy answer.
    QTest::newRow("busy in words only") << mountFailed(kDevice + QStringLiteral(" already mounted or mount point busy"))
                                        << Kind::Failed << EBUSY
                                        << QStringLiteral("служба udisks2: Устройство или ресурс заняты");
    // Words that tell nothing: left out.
    QTest::newRow("anything else") << mountFailed(QStringLiteral("the controller caught fire")) << Kind::Failed << 0
                                   << QStringLiteral("служба udisks2 отказала");

    // By the error's name, whatever the words.
    QTest::newRow("not authorised") << notAuthorized() << Kind::NotAuthorized << EACCES
                                    << QStringLiteral("служба udisks2 не дала на это разрешения");
    QTest::newRow("not authorised, the dialog dismissed") << authenticationDismissed() << Kind::NotAuthorized << EACCES
                                                          << QStringLiteral("служба udisks2 не дала на это разрешения");
    QTest::newRow("busy") << targetBusy() << Kind::DeviceBusy << EBUSY
                          << QStringLiteral("служба udisks2: Устройство или ресурс заняты");
    // The name is that of targetBusy(), but the words are Russian and match no English errno text,
    // so EBUSY can come from the name alone.
    QTest::newRow("busy, in other words") << Reply{targetBusy().name, QStringLiteral("Цель занята")} << Kind::DeviceBusy
                                          << EBUSY << QStringLiteral("служба udisks2: Устройство или ресурс заняты");
    // Shares its errno and reason with a busy device, so a caller that must tell the two apart has
    // to look at the kind.
    QTest::newRow("already mounted") << alreadyMounted() << Kind::AlreadyMounted << EBUSY
                                     << QStringLiteral("служба udisks2: Устройство или ресурс заняты");
    // No errno goes with this kind, so the reason is the general refusal, the same as for a
    // failure whose words tell nothing.
    QTest::newRow("not mounted") << notMounted() << Kind::NotMounted << 0 << QStringLiteral("служба udisks2 отказала");
    QTest::newRow("no file system on the device")
        << noFileSystem() << Kind::NoSuchObject << ENODEV << QStringLiteral("служба udisks2: Нет такого устройства");
    QTest::newRow("no such object") << noObject() << Kind::NoSuchObject << ENODEV
                                    << QStringLiteral("служба udisks2: Нет такого устройства");
    QTest::newRow("not running") << notRunning() << Kind::Unavailable << 0
                                 << QStringLiteral("служба udisks2 недоступна");
    // The bus could not start the service, which counts as Unavailable just like a service that is
    // not running. The process name and exit status in the message must not reach the reason.
    QTest::newRow("could not be started")
        << Reply{QStringLiteral("org.freedesktop.DBus.Error.Spawn.ChildExited"),
                 QStringLiteral("Process org.freedesktop.UDisks2 exited with status 1")}
        << Kind::Unavailable << 0 << QStringLiteral("служба udisks2 недоступна");
    // Silence is BusFailed and not Unavailable: the service may be there and still at work, so the
    // reason speaks of a refusal and not of absence.
    QTest::newRow("no answer in time")
        << Reply{QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                 QStringLiteral("Did not receive a reply. Possible causes include: the remote application did not "
                                "send a reply, the message bus security policy blocked the reply, the reply timeout "
                                "expired, or the network connection was broken.")}
        << Kind::BusFailed << 0 << QStringLiteral("служба udisks2 отказала");
}

// udisks2's answers, as it sends them, are told by their error's name, and
// a failure by the errno behind its words, in the program's own words; its
// message is never shown.
void TestFailureTexts::udisksAnswers()
{
    QFETCH(udisksReplies::Reply, reply);
    QFETCH(platform::UdisksError, kind);
    QFETCH(int, error);
    QFETCH(QString, reason);
    // The functions under test take a QDBusMessage, so the row's name and words are first made
    // into one; no bus or running udisks2 is needed.
    const QDBusMessage answer = udisksReplies::message(reply);
    QCOMPARE(platform::udisksError(answer), kind);
    QCOMPARE(platform::udisksErrno(answer), error);
    const QString said = platform::udisksReason(answer);
    QCOMPARE(said, reason);
    // The service's name is the one Latin word allowed in a reason. remove() changes the string in
    // place, so it works on a copy and said stays whole for the failure message.
    QVERIFY2(isRussian(QString(said).remove(QStringLiteral("udisks2"))), qPrintable(said));
}

// Runs the slots under a QCoreApplication, with no display needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFailureTexts)
#include "tst_failure_texts.moc"
