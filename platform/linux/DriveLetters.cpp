// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DriveLetters.h"

#include <algorithm>

namespace platform {

void DriveLetters::update(const std::vector<FloppyDrive> &found)
{
    std::vector<bool> placed(found.size(), false);
    for (std::optional<FloppyDrive> &slot : m_slots) {
        if (!slot)
            continue;
        const auto same = std::find_if(found.begin(), found.end(),
                                       [&](const FloppyDrive &drive) { return drive.identity == slot->identity; });
        if (same == found.end()) {
            slot.reset();
            continue;
        }
        slot = *same; // the same drive, perhaps under a new device name
        placed[static_cast<size_t>(same - found.begin())] = true;
    }
    // Each drive without a letter, in the finder's order, takes the first
    // free letter that suits it.
    const auto placeWhere = [&](auto suits) {
        for (size_t i = 0; i < found.size(); ++i) {
            for (int letter = 0; letter < kLetters && !placed[i]; ++letter) {
                if (!m_slots[letter] && suits(letter, found[i])) {
                    m_slots[letter] = found[i];
                    placed[i] = true;
                }
            }
        }
    };
    // A drive that comes back takes its former letter when that is free.
    placeWhere([&](int letter, const FloppyDrive &drive) { return m_lastIdentity[letter] == drive.identity; });
    placeWhere([](int, const FloppyDrive &) { return true; });
    for (int letter = 0; letter < kLetters; ++letter) {
        if (m_slots[letter])
            m_lastIdentity[letter] = m_slots[letter]->identity;
    }
}

const FloppyDrive *DriveLetters::drive(const QString &letter) const
{
    if (letter.size() != 2 || letter[1] != QLatin1Char(':'))
        return nullptr;
    const int index = letter[0].toUpper().unicode() - 'A';
    if (index < 0 || index >= kLetters || !m_slots[index])
        return nullptr;
    return &*m_slots[index];
}

} // namespace platform
