// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The diskettes found empty in their drives, so that a poll of one that
// stayed as it was needs no sector of it.

#include "platform/linux/MediumMark.h"

#include <QString>

#include <map>
#include <optional>
#include <string>

namespace platform {

// A diskette is known empty once the map looked at it (its mark taken at
// the look), the pass found its root holding nothing, and the map let go of
// it, mounted by nobody, with its mark still that of the same medium. It
// stays known empty for as long as its drive is the same device and its
// mark is the one it had when it was let go: another diskette, one taken
// out and put back, or one written to since has another. Any look at the
// drive begins afresh.
class EmptyDiskettes
{
public:
    // A look at the diskette in the drive (device: what tells the drive's
    // device from another one); mark is the diskette's then, none where it
    // could not be had.
    void looked(const QString &letter, const std::string &device, const std::optional<MediumMark> &mark);
    // The root of the diskette last looked at holds nothing at all.
    void foundEmpty(const QString &letter);
    // The map let go of the diskette, and nothing of it is mounted; now is
    // its mark.
    void letGo(const QString &letter, const std::optional<MediumMark> &now);
    // Whether the drive's diskette is known empty, its mark now given.
    // What was known goes when it is not.
    bool empty(const QString &letter, const std::string &device, const std::optional<MediumMark> &now);

private:
    struct Diskette
    {
        std::string device;
        std::optional<MediumMark> looked;
        bool foundEmpty = false;
        std::optional<MediumMark> known; // its mark when it was let go, once it is known empty
    };
    std::map<QString, Diskette> m_drives;
};

} // namespace platform
