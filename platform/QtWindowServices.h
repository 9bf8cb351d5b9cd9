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
    explicit QtWindowServices(Tone tone = {});

    QString applicationTitle() const override;
    QString programFolder() const override;
    void messageBox(QWidget *parent, const QString &text, MessageStyle style, const QString &title) override;
    void refresh(QWidget *window) override;
    void yield() override;
    void Beep(int frequency, int milliseconds) override;

private:
    Tone m_tone;
};

} // namespace platform
