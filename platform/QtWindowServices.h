// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/WindowServices.h"

#include <functional>

namespace platform {

// The window services over Qt Widgets, for the real program.
class QtWindowServices : public WindowServices
{
public:
    // tone plays a tone through the sound card and tells whether it could;
    // when it cannot, the desktop's bell sounds instead.
    using Tone = std::function<bool(int frequency, int milliseconds)>;
    // keepAwake asks the desktop to hold off idling and sleep, or lets it go.
    using KeepAwake = std::function<void(bool awake)>;
    explicit QtWindowServices(Tone tone = {}, KeepAwake keepAwake = {});

    QString applicationTitle() const override;
    QString programFolder() const override;
    QString documentsFolder() const override;
    void messageBox(QWidget *parent, const QString &text, MessageStyle style, const QString &title) override;
    void refresh(QWidget *window) override;
    void yield() override;
    void runOnWorker(const std::function<void()> &work) override;
    std::chrono::nanoseconds sliceTime() const override;
    void Beep(int frequency, int milliseconds) override;
    void keepAwake(bool awake) override;

private:
    Tone m_tone;
    KeepAwake m_keepAwake;
};

// Sets up the toolkit for the program's window; called before the
// application object is made.
void prepareToolkit();

} // namespace platform
