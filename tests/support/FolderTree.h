// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Folder trees written as short lines, one item a line, paths relative to
// the tree's root and joined with "/":
//   "DOCS/"            a folder
//   "DOCS/a.txt=text"  a file with its bytes ("a.txt=" is an empty file)
//   "LINK->/target"    a symbolic link and its target, never followed
//   "pipe|"            a named pipe
//   "sock?"            (listed only) a socket or a device
// Any "$OUT" in a link's target stands for the outside folder given.
namespace foldertree {

// Creates the items under root (the folders on the way are made too).
void build(const QString &root, const QStringList &items, const QString &outside = QString());
// Everything under root in the same form, sorted; links are not followed.
// Empty when root is not a folder.
QStringList listing(const QString &root, const QString &outside = QString());
// The files (with their bytes) of a listing.
QStringList filesOf(const QStringList &listing);
// The file lines of a listing ("path=bytes") as bytes by path.
QMap<QString, QString> filesByPath(const QStringList &listing);

} // namespace foldertree
