// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>

class QProcess;

namespace realkernel {

// A diskette's content: its files by path ("ПАПКА/файл.txt"; a folder ends
// in "/"), each with its bytes, in the order they go onto the diskette.
struct Tree
{
    QList<QPair<QString, QByteArray>> items;

    Tree &folder(const QString &path);
    Tree &file(const QString &path, QByteArray bytes);
    // Every file and folder, each with the md5 of its bytes ("/" for a folder).
    QMap<QString, QByteArray> sums() const;
};

// Bytes that differ from file to file, so that a byte lost or swapped shows.
QByteArray bytes(qsizetype size, quint32 seed);

// The md5 of every file below a folder of the host, and "/" for every folder.
QMap<QString, QByteArray> sumsOf(const QString &folder);

// FAT diskette images, made and read on the host with mtools, without
// mounting anything. Short names are written in code page 866, as DOS wrote
// them in Russia.
class Mtools
{
public:
    enum class Format {
        Hd1440, // 1.44 MB, 18 sectors a track
        Dmf,    // 1.68 MB, 21 sectors a track, 2-sector clusters, a root of 16 entries
    };

    explicit Mtools(std::filesystem::path folder);

    // A formatted image holding the tree; serial is the volume's serial
    // number (0: mformat picks one).
    bool make(const std::filesystem::path &image, const Tree &tree, Format format = Format::Hd1440, quint32 serial = 0);
    // What the image holds: every file with its md5, every folder with "/".
    QMap<QString, QByteArray> sums(const std::filesystem::path &image);
    QString error() const { return m_error; }

private:
    bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

    std::filesystem::path m_folder;
    QProcessEnvironment m_environment;
    QString m_error;
};

QByteArray md5Of(const std::filesystem::path &file);

// A FAT12 image edited in place, to damage its file system as a failing
// drive or a careless program would. The layout is read from the boot
// sector; entries are found by their 8.3 names ("DOCS/ONE.TXT", and
// "DOCS/." or "DOCS/.." for a folder's own entries).
class Fat12
{
public:
    struct Entry
    {
        qsizetype offset = -1; // of the entry in the image; -1: not found
        quint16 cluster = 0;   // the first one
        quint32 size = 0;
    };

    explicit Fat12(const std::filesystem::path &image);
    bool save();
    QString error() const { return m_error; }

    Entry find(const QString &path) const;
    // The clusters of a chain from its first one, as the FAT links them; a
    // chain that loops ends where it comes back.
    QList<quint16> chain(quint16 first) const;
    quint16 next(quint16 cluster) const;
    // Sets a cluster's FAT entry in every copy of the FAT.
    void setNext(quint16 cluster, quint16 value);
    void setCluster(const Entry &entry, quint16 cluster);
    // Deleted as DOS deletes: the name's first byte set to 0xE5.
    void remove(const Entry &entry);
    // The bytes at the offset written over, as a program that writes
    // entries by hand would write them.
    void patch(qsizetype offset, const QByteArray &bytes);

private:
    // The offsets of a folder's entries; cluster 0 is the root folder.
    QList<qsizetype> entriesOf(quint16 folder) const;

    std::filesystem::path m_image;
    QByteArray m_bytes;
    QString m_error;
    int m_sectorSize = 512;
    int m_clusterSectors = 1;
    int m_reserved = 1;
    int m_fats = 2;
    int m_rootEntries = 224;
    int m_fatSectors = 9;
};

// The full path of a system tool, also from /usr/sbin and /sbin; empty when
// it is not installed.
QString tool(const QString &name);

// The installed Debian kernel the guests boot, with its modules; empty when
// there is none (*why says what is missing).
struct Kernel
{
    QString version;
    std::filesystem::path image;
    static Kernel find(QString *why);
    // Puts the kernel proper, unpacked from the image once and kept in the
    // build folder, in the image's place: QEMU boots it through its PVH
    // entry point, and no guest spends seconds of emulated CPU unpacking
    // itself. False, with the image left as it was, when it cannot be.
    bool unpack(QString *why);
};

// One guest under QEMU (TCG, the host's root shared read-only over 9p) with
// up to two floppy drives, USB floppy drives and a virtual disk, running
// tests/realkernel/guest.sh.
// Everything it needs and leaves goes below the folder given: the folder
// shared with the guest (out()), the monitor's socket, the serial console.
class Guest
{
public:
    struct Floppy
    {
        std::filesystem::path image; // empty: a drive with no diskette in it
        bool readOnly = false;       // the diskette's write-protect tab
        bool throttled = false;      // a real drive's speed, about 46 KB/s
        bool writesOnly = false;     // throttled: only its writes, its reads at full speed
    };

    Guest(std::filesystem::path folder, const Kernel &kernel, std::filesystem::path initramfs);
    ~Guest();

    // The kernel's floppy drives, fd0 and fd1. With none listed the guest has
    // no floppy drive at all (not even QEMU's default empty A:).
    QList<Floppy> floppies;
    // USB floppy drives on an xHCI controller, "u0", "u1"... in QEMU's
    // monitor, each on a port of its own in the list's order.
    QList<Floppy> usbFloppies;
    // The xHCI controller even with no USB floppy drive at the start, for
    // one plugged in later (plugUsb()).
    bool usbController = false;
    std::filesystem::path disk;         // a virtio disk, for the save folder
    QMap<QString, QString> environment; // for guest.sh and the program in the guest
    int seconds = 300;                  // the guest is killed after this

    QString out() const;
    bool start();
    // Sends a command to QEMU's monitor ("eject -f floppy0") and returns its answer.
    QString monitor(const QString &command);
    // A USB floppy drive plugged in while the guest runs, as "u<id>" with
    // device "st<id>" on the controller's port given; true when QEMU took it.
    bool plugUsb(int id, int port, const Floppy &floppy);
    // The drive ("floppy0", "u0") at full speed from now on, its diskette in it.
    bool unthrottle(const QString &drive);
    // Pulls out the USB drive "st<id>" (as usbFloppies' drives are named too).
    bool unplugUsb(int id);
    // Waits for the guest's signal file; false when the guest ended first or time ran out.
    bool waitForSignal(const QString &name, int milliseconds);
    void reply(const QString &name);
    // A power cut: QEMU is killed at once; the guest's page cache is lost.
    void powerCut();
    // Waits for the guest to power off. False, with why(), when it did not in time.
    bool finish();
    // The guest's verdict: guest.sh's exit status, 0 when all passed.
    int status() const;
    // What the guest printed: its log and the serial console's end.
    QString report() const;
    QString why() const { return m_why; }

private:
    std::filesystem::path m_folder;
    Kernel m_kernel;
    std::filesystem::path m_initramfs;
    std::unique_ptr<QProcess> m_qemu;
    QString m_why;
};

} // namespace realkernel
