// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one rule for which drive is "A:" and which "B:".

#include "platform/linux/DriveScan.h"

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The letters "A:" and "B:" given to the drives found, from poll to poll.
//
// At the first poll the drives take the letters in the finder's order. After
// that a drive keeps its letter for as long as it stays plugged in, whatever
// is plugged in or out around it: when the drive of "A:" is taken away, the
// drive of "B:" stays "B:" (so the user's ticks never switch to another drive
// unseen), and "A:" is free until a drive without a letter appears. Drives
// without a letter take the free letters: first a drive that comes back gets
// the letter it had before if that is free, then the others take what is
// left in the finder's order. A USB drive plugged out and in again between
// two polls, into the same port, keeps its letter under its new device name.
class DriveLetters
{
public:
    static constexpr int kLetters = 2;

    void update(const std::vector<FloppyDrive> &found);
    // The drive that has the letter ("A:" or "B:", any case), or nullptr.
    const FloppyDrive *drive(const QString &letter) const;

private:
    std::array<std::optional<FloppyDrive>, kLetters> m_slots;
    std::array<std::string, kLetters> m_lastIdentity; // who held each letter last
};

} // namespace platform
