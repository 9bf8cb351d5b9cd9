// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the program for bench/run.sh, through the same window and services
// the program uses, and prints what it measured as "key value" lines.
//
//   ostrivel_bench gen TREE DIR           lays out one of the benchmark's trees in DIR:
//                                         floppy, top1000, top10000, mixed200, slow, slow-small
//   ostrivel_bench pass DRIVE PROGRAM     one pass (copy, check, erase) over DRIVE as "A:",
//                                         with the save folder in PROGRAM
//   ostrivel_bench idle INTERVAL POLLS    the program as app/main.cpp builds it, on the
//                                         display in $DISPLAY, polling every INTERVAL
//                                         seconds; its share of a core over POLLS polls,
//                                         then the time of every poll once stdin closes
//   ostrivel_bench many N TEMPLATE PROGRAM  N passes in a row over a copy of TEMPLATE
//   ostrivel_bench drive PROGRAM POLLS LETTER=DEVICE...
//                                         the program as app/main.cpp builds it, over the
//                                         machine's real drives (in a guest of the
//                                         real-kernel suite): one pass over each letter
//                                         given, then POLLS idle polls a second apart; what
//                                         the block layer counted for each DEVICE ("A:=fd0")

#include "platform/DriveMap.h"
#include "platform/QtWindowServices.h"
#include "platform/Timer.h"
#include "platform/linux/AlsaTone.h"
#include "platform/linux/DriveFileSystem.h"
#include "platform/linux/LinuxDriveMap.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderDriveMap.h"
#include "window/Form_Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The program's own window services, without a sound card or a person:
// message boxes are counted and printed, the tone is skipped (it would add
// 500 ms of waiting to every pass and measure the sound card, not the copy).
class BenchServices : public platform::QtWindowServices
{
public:
    explicit BenchServices(QString folder) : m_folder(std::move(folder)) {}
    QString programFolder() const override { return m_folder; }
    void messageBox(QWidget *, const QString &text, platform::MessageStyle, const QString &) override
    {
        ++messages;
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
    }
    void Beep(int, int) override { ++beeps; }

    int messages = 0;
    int beeps = 0;

private:
    QString m_folder;
};

// Lays out the benchmark's trees, the same bytes every time.
class TreeWriter
{
public:
    explicit TreeWriter(fs::path root) : m_root(std::move(root)) { fs::create_directories(m_root); }

