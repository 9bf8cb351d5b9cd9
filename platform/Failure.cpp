// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"

#include "platform/Texts.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <new>

namespace platform {

// Builds failures from errno values, error codes or the exception in flight, and hands out changed
// copies, so an existing failure stays as it was raised. current() sends system errors through
// fromErrorCode() and on to fromErrno(), which supplies the user's text. The what() text is made
// from the stored description, so m_description must stay declared before m_what.
Failure::Failure(int number, QString description)
    : m_number(number)
    , m_description(std::move(description))
    , m_what(QString::number(number).append(QStringLiteral(": ")).append(m_description).toStdString())
{
}

Failure Failure::onSide(Side side) const
{
    Failure told = *this;
    // The innermost side wins: a Source failure passing through onDestination() stays Source.
    if (told.m_side == Side::Unknown)
        told.m_side = side;
    return told;
}

Failure Failure::refusingDiskette() const
{
    Failure told = *this;
    told.m_refuses = true;
    return told;
}

Failure Failure::fromErrno(int error)
{
    return Failure(error, systemErrorText(error));
}

Failure Failure::fromErrorCode(const std::error_code &error)
{
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return fromErrno(error.value());
    // Another category's numbers are not errno values, and its texts are English.
    return Failure(error.value(), texts::systemError(error.value()));
}

Failure Failure::current()
{
    // Rethrows the exception in flight to sort it by type; with none in flight this ends the
    // program through std::terminate. Derived types must be caught before std::exception.
    try {
        throw;
    } catch (const Failure &failure) {
        return failure;
    } catch (const std::system_error &error) {
        return fromErrorCode(error.code());
    } catch (const std::bad_alloc &) {
        return fromErrno(ENOMEM);
    } catch (const std::exception &error) {
        // The exception's own text goes only to the log; the report carries -1 and a general
        // message.
        qWarning("%s", error.what());
        return Failure(-1, texts::kInternalError);
    } catch (...) {
        return Failure(-1, texts::kUnknownError);
    }
}

QString systemErrorText(int error)
{
    return texts::systemError(error);
}

QString libraryErrorText(int error)
{
    char buffer[256] = {};
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

} // namespace platform
