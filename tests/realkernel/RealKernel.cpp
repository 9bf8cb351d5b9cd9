// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/realkernel/RealKernel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace fs = std::filesystem;

namespace realkernel {

namespace {

// Decodes the raw path bytes with Qt's file name codec and fsPath encodes them back with the same
// one, so names outside ASCII survive a round trip between the two path types.
QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

fs::path fsPath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

QString sourceFolder()
{
    return QStringLiteral(OSTRIVEL_SOURCE_DIR);
}

QString buildFolder()
{
    return QStringLiteral(OSTRIVEL_BUILD_DIR);
}

// A file that can't be opened reads as empty text, so powerCut() and status() meet a missing file
// as a failed number conversion rather than as an error of its own.
QString readText(const fs::path &path)
{
    QFile file(qs(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The -drive option that gives a drive a real floppy drive's speed.
QString throttling(const Guest::Floppy &floppy)
{
    // With writesOnly set, reads run at full speed and only writes are held back. At 46000 bytes a
    // second, a full 1440 KiB image (1474560 bytes) takes about 32 seconds.
    if (!floppy.throttled)
        return {};
    return floppy.writesOnly ? QStringLiteral(",throttling.bps-write=46000")
                             : QStringLiteral(",throttling.bps-total=46000");
}

// QEMU's options for the USB floppy drive "u<id>" and its device "st<id>".
QString usbDrive(int id, const Guest::Floppy &floppy)
{
    // if=none attaches the drive to nothing; the device from usbDevice picks it up by the id
    // "u<id>". Without an image the drive exists but has no medium in it.
    QString drive = QStringLiteral("if=none,id=u%1,format=raw").arg(id);
    if (!floppy.image.empty())
        drive += QStringLiteral(",file=") + qs(floppy.image);
    if (floppy.readOnly)
        drive += QStringLiteral(",readonly=on");
    return drive + throttling(floppy);
}

QString usbDevice(int id, int port)
{
    // The id fills both places of %2, so drive 0 gives drive=u0 and id=st0; unplugUsb later names
    // the device by that st id.
    return QStringLiteral("usb-storage,bus=xhci.0,port=%1,drive=u%2,removable=on,id=st%2").arg(port).arg(id);
}

} // namespace

Tree &Tree::folder(const QString &path)
{
    // A trailing slash is what marks an item as a folder, for sums() and for Mtools::make alike,
    // so it is added when the caller left it out.
    items.append({path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'), {}});
    return *this;
}

Tree &Tree::file(const QString &path, QByteArray content)
{
    items.append({path, std::move(content)});
    return *this;
}

// Builds a map of the same shape as sumsOf() makes from a real folder, so the two can be compared
// directly: a file maps to its MD5 in hex, a folder to "/".
QMap<QString, QByteArray> Tree::sums() const
{
    QMap<QString, QByteArray> result;
    for (const auto &[path, content] : items) {
        // A folder's key loses its trailing slash. The loop below then adds the parents:
        // "A/B/C.TXT" also yields "A" and "A/B", while for "A/B/" the last slash is skipped
        // because the item itself is already in.
        if (path.endsWith(QLatin1Char('/')))
            result.insert(path.chopped(1), "/");
        else
            result.insert(path, QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        // Every folder above an item is there too.
        for (qsizetype at = path.indexOf(QLatin1Char('/')); at > 0 && at < path.size() - 1;
             at = path.indexOf(QLatin1Char('/'), at + 1))
            result.insert(path.left(at), "/");
    }
    return result;
}

// The same size and seed give the same bytes on each run, so a test can build the expected content
// again instead of keeping it. The array may start uninitialized because the loop writes every
// position.
QByteArray bytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(random.bounded(256));
    return out;
}

// Hashes from the open file rather than loading it whole. The word "unreadable" can't equal a hex
// MD5, so a file that fails to open shows up as a difference in a comparison.
QByteArray md5Of(const fs::path &file)
{
    QFile in(qs(file));
    if (!in.open(QIODevice::ReadOnly))
        return "unreadable";
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&in);
    return hash.result().toHex();
}

QMap<QString, QByteArray> sumsOf(const QString &folder)
{
    QMap<QString, QByteArray> result;
    // Hidden and System are asked for explicitly, since the iterator would otherwise pass over
    // such entries and a comparison would miss them.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(folder).relativeFilePath(it.filePath());
        result.insert(relative, it.fileInfo().isDir() ? QByteArray("/") : md5Of(fsPath(it.filePath())));
    }
    return result;
}

QString tool(const QString &name)
{
    // The search path comes first; the sbin folders are tried after it because an ordinary user's
    // PATH often lacks them. The result is empty when the program is found in neither.
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

Mtools::Mtools(fs::path folder) : m_folder(std::move(folder)), m_environment(QProcessEnvironment::systemEnvironment())
{
    fs::create_directories(m_folder);
    const fs::path config = m_folder / "mtoolsrc";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any tool can read it.
    std::ofstream(config) << "mtools_skip_check=1\ndefault_codepage=866\n";
    // The settings go only into the environment that run() hands to its processes; the test
    // program's own environment stays as it was.
    m_environment.insert(QStringLiteral("MTOOLSRC"), qs(config));
    m_environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
}

// Fails on a timeout of two minutes, a crash or a non-zero exit code, and leaves output untouched
// then. A success doesn't clear m_error, which keeps the text of the last failure.
bool Mtools::run(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.setProcessEnvironment(m_environment);
    process.start(tool(program), arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Only the first six arguments go into the message, since a batch from make() can hold 200
        // file paths.
        m_error = program + QLatin1Char(' ') + arguments.mid(0, 6).join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// Formats a new image, then adds the items strictly in the tree's order, because that order
// decides the order of the directory entries. Folders must stand in the tree before the files
// inside them: mcopy doesn't create a missing target folder. On failure m_error says why.
bool Mtools::make(const fs::path &image, const Tree &tree, Format format, quint32 serial)
{
    fs::remove(image);
    QStringList arguments{QStringLiteral("-C")};
    // The DMF geometry is spelled out: 80 tracks × 2 heads × 21 sectors make 3360 sectors, or
    // 1720320 bytes at 512 bytes each. It has two sectors to a cluster and a root directory of one
    // sector, which is room for 16 entries.
    if (format == Format::Dmf)
        arguments << QStringLiteral("-t") << QStringLiteral("80") << QStringLiteral("-h") << QStringLiteral("2")
                  << QStringLiteral("-s") << QStringLiteral("21") << QStringLiteral("-c") << QStringLiteral("2")
                  << QStringLiteral("-r") << QStringLiteral("1");
    else
        arguments << QStringLiteral("-f") << QStringLiteral("1440");
    // Zero means that no serial is passed and mformat picks one. Others are padded to eight hex
    // digits, so 0x1234 becomes 00001234.
    if (serial != 0)
        arguments << QStringLiteral("-N") << QStringLiteral("%1").arg(serial, 8, 16, QLatin1Char('0'));
    arguments << QStringLiteral("-i") << qs(image) << QStringLiteral("::");
    if (!run(QStringLiteral("mformat"), arguments))
        return false;
    // The files are written to a folder of the host first, then copied in
    // the tree's order, many at once for each target folder.
    const fs::path staging = m_folder / ("staging-" + image.filename().string());
    // An earlier call that returned early may have left its staging folder behind, and its files
    // must not mix with the new ones.
    fs::remove_all(staging);
    fs::create_directories(staging);
    QString batchFolder;
    QStringList batch;
    // Copies the waiting files to batchFolder in one mcopy call. An empty batch counts as success,
    // so callers can flush without checking first.
    const auto flush = [&] {
        if (batch.isEmpty())
            return true;
        QStringList arguments{QStringLiteral("-i"), qs(image)};
        arguments << batch << QStringLiteral("::/") + batchFolder;
        batch.clear();
        return run(QStringLiteral("mcopy"), arguments);
    };
    int n = 0;
    for (const auto &[path, content] : tree.items) {
        if (path.endsWith(QLatin1Char('/'))) {
            // The waiting files go in before the folder is made, or the folder's entry would come
            // ahead of files that precede it in the tree.
            if (!flush()
                || !run(QStringLiteral("mmd"),
                        {QStringLiteral("-i"), qs(image), QStringLiteral("::/") + path.chopped(1)}))
                return false;
            continue;
        }
        // "A/B/C.TXT" gives "A/B/", and a file in the root gives an empty string, which makes the
        // target "::/".
        const QString folder =
            path.contains(QLatin1Char('/')) ? path.section(QLatin1Char('/'), 0, -2) + QLatin1Char('/') : QString();
        // This has to run before batchFolder changes, since flush reads that variable and would
        // otherwise copy the old files into the new folder.
        if (folder != batchFolder && !flush())
            return false;
        batchFolder = folder;
        // Each file in a folder of its own, under its own name; a name longer
        // than the host's file names may be is given to mcopy as the target's.
        const fs::path place = staging / std::to_string(n++);
        fs::create_directories(place);
        const QString name = path.section(QLatin1Char('/'), -1);
        // The host limits a name to 255 bytes, while a long FAT name may have 255 characters. In
        // UTF-8 a name of 128 Cyrillic letters already takes 256 bytes.
        const bool tooLong = QFile::encodeName(name).size() > 255;
        const fs::path file = place / (tooLong ? std::string("file") : fsPath(name).string());
        QFile out(qs(file));
        if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size()) {
            m_error = QStringLiteral("cannot write ") + qs(file);
            return false;
        }
        // Writes out what QFile still buffers; mcopy may read the file later in this same pass of
        // the loop.
        out.close();
        // Such a file can't join a batch, because mcopy names batched files after their sources.
        // The batch is flushed first to keep the order.
        if (tooLong) {
            if (!flush()
                || !run(QStringLiteral("mcopy"),
                        {QStringLiteral("-i"), qs(image), qs(file), QStringLiteral("::/") + path}))
                return false;
            continue;
        }
        batch << qs(file);
        // The cap keeps the command line at a bounded length however many files one folder has.
        if (batch.size() >= 200 && !flush())
            return false;
    }
    // The last batch is still waiting when the loop ends. Its result is kept so that the staging
    // folder can go before returning.
    const bool done = flush();
    fs::remove_all(staging);
    return done;
}

// Copies the whole image out to a fresh folder and sums that with sumsOf(). Failures of the tools
// don't stop it: they show as missing entries in the map and as text in m_error.
QMap<QString, QByteArray> Mtools::sums(const fs::path &image)
{
    const fs::path copy = m_folder / ("read-" + image.filename().string());
    fs::remove_all(copy);
    fs::create_directories(copy);
    QByteArray listing;
    run(QStringLiteral("mdir"),
        {QStringLiteral("-/"), QStringLiteral("-b"), QStringLiteral("-i"), qs(image), QStringLiteral("::/")}, &listing);
    if (!listing.trimmed().isEmpty())
        run(QStringLiteral("mcopy"),
            {QStringLiteral("-s"), QStringLiteral("-n"), QStringLiteral("-m"), QStringLiteral("-i"), qs(image),
             QStringLiteral("::/*"), qs(copy)});
    const QMap<QString, QByteArray> result = sumsOf(qs(copy));
    fs::remove_all(copy);
    return result;
}

// Loads the whole image into memory, where the other methods read and change it; nothing reaches
// the file until save(). The lookups index m_bytes by the fields read here, so they need an image
// that loaded without an error.
Fat12::Fat12(const fs::path &image) : m_image(image)
{
    QFile in(qs(image));
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read ") + qs(image);
        return;
    }
    m_bytes = in.readAll();
    const auto u8 = [&](int at) { return int(quint8(m_bytes.at(at))); };
    // FAT stores its numbers low byte first: the bytes 00 02 at offset 11 read as 0x0200, a sector
    // of 512 bytes.
    const auto u16 = [&](int at) { return u8(at) | u8(at + 1) << 8; };
    // The size test must come first, because the signature bytes at 510 and 511 exist only in an
    // image of at least one sector.
    if (m_bytes.size() < 512 || u8(510) != 0x55 || u8(511) != 0xAA) {
        m_error = QStringLiteral("no boot sector in ") + qs(image);
        return;
    }
    m_sectorSize = u16(11);
    m_clusterSectors = u8(13);
    m_reserved = u16(14);
    m_fats = u8(16);
    m_rootEntries = u16(17);
    m_fatSectors = u16(22);
}

bool Fat12::save()
{
    // Any earlier error, from loading or from a patch() out of range, blocks the write, so a
    // half-made change never reaches the file.
    if (!m_error.isEmpty())
        return false;
    QFile out(qs(m_image));
    if (!out.open(QIODevice::WriteOnly) || out.write(m_bytes) != m_bytes.size()) {
        m_error = QStringLiteral("cannot write ") + qs(m_image);
        return false;
    }
    return true;
}

quint16 Fat12::next(quint16 cluster) const
{
    // Two 12-bit entries share three bytes, so cluster n starts at byte n * 3 / 2. Cluster 4
    // starts at byte 6 and takes the low 12 bits of the pair; cluster 5 starts at byte 7 and takes
    // the high 12. Only the first copy of the table is read.
    const qsizetype at = qsizetype(m_reserved) * m_sectorSize + cluster * 3 / 2;
    const quint16 pair = quint16(quint8(m_bytes.at(at)) | quint8(m_bytes.at(at + 1)) << 8);
    return cluster % 2 ? pair >> 4 : pair & 0xFFF;
}

void Fat12::setNext(quint16 cluster, quint16 value)
{
    // Every copy of the table gets the same value, so that they don't come to differ through this
    // call.
    for (int copy = 0; copy < m_fats; ++copy) {
        const qsizetype at = qsizetype(m_reserved + copy * m_fatSectors) * m_sectorSize + cluster * 3 / 2;
        quint16 pair = quint16(quint8(m_bytes.at(at)) | quint8(m_bytes.at(at + 1)) << 8);
        // The four bits that belong to the neighbouring entry are kept. Setting cluster 5 to 0xABC
        // turns the pair into 0xABC0 plus its old lowest four bits.
        pair =
            cluster % 2 ? quint16((pair & 0x000F) | (value & 0xFFF) << 4) : quint16((pair & 0xF000) | (value & 0xFFF));
        m_bytes[at] = char(pair & 0xFF);
        m_bytes[at + 1] = char(pair >> 8);
    }
}

QList<quint16> Fat12::chain(quint16 first) const
{
    QList<quint16> clusters;
    // Ends at a free entry (0), at 1, and from 0xFF0 up, where the reserved, bad and end-of-chain
    // marks lie. The check for a repeated cluster ends a looped chain too: 5 → 6 → 5 gives 5, 6.
    for (quint16 cluster = first; cluster >= 2 && cluster < 0xFF0 && !clusters.contains(cluster);
         cluster = next(cluster))
        clusters << cluster;
    return clusters;
}

// Gives the byte offset in the image of each 32-byte entry slot, used or not. Folder 0 stands for
// the root, which lies in a fixed area behind the tables and has no chain.
QList<qsizetype> Fat12::entriesOf(quint16 folder) const
{
    const qsizetype rootStart = qsizetype(m_reserved + m_fats * m_fatSectors) * m_sectorSize;
    QList<qsizetype> offsets;
    if (folder == 0) {
        for (int i = 0; i < m_rootEntries; ++i)
            offsets << rootStart + i * 32;
        return offsets;
    }
    // On a usual 1440 KiB diskette the root starts at (1 + 2 × 9) × 512 = 9728, and its 224
    // entries take 7168 bytes, so the data starts at 16896. The first data cluster has number 2,
    // hence the subtraction below.
    const qsizetype dataStart = rootStart + qsizetype(m_rootEntries) * 32;
    const qsizetype clusterSize = qsizetype(m_clusterSectors) * m_sectorSize;
    for (const quint16 cluster : chain(folder)) {
        for (qsizetype at = 0; at < clusterSize; at += 32)
            offsets << dataStart + (cluster - 2) * clusterSize + at;
    }
    return offsets;
}

// Walks the path from the root, one folder for each part. Names are compared with the stored short
// names as they are, with no change of case, so "DOCS/A.TXT" is found but "docs/a.txt" isn't. A
// negative offset in the result means not found.
Fat12::Entry Fat12::find(const QString &path) const
{
    Entry found;
    quint16 folder = 0;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The entry's 11 bytes: the name and the extension, each padded with spaces.
        const bool dots = part == QLatin1String(".") || part == QLatin1String("..");
        // "A.TXT" becomes "A", seven spaces and "TXT". The dot entries are taken whole, because
        // splitting them at the dot would leave an empty name.
        const QByteArray name = (dots ? part : part.section(QLatin1Char('.'), 0, 0)).toLatin1().leftJustified(8, ' ')
            + (dots ? QString() : part.section(QLatin1Char('.'), 1)).toLatin1().leftJustified(3, ' ');
        found = Entry();
        for (const qsizetype at : entriesOf(folder)) {
            // A first byte of zero marks the end of a folder's entries. The size test stops at
            // clusters that a changed table or entry places beyond the end of the image.
            if (at + 32 > m_bytes.size() || m_bytes.at(at) == 0)
                break;
            // The attribute value 0x0F marks a piece of a long name, which is no file or folder of
            // its own.
            if (m_bytes.mid(at, 11) == name && (quint8(m_bytes.at(at + 11)) & 0x0F) != 0x0F) {
                found.offset = at;
                found.cluster = quint16(quint8(m_bytes.at(at + 26)) | quint8(m_bytes.at(at + 27)) << 8);
                found.size = quint32(quint8(m_bytes.at(at + 28))) | quint32(quint8(m_bytes.at(at + 29))) << 8
                    | quint32(quint8(m_bytes.at(at + 30))) << 16 | quint32(quint8(m_bytes.at(at + 31))) << 24;
                break;
            }
        }
        if (found.offset < 0)
            return found;
        // A first-level folder's ".." entry holds cluster 0, which entriesOf() takes as the root,
        // so paths that climb back up work as well.
        folder = found.cluster;
    }
    return found;
}

// Needs an entry that find() found, since its offset is used unchecked. Only the image in memory
// changes: the caller's Entry keeps its old cluster number.
void Fat12::setCluster(const Entry &entry, quint16 cluster)
{
    m_bytes[entry.offset + 26] = char(cluster & 0xFF);
    m_bytes[entry.offset + 27] = char(cluster >> 8);
}

// Marks just the short entry as deleted. The clusters stay allocated in the table and any
// long-name entries stay in place, so the chain is left with no owner.
void Fat12::remove(const Entry &entry)
{
    m_bytes[entry.offset] = char(0xE5);
}

void Fat12::patch(qsizetype offset, const QByteArray &bytes)
{
    // A range that doesn't fit is refused whole, and the error it leaves makes save() fail. The
    // replacement has the same length as what it replaces, so the image never changes size.
    if (offset < 0 || offset + bytes.size() > m_bytes.size()) {
        m_error = QStringLiteral("no place %1 in ").arg(offset) + qs(m_image);
        return;
    }
    m_bytes.replace(offset, bytes.size(), bytes);
}

// Picks an installed kernel that has both the vfat and the floppy module as plain .ko files. When
// there is none, it returns a default Kernel and puts the reason in *why, which must not be null.
Kernel Kernel::find(QString *why)
{
    if (tool(QStringLiteral("qemu-system-x86_64")).isEmpty()) {
        *why = QStringLiteral("qemu-system-x86 is not installed (scripts/setup.sh installs it)");
        return {};
    }
    QStringList versions;
    for (const QString &name : QDir(QStringLiteral("/boot")).entryList({QStringLiteral("vmlinuz-*")}, QDir::Files)) {
        // Drops the eight characters of "vmlinuz-"; what remains is also the name of the folder
        // under /lib/modules.
        const QString version = name.mid(8);
        if (QFile::exists(QStringLiteral("/lib/modules/%1/kernel/fs/fat/vfat.ko").arg(version))
            && QFile::exists(QStringLiteral("/lib/modules/%1/kernel/drivers/block/floppy.ko").arg(version)))
            versions << version;
    }
    if (versions.isEmpty()) {
        *why = QStringLiteral(
            "no Debian kernel with its modules in /boot (linux-image-amd64; scripts/setup.sh installs it)");
        return {};
    }
    std::sort(versions.begin(), versions.end());
    Kernel kernel;
    kernel.version = versions.last();
    kernel.image = fsPath(QStringLiteral("/boot/vmlinuz-") + kernel.version);
    return kernel;
}

bool Kernel::unpack(QString *why)
{
    const fs::path unpacked = fsPath(buildFolder() + QStringLiteral("/tests/realkernel/vmlinux-") + version);
    // The error-code forms of the calls below don't throw when a file is missing.
    std::error_code error;
    // Made anew when the installed image is newer than what was unpacked.
    if (!fs::exists(unpacked, error) || fs::last_write_time(unpacked, error) < fs::last_write_time(image, error)) {
        QProcess script;
        script.start(sourceFolder() + QStringLiteral("/tests/realkernel/unpack_kernel.sh"), {qs(image), qs(unpacked)});
        if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
            *why = QString::fromLocal8Bit(script.readAllStandardError()).trimmed() + script.errorString();
            return false;
        }
    }
    // From here on image names the unpacked kernel, so unpack() has to come before the Guest is
    // built from this object. A second call finds the file no older than itself and does no work.
    // After a failure image is unchanged.
    image = unpacked;
    return true;
}

Guest::Guest(fs::path folder, const Kernel &kernel, fs::path initramfs)
    : m_folder(std::move(folder))
    , m_kernel(kernel)
    , m_initramfs(std::move(initramfs))
{
    // Both start(), which writes guest.env there, and QEMU, which shares the folder with the
    // guest, need it to exist.
    fs::create_directories(m_folder / "out");
}

Guest::~Guest()
{
    // m_qemu is null when start() never got as far as launching. The wait lets the killed process
    // end before its QProcess is destroyed.
    if (m_qemu && m_qemu->state() != QProcess::NotRunning) {
        powerCut();
        m_qemu->waitForFinished(10000);
    }
}

QString Guest::out() const
{
    return qs(m_folder / "out");
}

// Writes the guest's settings first, then puts together one command line and launches it. The
// drives, environment, disk and time limit must therefore be set before the call; USB drives can
// still be added afterwards through plugUsb().
bool Guest::start()
{
    environment.insert(QStringLiteral("RK_OUT"), out());
    environment.insert(QStringLiteral("RK_BUILD"), buildFolder());
    // A controller with no drives gives RK_USB=0, which differs from the variable being absent,
    // when there is no controller at all.
    if (!usbFloppies.isEmpty() || usbController)
        environment.insert(QStringLiteral("RK_USB"), QString::number(usbFloppies.size()));
    {
        QFile file(qs(m_folder / "out/guest.env"));
        if (!file.open(QIODevice::WriteOnly)) {
            m_why = QStringLiteral("cannot write guest.env");
            return false;
        }
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            QString value = it.value();
            // Each value goes between single quotes for the shell, so a quote inside has to close
            // them, add an escaped one and open them again: it's becomes 'it'\''s'. Keys are
            // written bare and must be valid shell names.
            value.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
            file.write((it.key() + QStringLiteral("='") + value + QStringLiteral("'\n")).toUtf8());
        }
    }
    // These are the arguments of timeout, which runs QEMU as its child and kills it after the
    // given seconds. With tcg no hardware virtualization is needed. panic=-1 makes a crashed
    // kernel reboot at once, and -no-reboot turns that into an end of QEMU instead of a new start.
    // The guest sees the host's root read-only and can write only to the out share.
    QStringList arguments{
        QStringLiteral("--signal=KILL"),
        QString::number(seconds),
        tool(QStringLiteral("qemu-system-x86_64")),
        QStringLiteral("-accel"),
        QStringLiteral("tcg"),
        QStringLiteral("-m"),
        QStringLiteral("768"),
        QStringLiteral("-display"),
        QStringLiteral("none"),
        QStringLiteral("-no-reboot"),
        QStringLiteral("-net"),
        QStringLiteral("none"),
        QStringLiteral("-pidfile"),
        qs(m_folder / "qemu.pid"),
        QStringLiteral("-serial"),
        QStringLiteral("file:") + qs(m_folder / "serial.log"),
        QStringLiteral("-monitor"),
        QStringLiteral("unix:") + qs(m_folder / "monitor.sock") + QStringLiteral(",server,nowait"),
        QStringLiteral("-kernel"),
        qs(m_kernel.image),
        QStringLiteral("-initrd"),
        qs(m_initramfs),
        QStringLiteral("-append"),
        QStringLiteral("console=ttyS0 panic=-1 quiet rk_script=%1/tests/realkernel/guest.sh rk_out=%2")
            .arg(sourceFolder(), out()),
        QStringLiteral("-virtfs"),
        QStringLiteral("local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap"),
        QStringLiteral("-virtfs"),
        QStringLiteral("local,path=%1,mount_tag=out,security_model=none,multidevs=remap").arg(out())};
    if (floppies.isEmpty())
        arguments << QStringLiteral("-nodefaults"); // else QEMU gives the guest an empty drive A:
    // The position in the list is the drive's index, so the first is A: and the second B:. A
    // Floppy without an image becomes a drive with no diskette in it.
    for (int i = 0; i < floppies.size(); ++i) {
        const Floppy &floppy = floppies[i];
        QString drive = QStringLiteral("if=floppy,index=%1").arg(i);
        if (!floppy.image.empty())
            drive += QStringLiteral(",format=raw,file=") + qs(floppy.image);
        if (floppy.readOnly)
            drive += QStringLiteral(",readonly=on");
        arguments << QStringLiteral("-drive") << drive + throttling(floppy);
    }
    // The id has to be xhci, since usbDevice() attaches its drives to the bus xhci.0.
    if (!usbFloppies.isEmpty() || usbController)
        arguments << QStringLiteral("-device") << QStringLiteral("qemu-xhci,id=xhci");
    // Ids count from 0 but USB ports from 1, so two drives take ids 0 and 1 on ports 1 and 2. A
    // drive plugged in later needs an id and a port that are still free.
    for (int i = 0; i < usbFloppies.size(); ++i)
        arguments << QStringLiteral("-drive") << usbDrive(i, usbFloppies[i]) << QStringLiteral("-device")
                  << usbDevice(i, i + 1);
    if (!disk.empty())
        arguments << QStringLiteral("-drive") << QStringLiteral("if=virtio,format=raw,file=") + qs(disk);
    m_qemu = std::make_unique<QProcess>();
    m_qemu->setProcessChannelMode(QProcess::MergedChannels);
    m_qemu->setStandardOutputFile(qs(m_folder / "qemu.log"));
    m_qemu->start(tool(QStringLiteral("timeout")), arguments);
    // This tells only that timeout was launched. If QEMU itself rejects an option, its message
    // lands in qemu.log, which report() shows.
    if (!m_qemu->waitForStarted(10000)) {
        m_why = QStringLiteral("QEMU did not start: ") + m_qemu->errorString();
        return false;
    }
    return true;
}

bool Guest::plugUsb(int id, int port, const Floppy &floppy)
{
    // drive_add wants a bus number first, of no use for if=none.
    const QString drive = monitor(QStringLiteral("drive_add 0 ") + usbDrive(id, floppy));
    // The drive has to exist before this, because the device refers to it by id. device_add prints
    // nothing on success, so only an error text counts against it, while drive_add must answer OK.
    const QString device = monitor(QStringLiteral("device_add ") + usbDevice(id, port));
    if (!drive.contains(QStringLiteral("OK")) || device.contains(QStringLiteral("rror"))) {
        m_why = QStringLiteral("QEMU did not plug the USB drive in: ") + drive + device;
        return false;
    }
    return true;
}

bool Guest::unthrottle(const QString &drive)
{
    // The six zeros are the total, read and write limits, first in bytes and then in operations a
    // second; zero lifts a limit. A USB drive is named here by its drive id, such as u0.
    const QString answer = monitor(QStringLiteral("block_set_io_throttle %1 0 0 0 0 0 0").arg(drive));
    if (answer.contains(QStringLiteral("rror"))) {
        m_why = QStringLiteral("QEMU did not lift the drive's throttling: ") + answer;
        return false;
    }
    return true;
}

bool Guest::unplugUsb(int id)
{
    const QString answer = monitor(QStringLiteral("device_del st%1").arg(id));
    if (answer.contains(QStringLiteral("rror"))) {
        m_why = QStringLiteral("QEMU did not unplug the USB drive: ") + answer;
        return false;
    }
    return true;
}

// Opens a new connection to QEMU's monitor socket for each command. It blocks while socat runs,
// for 15 seconds at most.
QString Guest::monitor(const QString &command)
{
    QProcess socat;
    // Closing the write side below ends socat's input, and -t1 then gives QEMU one second to
    // answer before socat quits.
    socat.start(
        tool(QStringLiteral("socat")),
        {QStringLiteral("-t1"), QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:") + qs(m_folder / "monitor.sock")});
    socat.write((command + QLatin1Char('\n')).toUtf8());
    socat.closeWriteChannel();
    socat.waitForFinished(15000);
    // The banner and the prompt with the command echoed as typed, then the
    // answer and the next prompt.
    QString answer = QString::fromUtf8(socat.readAll());
    // Everything up to the end of the line with the first prompt is cut off. After "(qemu)
    // device_del st0" and a closing prompt, nothing is left, which is how a silent success looks.
    // Without a prompt the text stays whole.
    const qsizetype prompt = answer.indexOf(QStringLiteral("(qemu) "));
    const qsizetype echoEnd = prompt < 0 ? -1 : answer.indexOf(QLatin1Char('\n'), prompt);
    if (echoEnd >= 0)
        answer = answer.mid(echoEnd + 1);
    answer.remove(QStringLiteral("(qemu) "));
    return answer.trimmed();
}

// Waits for the file signal-NAME to appear in the out share. It gives up early when QEMU ends,
// since then nobody is left to make the file. start() must have been called.
bool Guest::waitForSignal(const QString &name, int milliseconds)
{
    const fs::path signal = m_folder / "out" / ("signal-" + name.toStdString());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        if (fs::exists(signal))
            return true;
        // The wait of 20 ms is also the pause between two looks at the folder.
        if (m_qemu->state() == QProcess::NotRunning || m_qemu->waitForFinished(20))
            return false;
    }
    return false;
}

void Guest::reply(const QString &name)
{
    std::ofstream(m_folder / "out" / ("reply-" + name.toStdString())) << "1";
}

void Guest::powerCut()
{
    bool ok = false;
    // The pid file holds QEMU's own process id, whereas m_qemu is the timeout around it. Killing
    // timeout with SIGKILL would leave QEMU running, so that is only the fallback when no id can
    // be read. SIGKILL gives QEMU no chance to shut the guest down in order.
    const int pid = readText(m_folder / "qemu.pid").trimmed().toInt(&ok);
    if (ok && pid > 0)
        ::kill(pid, SIGKILL);
    else if (m_qemu)
        m_qemu->kill();
}

bool Guest::finish()
{
    // timeout should have killed QEMU after the given seconds; the 30 more are slack for that.
    // With seconds at 600 the wait is 630000 ms.
    if (m_qemu->state() != QProcess::NotRunning && !m_qemu->waitForFinished((seconds + 30) * 1000)) {
        m_qemu->kill();
        m_qemu->waitForFinished(10000);
        m_why = QStringLiteral("QEMU did not end");
        return false;
    }
    // timeout reports 124 when time ran out, or 137 (128 + 9) when it ended things with SIGKILL,
    // as it is told to here. Other codes pass, so the outcome of the guest's script has to be
    // taken from status().
    if (m_qemu->exitCode() == 124 || m_qemu->exitCode() == 137) {
        m_why = QStringLiteral("the guest did not finish within %1 s").arg(seconds);
        return false;
    }
    return true;
}

int Guest::status() const
{
    bool ok = false;
    const int rc = readText(m_folder / "out/guest.rc").trimmed().toInt(&ok);
    // -1 stands for a guest.rc that is missing or holds no number, as when the guest was cut off
    // before writing it.
    return ok ? rc : -1;
}

QString Guest::report() const
{
    QString serial = readText(m_folder / "serial.log");
    // Only the ends of the long logs are kept, because the last lines before a failure tell the
    // most.
    if (serial.size() > 3000)
        serial = serial.right(3000);
    QString log = readText(m_folder / "out/guest.log");
    if (log.size() > 12000)
        log = log.right(12000);
    return QStringLiteral("--- guest log ---\n") + log + QStringLiteral("\n--- serial console ---\n") + serial
        + QStringLiteral("\n--- qemu ---\n") + readText(m_folder / "qemu.log");
}

} // namespace realkernel