    void file(const fs::path &relative, std::size_t size)
    {
        const fs::path path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string block(std::min<std::size_t>(size, 64 * 1024), '\0');
        for (std::size_t left = size; left > 0;) {
            for (char &c : block)
                c = static_cast<char>('a' + m_random() % 26);
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
        ++m_files;
        m_bytes += size;
    }

    std::mt19937_64 &random() { return m_random; }

    int print() const
    {
        std::printf("files %d\nbytes %llu\n", m_files, static_cast<unsigned long long>(m_bytes));
        return 0;
    }

private:
    fs::path m_root;
    std::mt19937_64 m_random{20261222};
    int m_files = 0;
    unsigned long long m_bytes = 0;
};

std::string numbered(const char *stem, int number, const char *extension)
{
    char text[16];
    std::snprintf(text, sizeof text, "%05d", number);
    return std::string(stem) + text + extension;
}

// A full 1.44 MB diskette: a 300 KB archive at the top and 40 documents of
// 1 to 200 KB spread over the top and three nested folders, 1,400,000
// bytes in all (a formatted diskette holds 1,457,664).
int floppyTree(const fs::path &root)
{
    TreeWriter tree(root);
    const fs::path folders[] = {"", "ДОКУМЕНТЫ", "ДОКУМЕНТЫ/2001", "ДОКУМЕНТЫ/2001/ПИСЬМА"};
    constexpr std::size_t kArchive = 300 * 1024;
    constexpr std::size_t kTotal = 1'400'000;
    constexpr int kDocuments = 40;
    std::uniform_real_distribution<double> logSize(std::log(1024.0), std::log(200.0 * 1024));
    std::vector<double> sizes;
    for (int i = 0; i < kDocuments; ++i)
        sizes.push_back(std::exp(logSize(tree.random())));
    double sum = 0;
    for (const double size : sizes)
        sum += size;
    const double scale = static_cast<double>(kTotal - kArchive) / sum;
    std::size_t left = kTotal - kArchive;
    tree.file("АРХИВ.ZIP", kArchive);
    for (int i = 0; i < kDocuments; ++i) {
        std::size_t size = std::clamp<std::size_t>(static_cast<std::size_t>(sizes[i] * scale), 1024, 200 * 1024);
        if (i == kDocuments - 1)
            size = std::clamp<std::size_t>(left, 1024, 200 * 1024);
        size = std::min(size, left);
        tree.file(folders[i % 4] / numbered("ПИСЬМО", i, ".DOC"), size);
        left -= size;
    }
    return tree.print();
}

// Many small files side by side at the top level, 200 bytes to 4 KB each.
int topLevelTree(const fs::path &root, int count)
{
    TreeWriter tree(root);
    std::uniform_int_distribution<std::size_t> size(200, 4096);
    for (int i = 0; i < count; ++i)
        tree.file(numbered("ФАЙЛ", i, ".TXT"), size(tree.random()));
    return tree.print();
}

// 200 MB in 2,000 files of sizes like real documents (many small, a few
// large): a quarter at the top, the rest one, two and three folders down.
int mixedTree(const fs::path &root)
{
    TreeWriter tree(root);
    constexpr int kFiles = 2000;
    constexpr std::size_t kTotal = 200u * 1024 * 1024;
    std::exponential_distribution<double> documentSize(static_cast<double>(kFiles) / kTotal);
    std::size_t written = 0;
    for (int i = 0; i < kFiles; ++i) {
        fs::path folder;
        switch (i % 4) {
        case 0:
            break;
        case 1:
            folder = "ДОКУМЕНТЫ" + std::to_string(i % 5);
            break;
        case 2:
            folder = fs::path("ПРОЕКТ" + std::to_string(i % 3)) / ("ЧАСТЬ" + std::to_string(i % 7));
            break;
        default:
            folder = fs::path("АРХИВ" + std::to_string(i % 2)) / ("ГОД" + std::to_string(i % 4))
                / ("МЕСЯЦ" + std::to_string(i % 6));
            break;
        }
        std::size_t size = std::max<std::size_t>(1, static_cast<std::size_t>(documentSize(tree.random())));
        if (written + size > kTotal || i == kFiles - 1)
            size = written < kTotal ? kTotal - written : 1;
        tree.file(folder / numbered("файл", i, ".doc"), size);
        written += size;
    }
    return tree.print();
}

// For the diskette's own speed: a few files at the top and two folders
// down, small enough to be read at a floppy's rate in a few seconds.
int slowTree(const fs::path &root, std::size_t unit)
{
    TreeWriter tree(root);
    tree.file("ОТЧЁТ.DOC", 15 * unit);
    tree.file("СПИСОК.TXT", 3 * unit);
    tree.file("ПАПКА/ПИСЬМО.DOC", 10 * unit);
    tree.file("ПАПКА/ВЛОЖЕННАЯ/ТАБЛИЦА.XLS", 16 * unit);
    tree.file("ПАПКА/ВЛОЖЕННАЯ/ЗАМЕТКА.TXT", 2 * unit);
    return tree.print();
}

int generate(const QString &name, const fs::path &root)
{
    if (name == QLatin1String("floppy"))
        return floppyTree(root);
    if (name == QLatin1String("top1000"))
        return topLevelTree(root, 1000);
    if (name == QLatin1String("top10000"))
        return topLevelTree(root, 10000);
    if (name == QLatin1String("mixed200"))
        return mixedTree(root);
    if (name == QLatin1String("slow"))
        return slowTree(root, 4 * 1024); // 184 KB: 4 s at 46 KB/s
    if (name == QLatin1String("slow-small"))
        return slowTree(root, 1024); // 46 KB: 1 s at 46 KB/s
    std::fprintf(stderr, "unknown tree\n");
    return 2;
}

std::unique_ptr<Form_Main> makeWindow(BenchServices &services, const fs::path &drive)
{
    // Any readable folder is a diskette in the drive: the benchmark's drives
    // are plain folders on the file system under test.
    auto drives = std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{{QStringLiteral("A:"), drive}}, false);
    auto window =
        std::make_unique<Form_Main>(services, [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    ui::Check_Disk_B(*window)->setChecked(false);
    return window;
}

// One poll tick with the longest interval, so that the real poll timer does
// not tick again while the pass yields.
bool onePass(Form_Main &window)
{
    ui::Text_Interval(window)->setText(QStringLiteral("99"));
    window.vSet_Run(true);
    window.Timer_Run_Timer();
    return ui::Label_Status(window)->text() == QStringLiteral("Дискета A: очищена.");
}

long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    }
    return -1;
}

