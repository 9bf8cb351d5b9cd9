// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

// The one failure every service raises: a number and a description, shown
// to the user in the window's error report. Numbers from the operating
// system are its errno values; the description is the system's own text for
// them, the program's own Russian words whatever the locale.
class Failure : public std::exception
{
public:
    // Which end of a copy failed: reading what is copied, or writing (or
    // reading back) the copy. Unknown where nobody said.
    enum class Side {
        Unknown,
        Source,
        Destination,
    };

    Failure(int number, QString description);

    static Failure fromErrno(int error);
    static Failure fromErrorCode(const std::error_code &error);
    // The failure being handled in a catch block, whatever was thrown:
    // procedures arm one handler that turns anything into a report.
    static Failure current();

    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.c_str(); }

    Side side() const noexcept { return m_side; }
    // A diskette that must not be taken at all (a format the drive reads
    // wrong, a damaged file system): polling stops with the report, since
    // every later poll would find the same.
    bool refusesDiskette() const noexcept { return m_refuses; }
    Failure refusingDiskette() const;
    // The same failure, told to be of that side unless it already was of one.
    Failure onSide(Side side) const;

private:
    int m_number;
    Side m_side = Side::Unknown;
    bool m_refuses = false;
    QString m_description;
    std::string m_what;
};

// The message the user is shown for an errno value: the program's own
// Russian words (texts::systemError), whatever the locale.
QString systemErrorText(int error);
// The C library's message for an errno value in the locale's language: only
// to recognise what another program wrote with it, never to be shown.
QString libraryErrorText(int error);

// Runs the action; a failure it raises is of the given side unless it
// already says whose it is (a copy's reads are the source's, its writes the
// destination's).
template <typename Action>
auto onSideOf(Failure::Side side, Action &&action)
{
    try {
        return action();
    } catch (const Failure &failure) {
        throw failure.onSide(side);
    }
}

// The parts of a copy that read the source, and those that write the copy
// or read it back.
template <typename Action>
auto onSource(Action &&action)
{
    return onSideOf(Failure::Side::Source, std::forward<Action>(action));
}

template <typename Action>
auto onDestination(Action &&action)
{
    return onSideOf(Failure::Side::Destination, std::forward<Action>(action));
}

} // namespace platform
