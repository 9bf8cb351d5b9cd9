// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/NumberText.h"
#include "platform/Texts.h"
#include "window/Form_Main.h"

#include <QLineEdit>

void Form_Main::Text_Interval_Change()
{
    int step = 1;
    try {
        step = 2;
        vNumeric(*Text_Interval, QStringLiteral("1"), QStringLiteral("99"));
    } catch (...) {
        showErrorReport(QStringLiteral("Text_Interval_Change"), platform::Failure::current(), step);
    }
}

// Corrects the field's text into the range Predel_begin..Predel_end and tells
// the user when it changed anything. Setting a changed text raises the
// field's change notification, which runs the next correction inside this
// one: a text that is not a number is first cut down to its leading number
// and then clamped numerically by the nested call.
void Form_Main::vNumeric(QLineEdit &Element, const QString &Predel_begin, const QString &Predel_end)
{
    int step = 1;
    try {
        step = 3;
        QString s = Element.text();
        step = 4;
        if (platform::isNumber(Element.text())) {
            step = 11;
            if (platform::toNumber(Predel_begin) > platform::toNumber(s))
                s = Predel_begin;
            step = 12;
            if (platform::toNumber(s) > platform::toNumber(Predel_end))
                s = Predel_end;
        } else {
            step = 5;
            // A lone sign is where the user starts typing a number: it stays.
            if (Element.text() != QLatin1String("-") && Element.text() != QLatin1String("+")) {
                step = 6;
                s = platform::numberText(platform::leadingNumber(s));
                s.remove(QLatin1Char('-'));
                // The format's own minus sign, where it is another character.
                const QString minus = platform::numberFormat().negativeSign();
                if (!minus.isEmpty())
                    s.remove(minus);
                // Texts are compared by character code here, not as numbers:
                // "150" sorts before "99" and is clamped by the next call.
                step = 7;
                if (s < Predel_begin)
                    s = Predel_begin;
                step = 8;
                if (s > Predel_end)
                    s = Predel_end;
            }
        }
        step = 14;
        if (s != Element.text()) {
            m_services.messageBox(this, texts::corrected(Element.text(), s), platform::MessageStyle::Information,
                                  texts::kNoticeTitle);
        }
        step = 15;
        // A text that stays as it is is not set again: the field would raise
        // no change notification, but a set would still take the user's
        // selection and undo history and move the caret to the end while
        // they are typing, and redo the field's layout at every poll.
        if (s != Element.text())
            Element.setText(s);
    } catch (...) {
        showErrorReport(QStringLiteral("vNumeric"), platform::Failure::current(), step);
    }
}
