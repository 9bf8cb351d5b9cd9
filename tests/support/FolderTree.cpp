// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FolderTree.h"

#include <QFile>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace foldertree {

namespace {

// Turns short text lines into a folder tree on disk and reads a tree back into the same notation,
// so that trees can be compared as string lists. build() and listing() are the two directions;
// filesOf() and filesByPath() work only on lines already listed and touch no disk. Item paths must
// be relative: joining an absolute one to root with "/" would drop root and land outside the tree.
fs::path hostOf(const QString &root, const QString &relative)
{
    return fs::path(QFile::encodeName(root).toStdString()) / QFile::encodeName(relative).toStdString();
}

} // namespace

void build(const QString &root, const QStringList &items, const QString &outside)
{
    for (const QString &item : items) {
        // The order of these checks sets what a file's text may hold: it must not end in "/" or
        // "|" nor contain "->", as "a=b/" makes a folder named "a=b".
        if (item.endsWith(QLatin1Char('/'))) {
            fs::create_directories(hostOf(root, item.chopped(1)));
        } else if (item.contains(QLatin1String("->"))) {
            const QString name = item.section(QLatin1String("->"), 0, 0);
            // Everything after the first arrow: "L->a->b" gives the target "a->b".
            QString target = item.section(QLatin1String("->"), 1);
            target.replace(QLatin1String("$OUT"), outside);
            const fs::path at = hostOf(root, name);
            fs::create_directories(at.parent_path());
            fs::create_symlink(QFile::encodeName(target).toStdString(), at);
        } else if (item.endsWith(QLatin1Char('|'))) {
            const fs::path at = hostOf(root, item.chopped(1));
            fs::create_directories(at.parent_path());
            if (::mkfifo(at.c_str(), 0644) != 0)
                throw std::runtime_error("mkfifo failed");
        } else {
            // The first "=" ends the name, so "a=b=c" is file a holding "b=c".
            const qsizetype equals = item.indexOf(QLatin1Char('='));
            if (equals < 0)
                throw std::runtime_error("an item is a folder, a file, a link or a pipe");
            const fs::path at = hostOf(root, item.left(equals));
            fs::create_directories(at.parent_path());
            const QByteArray bytes = item.mid(equals + 1).toUtf8();
            std::ofstream out(at, std::ios::binary | std::ios::trunc);
            out.write(bytes.constData(), bytes.size());
            if (!out)
                throw std::runtime_error("writing a file failed");
        }
    }
}

QStringList listing(const QString &root, const QString &outside)
{
    QStringList result;
    const fs::path base(QFile::encodeName(root).toStdString());
    // symlink_status does not follow links, so a root that is itself a link gives an empty list,
    // as a missing one does.
    if (!fs::is_directory(fs::symlink_status(base)))
        return result;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path &at = it->path();
        const QString name = QFile::decodeName(QByteArray::fromStdString(at.lexically_relative(base).string()));
        const fs::file_status status = fs::symlink_status(at);
        if (fs::is_symlink(status)) {
            QString target = QFile::decodeName(QByteArray::fromStdString(fs::read_symlink(at).string()));
            // Replacing an empty string would put "$OUT" between all the characters.
            if (!outside.isEmpty())
                target.replace(outside, QLatin1String("$OUT"));
            result.append(name + QLatin1String("->") + target);
        } else if (fs::is_directory(status)) {
            // Pipes must be told apart before the open below, which would wait for a writer.
            result.append(name + QLatin1Char('/'));
        } else if (fs::is_fifo(status)) {
            result.append(name + QLatin1Char('|'));
        } else if (!fs::is_regular_file(status)) {
            result.append(name + QLatin1Char('?')); // a socket or a device
        } else {
            QFile file(QFile::decodeName(QByteArray::fromStdString(at.string())));
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("reading a file failed");
            result.append(name + QLatin1Char('=') + QString::fromUtf8(file.readAll()));
        }
    }
    // Directory iteration has no set order; sorting makes two listings comparable.
    result.sort();
    return result;
}

QStringList filesOf(const QStringList &listing)
{
    QStringList files;
    for (const QString &item : listing) {
        if (item.contains(QLatin1Char('=')))
            files.append(item);
    }
    return files;
}

QMap<QString, QString> filesByPath(const QStringList &listing)
{
    QMap<QString, QString> files;
    for (const QString &item : filesOf(listing))
        files.insert(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1));
    return files;
}

} // namespace foldertree
