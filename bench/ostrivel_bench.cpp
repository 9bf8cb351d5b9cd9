// Drives the diskette pass headless, through the same window and services
// the program uses, and prints what it measured as "key value" lines.
//
//   ostrivel_bench gen-floppy DIR        a full 1.44 MB diskette: ~220 files, folders three deep
//   ostrivel_bench gen-large DIR         200 MB in 2,000 files
//   ostrivel_bench pass DRIVE PROGRAM    one pass (copy, check, erase) over DRIVE as "A:"
//   ostrivel_bench idle MODE SECONDS     the running window polling once a second;
//                                        MODE: missing (no drive), absent (no diskette), empty
//   ostrivel_bench many N TEMPLATE PROGRAM  N passes in a row over a copy of TEMPLATE

#include "platform/QtWindowServices.h"
#include "platform/Timer.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderDriveMap.h"
#include "window/Form_Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

// Window services without a sound card or a person: message boxes are
// counted and printed, the tone is skipped (it would add 500 ms of waiting
// to every pass and measure the sound card, not the copy).
class BenchServices : public platform::WindowServices
{
public:
    explicit BenchServices(QString folder) : m_folder(std::move(folder)) {}
    QString applicationTitle() const override { return QStringLiteral("Ostrivel v.1.0"); }
    QString programFolder() const override { return m_folder; }
    QString documentsFolder() const override { return {}; }
    void messageBox(QWidget *, const QString &text, platform::MessageStyle, const QString &) override
    {
        ++messages;
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
    }
    void refresh(QWidget *window) override { window->repaint(); }
    void yield() override { QCoreApplication::processEvents(); }
    // As the program does it, so that the cost of the thread is measured.
    void runAside(const std::function<void()> &work) override { platform::runAwayFromWindow(work); }
    void Beep(int, int) override { ++beeps; }
    void keepAwake(bool) override {}

    int messages = 0;
    int beeps = 0;

private:
    QString m_folder;
};

void writeFile(const fs::path &path, std::size_t size, std::mt19937_64 &random)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(64 * 1024, '\0');
    std::size_t left = size;
    while (left > 0) {
        for (char &c : block)
            c = static_cast<char>('a' + random() % 26);
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Sizes like real documents: many small, a few large.
std::size_t documentSize(std::mt19937_64 &random, std::size_t mean)
{
    std::exponential_distribution<double> distribution(1.0 / static_cast<double>(mean));
    return std::max<std::size_t>(1, static_cast<std::size_t>(distribution(random)));
}

int generate(const fs::path &root, int files, std::size_t totalBytes)
{
    std::mt19937_64 random(20261222);
    fs::create_directories(root);
    const std::size_t mean = totalBytes / static_cast<std::size_t>(files);
    std::size_t written = 0;
    for (int i = 0; i < files; ++i) {
        // Top level, one level down or three deep, in a handful of folders.
        fs::path folder = root;
        switch (i % 4) {
        case 0:
            break;
        case 1:
            folder /= "ДОКУМЕНТЫ" + std::to_string(i % 5);
            break;
        case 2:
            folder = folder / ("ПРОЕКТ" + std::to_string(i % 3)) / ("ЧАСТЬ" + std::to_string(i % 7));
            break;
        default:
            folder = folder / ("АРХИВ" + std::to_string(i % 2)) / ("ГОД" + std::to_string(i % 4))
                / ("МЕСЯЦ" + std::to_string(i % 6));
            break;
        }
        fs::create_directories(folder);
        std::size_t size = documentSize(random, mean);
        if (written + size > totalBytes || i == files - 1)
            size = totalBytes > written ? std::min(size, totalBytes - written) : 1;
        writeFile(folder / ("файл" + std::to_string(i) + ".doc"), size, random);
        written += size;
    }
    std::printf("files %d\nbytes %zu\n", files, written);
    return 0;
}

std::unique_ptr<Form_Main> makeWindow(BenchServices &services, const fs::path &drive, bool requireMount)
{
    auto drives = std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{{QStringLiteral("A:"), drive}}, requireMount);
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

long residentKiB(const char *field)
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

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    // Folders given relative to the working folder are made whole: the
    // window keeps only full paths.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i].contains(QLatin1Char('/')) || QFileInfo::exists(args[i]))
            args[i] = QString::fromStdString(fs::absolute(args[i].toStdString()).lexically_normal().string());
    }
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: ostrivel_bench gen-floppy|gen-large|pass|idle|many ...\n");
        return 2;
    }
    const QString command = args.value(0);
    if (command == QLatin1String("gen-floppy"))
        return generate(args.value(1).toStdString(), 220, 1440 * 1024 - 40 * 1024);
    if (command == QLatin1String("gen-large"))
        return generate(args.value(1).toStdString(), 2000, 200u * 1024 * 1024);

    if (command == QLatin1String("pass")) {
        BenchServices services(args.value(2));
        auto window = makeWindow(services, args.value(1).toStdString(), false);
        QElapsedTimer clock;
        clock.start();
        const bool cleared = onePass(*window);
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        std::printf("seconds %.6f\ncleared %d\nmessages %d\n", seconds, cleared ? 1 : 0, services.messages);
        return cleared && services.messages == 0 ? 0 : 1;
    }

    if (command == QLatin1String("idle")) {
        const QString mode = args.value(1);
        const int seconds = args.value(2, QStringLiteral("60")).toInt();
        const fs::path base = fs::temp_directory_path() / ("ostrivel-idle-" + std::to_string(::getpid()));
        fs::create_directories(base / "program");
        fs::path drive = base / "drive";
        if (mode != QLatin1String("missing"))
            fs::create_directories(drive);
        BenchServices services(QString::fromStdString((base / "program").string()));
        // "absent": the folder is there but nothing is mounted on it.
        auto window = makeWindow(services, drive, mode == QLatin1String("absent"));
        ui::Text_Interval(*window)->setText(QStringLiteral("1"));
        window->vSet_Run(true);
        long rssStart = 0;
        double cpuStart = 0;
        QElapsedTimer clock;
        // Measure after a few seconds, once the first ticks have settled.
        QTimer::singleShot(3000, [&] {
            rssStart = residentKiB("VmRSS");
            cpuStart = cpuSeconds();
            clock.start();
        });
        QTimer::singleShot(3000 + seconds * 1000, &application, &QCoreApplication::quit);
        application.exec();
        const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuStart;
        std::printf("status %s\ncpu_percent %.3f\nrss_start_kib %ld\nrss_end_kib %ld\n",
                    ui::Label_Status(*window)->text().toUtf8().constData(), 100.0 * cpu / wall, rssStart,
                    residentKiB("VmRSS"));
        window.reset();
        fs::remove_all(base);
        return 0;
    }

    if (command == QLatin1String("many")) {
        const int count = args.value(1).toInt();
        const fs::path template_ = args.value(2).toStdString();
        const fs::path drive = fs::temp_directory_path() / ("ostrivel-many-" + std::to_string(::getpid()));
        BenchServices services(args.value(3));
        auto window = makeWindow(services, drive, false);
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
                afterTenth = residentKiB("VmHWM");
        }
        std::printf("passes %d\npeak_after_10_kib %ld\npeak_after_last_kib %ld\n", count, afterTenth,
                    residentKiB("VmHWM"));
        fs::remove_all(drive);
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