// Processor time of every thread of the process, user and system.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void say(const char *format, auto... values)
{
    std::printf(format, values...);
    std::fflush(stdout);
}

// The program idle as a user leaves it: built as app/main.cpp builds it (the
// real drive finder, the real file-system service, the real window services
// on a real display), the interval typed in and ПУСК pressed. After two polls
// it waits half an interval, so that the span it measures holds exactly
// POLLS polls, and prints its share of a core over that span and
// "measured". It goes on polling, printing nothing, until its standard input
// closes; then it prints the wall-clock time of every poll ("poll SECONDS"),
// so that the caller can count the polls inside a span of its own.
int idle(QApplication &application, int interval, int polls)
{
    QApplication::setApplicationName(QStringLiteral("ostrivel"));
    QApplication::setApplicationDisplayName(QString());
    platform::QtWindowServices services(platform::playTone);
    auto drives = std::make_shared<platform::LinuxDriveMap>();
    Form_Main window(services, [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    window.show();
    ui::Text_Interval(window)->setText(QString::number(interval));
    ui::Command_Run_Stop(window)->click();

    std::vector<qint64> pollTimes;
    pollTimes.reserve(4096);
    double cpuStart = 0;
    std::size_t pollsAtStart = 0;
    QElapsedTimer clock;
    QObject::connect(ui::Timer_Run(window), &platform::Timer::Tick, &application, [&] {
        pollTimes.push_back(QDateTime::currentMSecsSinceEpoch());
        if (pollTimes.size() != 2)
            return;
        QTimer::singleShot(interval * 500, Qt::PreciseTimer, &application, [&] {
            cpuStart = cpuSeconds();
            pollsAtStart = pollTimes.size();
            clock.start();
            QTimer::singleShot(interval * 1000 * polls, Qt::PreciseTimer, &application, [&] {
                const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
                const double cpu = cpuSeconds() - cpuStart;
                say("status %s\npolls %zu\nwall %.3f\ncpu_percent %.4f\nrss_kib %ld\nmeasured\n",
                    ui::Label_Status(window)->text().toUtf8().constData(), pollTimes.size() - pollsAtStart, wall,
                    100.0 * cpu / wall, statusKiB("VmRSS"));
            });
        });
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) > 0)
            return;
        input.setEnabled(false);
        for (const qint64 at : pollTimes)
            std::printf("poll %.3f\n", static_cast<double>(at) / 1000.0);
        say("end\n");
        application.quit();
    });
    return application.exec();
}

// What the block layer counted of a device since it appeared: sectors read
// and written (fields 3 and 7 of /sys/block/NAME/stat), whoever asked.
struct Sectors
{
    long long read = 0;
    long long written = 0;
};

Sectors sectorsOf(const std::string &device)
{
    std::ifstream stat("/sys/block/" + device + "/stat");
    long long fields[7] = {};
    for (long long &field : fields)
        stat >> field;
    if (!stat)
        throw std::runtime_error("cannot read /sys/block/" + device + "/stat");
    return {fields[2], fields[6]};
}

