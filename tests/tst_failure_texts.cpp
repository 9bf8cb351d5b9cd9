// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/UdisksAnswer.h"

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

namespace {

// Russian text: Cyrillic letters and no Latin ones.
bool isRussian(const QString &text)
{
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    static const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
    return text.contains(cyrillic) && !text.contains(latin);
}

} // namespace

void TestFailureTexts::initTestCase()
{
    // The C library's texts are English here: what a user of a desktop in
    // C.UTF-8 would have seen.
    QVERIFY(std::setlocale(LC_ALL, "C.UTF-8"));
    QCOMPARE(platform::libraryErrorText(ENAMETOOLONG), QStringLiteral("File name too long"));
}

void TestFailureTexts::russianForEveryError_data()
{
    QTest::addColumn<int>("error");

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
    for (const auto &[name, error] : errors)
        QTest::newRow(name) << error;
}

// Every errno the program can meet reads in Russian, the same through each
// way a failure is made of it, and no two of them read alike.
void TestFailureTexts::russianForEveryError()
{
    QFETCH(int, error);
    const QString text = platform::systemErrorText(error);
    QVERIFY2(isRussian(text), qPrintable(text));
    QCOMPARE(platform::Failure::fromErrno(error).description(), text);
    QCOMPARE(platform::Failure::fromErrorCode(std::error_code(error, std::generic_category())).description(), text);
    try {
        throw std::system_error(error, std::system_category());
    } catch (...) {
        QCOMPARE(platform::Failure::current().description(), text);
    }

    static QMap<QString, int> seen;
    const auto same = seen.constFind(text);
    QVERIFY2(same == seen.constEnd() || same.value() == error, qPrintable(text));
    seen.insert(text, error);
}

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

    QTest::newRow("ENOMEDIUM") << ENOMEDIUM << QStringLiteral("Носитель не найден");
    QTest::newRow("EIO") << EIO << QStringLiteral("Ошибка ввода-вывода");
    QTest::newRow("EUCLEAN") << EUCLEAN << QStringLiteral("Структура файловой системы повреждена");
    QTest::newRow("EMEDIUMTYPE") << EMEDIUMTYPE << QStringLiteral("Неверный тип носителя");
    QTest::newRow("EBUSY") << EBUSY << QStringLiteral("Устройство или ресурс заняты");
    // Other names of the same numbers.
    QTest::newRow("EWOULDBLOCK") << EWOULDBLOCK << QStringLiteral("Ресурс временно недоступен");
    QTest::newRow("ENOTSUP") << ENOTSUP << QStringLiteral("Операция не поддерживается");
}

// The reasons a drive and its diskette fail with most, word for word.
void TestFailureTexts::textsOfTheDrive()
{
    QFETCH(int, error);
    QFETCH(QString, text);
    QCOMPARE(platform::systemErrorText(error), text);
}

void TestFailureTexts::unknownNumber()
{
    QCOMPARE(platform::systemErrorText(4000), QStringLiteral("Системная ошибка 4000"));
    QCOMPARE(platform::Failure::fromErrno(4001).description(), QStringLiteral("Системная ошибка 4001"));
}

// An exception of no system error shows no English text either.
void TestFailureTexts::otherExceptions()
{
    try {
        throw std::runtime_error("vector::_M_range_check: __n (which is 3) >= this->size()");
    } catch (...) {
        const platform::Failure failure = platform::Failure::current();
        QCOMPARE(failure.number(), -1);
        QVERIFY2(isRussian(failure.description()), qPrintable(failure.description()));
    }
    try {
        throw std::system_error(std::make_error_code(std::future_errc::broken_promise));
    } catch (...) {
        const QString description = platform::Failure::current().description();
        QVERIFY2(isRussian(description), qPrintable(description));
    }
}

void TestFailureTexts::udisksAnswers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("error"); // 0: the answer tells none
    QTest::addColumn<QString>("reason");

    const QString failed = QStringLiteral("org.freedesktop.UDisks2.Error.Failed");
    const QString mounting = QStringLiteral("Error mounting /dev/sda at /media/kiosk/DISK: ");
    // What mount(8)'s library says for the mount call's errno.
    QTest::newRow("no FAT the kernel takes") << failed
                                             << mounting
            + "wrong fs type, bad option, bad superblock on /dev/sda, missing codepage or helper program, or "
              "other error" << EINVAL << QStringLiteral("служба udisks2: Недопустимый аргумент");
    QTest::newRow("unreadable") << failed << mounting + "can't read superblock on /dev/fd0" << EIO
                                << QStringLiteral("служба udisks2: Ошибка ввода-вывода");
    QTest::newRow("no medium") << failed << mounting + "no medium found on /dev/sda" << ENOMEDIUM
                               << QStringLiteral("служба udisks2: Носитель не найден");
    QTest::newRow("an empty kernel drive") << failed << mounting + "/dev/fd0 is not a valid block device" << ENXIO
                                           << QStringLiteral("служба udisks2: Нет такого устройства или адреса");
    QTest::newRow("write-protected") << failed
                                     << mounting + "/dev/fd0 is write-protected but explicit read-write mode requested"
                                     << EROFS
                                     << QStringLiteral("служба udisks2: Файловая система доступна только для чтения");
    // The C library's words for any other errno, the longest that fits.
    QTest::newRow("the system call's own words")
        << failed << mounting + "mount(2) system call failed: Structure needs cleaning." << EUCLEAN
        << QStringLiteral("служба udisks2: Структура файловой системы повреждена");
    QTest::newRow("no such device or address, not no such device")
        << failed << QStringLiteral("Error opening /dev/fd0: No such device or address") << ENXIO
        << QStringLiteral("служба udisks2: Нет такого устройства или адреса");
    // By the error's name.
    QTest::newRow("not authorised") << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")
                                    << QStringLiteral("Not authorized to perform operation") << EACCES
                                    << QStringLiteral("служба udisks2 не дала на это разрешения");
    QTest::newRow("busy") << QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy")
                          << QStringLiteral("Error unmounting /dev/fd0: target is busy") << EBUSY
                          << QStringLiteral("служба udisks2: Устройство или ресурс заняты");
    QTest::newRow("no such object") << QStringLiteral("org.freedesktop.DBus.Error.UnknownObject")
                                    << QStringLiteral(
                                           "No such object path '/org/freedesktop/UDisks2/block_devices/sda'")
                                    << ENODEV << QStringLiteral("служба udisks2: Нет такого устройства");
    QTest::newRow("not running") << QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")
                                 << QStringLiteral("The name org.freedesktop.UDisks2 was not provided by any .service "
                                                   "files")
                                 << 0 << QStringLiteral("служба udisks2 недоступна");
    // Words that tell nothing: left out.
    QTest::newRow("anything else") << failed << QStringLiteral("Error mounting /dev/fd0: the controller caught fire")
                                   << 0 << QStringLiteral("служба udisks2 отказала");
}

// udisks2 speaks English (udisksd's locale): what it answered is told by
// its error's name and the errno behind its words, in the program's own
// words, and its message is never shown.
void TestFailureTexts::udisksAnswers()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(int, error);
    QFETCH(QString, reason);
    const QDBusMessage reply = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"),
                                                              QStringLiteral("/"), QString(), QStringLiteral("Mount"))
                                   .createErrorReply(name, message);
    QCOMPARE(platform::udisksErrno(reply), error);
    const QString said = platform::udisksReason(reply);
    QCOMPARE(said, reason);
    QVERIFY2(isRussian(QString(said).remove(QStringLiteral("udisks2"))), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestFailureTexts)
#include "tst_failure_texts.moc"