// The program over the machine's own drives, as app/main.cpp builds it, on
// no display: ПУСК pressed with an interval of 1 s, so that the first poll
// empties every letter given, and the polls after it find the diskettes
// emptied in their drives. A poll is counted when it is over (a tick is
// never delivered while the one before runs). Prints the time of the first
// poll, and for each device what was read and written during it, during the
// poll after it, and during the POLLS polls after that one.
int drive(QApplication &application, const QString &program, int polls, const QStringList &letters)
{
    QApplication::setApplicationName(QStringLiteral("ostrivel"));
    BenchServices services(program);
    auto drives = std::make_shared<platform::LinuxDriveMap>();
    Form_Main window(services, [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    std::vector<std::pair<QString, std::string>> devices;
    for (const QString &letter : letters)
        devices.emplace_back(letter.section(QLatin1Char('='), 0, 0), letter.section(QLatin1Char('='), 1).toStdString());
    const auto ticked = [&](const char *letter) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto &device) { return device.first == QLatin1String(letter); });
    };
    ui::Check_Disk_A(window)->setChecked(ticked("A:"));
    ui::Check_Disk_B(window)->setChecked(ticked("B:"));
    ui::Text_Interval(window)->setText(QStringLiteral("1"));
    const auto counted = [&] {
        std::vector<Sectors> now;
        for (const auto &device : devices)
            now.push_back(sectorsOf(device.second));
        return now;
    };
    const std::vector<Sectors> before = counted();
    std::vector<Sectors> afterPass, afterFirst;
    double passSeconds = 0;
    int ticks = 0;
    int status = 0;
    QElapsedTimer clock;
    QObject::connect(ui::Timer_Run(window), &platform::Timer::Tick, &application, [&] {
        ++ticks;
        const QString text = ui::Label_Status(window)->text();
        if (ticks == 1) {
            passSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            afterPass = counted();
            if (services.beeps != int(devices.size()) || services.messages != 0
                || !text.endsWith(QStringLiteral(" очищена."))) {
                std::fprintf(stderr, "the pass ended on: %s\n", text.toUtf8().constData());
                status = 1;
                application.quit();
            }
            return;
        }
        if (ticks == 2)
            afterFirst = counted();
        if (ticks < polls + 2)
            return;
        const std::vector<Sectors> after = counted();
        std::printf("seconds %.6f\nstatus %s\n", passSeconds, text.toUtf8().constData());
        for (size_t i = 0; i < devices.size(); ++i)
            std::printf("device %s letter %s pass_read %lld pass_written %lld first_idle_read %lld idle_read %lld "
                        "idle_written %lld idle_polls %d\n",
                        devices[i].second.c_str(), devices[i].first.toUtf8().constData(),
                        afterPass[i].read - before[i].read, afterPass[i].written - before[i].written,
                        afterFirst[i].read - afterPass[i].read, after[i].read - afterFirst[i].read,
                        after[i].written - afterFirst[i].written, polls);
        status = services.beeps == int(devices.size()) && services.messages == 0 ? 0 : 1;
        application.quit();
    });
    clock.start();
    ui::Command_Run_Stop(window)->click();
    application.exec();
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool onDisplay = argc > 1 && std::string(argv[1]) == "idle";
    if (!onDisplay)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else
        platform::prepareToolkit(); // as the program does
    QApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    // Folders given relative to the working folder are made whole: the
    // window keeps only full paths.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i].contains(QLatin1Char('/')) || QFileInfo::exists(args[i]))
            args[i] = QString::fromStdString(fs::absolute(args[i].toStdString()).lexically_normal().string());
    }
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: ostrivel_bench gen|pass|idle|many|drive ...\n");
        return 2;
    }
    const QString command = args.value(0);
    if (command == QLatin1String("gen"))
        return generate(args.value(1), args.value(2).toStdString());

    if (command == QLatin1String("pass")) {
        BenchServices services(args.value(2));
        auto window = makeWindow(services, args.value(1).toStdString());
        QElapsedTimer clock;
        clock.start();
        const bool cleared = onePass(*window);
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        std::printf("seconds %.6f\ncleared %d\nmessages %d\n", seconds, cleared ? 1 : 0, services.messages);
        return cleared && services.messages == 0 ? 0 : 1;
    }

    if (command == QLatin1String("idle"))
        return idle(application, args.value(1).toInt(), args.value(2).toInt());

    if (command == QLatin1String("many")) {
        const int count = args.value(1).toInt();
        const fs::path template_ = args.value(2).toStdString();
        const fs::path drive = fs::temp_directory_path() / ("ostrivel-many-" + std::to_string(::getpid()));
        BenchServices services(args.value(3));
        auto window = makeWindow(services, drive);
        long afterTenth = 0;
        for (int i = 1; i <= count; ++i) {
            fs::create_directories(drive);
            fs::copy(template_, drive, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            if (!onePass(*window)) {
                std::fprintf(stderr, "pass %d ended on: %s\n", i,
                             ui::Label_Status(*window)->text().toUtf8().constData());
                return 1;
            }
            if (i == 10)
                afterTenth = statusKiB("VmHWM");
        }
        std::printf("passes %d\npeak_after_10_kib %ld\npeak_after_last_kib %ld\n", count, afterTenth,
                    statusKiB("VmHWM"));
        fs::remove_all(drive);
        return 0;
    }
    if (command == QLatin1String("drive"))
        return drive(application, args.value(1), args.value(2).toInt(), args.mid(3));
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
