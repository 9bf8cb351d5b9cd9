// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

class QLineEdit;
class QPainter;
class QWidget;

// How the window looks: positions given in twips (15 to a pixel at 96 dots
// per inch), the fonts, and the icon.
namespace look {

int pixels(int twips);
void place(QWidget *widget, int left, int top, int width, int height);

// The window's default face: "MS Sans Serif" 8 pt where it exists, else a
// sans-serif face with Cyrillic letters.
QFont windowFont();
// "MS Sans Serif" 12 pt (bold for the button and the status line), with the
// same fallback.
QFont controlFont(bool bold);

// Lowers the widget's font size, half a point at a time, until its caption
// fits its width on one line: the fallback faces are wider than the face the
// window was drawn for.
void fitCaption(QWidget *widget, const QString &caption, int reserved = 0);

// A one-line field as small as the interval field: no inner margins, the
// text centred in the height.
void fitTextField(QLineEdit *field);

// Of black and the theme's text colour, the one that reads better on the
// background (the larger contrast of relative luminance).
QColor readableText(const QColor &background, const QColor &themeText);

// Tells assistive technology what the window and its status line are: the
// window a frame named by its title, the status line (a StatusLine) a
// status bar named by its text, with its Announcement a notification inside
// it. Installed once for the application.
void installAccessibleRoles();

// Black lettering on white, "Мня-" over "мням": the installed icon's
// drawings, from 16 x 16 to 256 x 256.
QIcon applicationIcon();

// A check box whose caption wraps onto a second line when it is wider than
// the box, as the erase box's caption must.
class WrappingCheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit WrappingCheckBox(const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QRect textRect() const;
};

// What a screen reader says of the window unasked: the new texts of the
// status line and of the start/stop button. A screen reader passes over a
// change of an object that does not have the focus, and Qt's name changes
// reach it without the new name; a notification that shows, though, it
// speaks wherever the focus is. The announcement is such a notification,
// unseen, inside the status line. The texts given within a tenth of a second
// are said together, in their order, as one notification: each would cut
// the one before it short. Only what is given while the window is the
// active one is said.
class Announcement : public QObject
{
    Q_OBJECT
public:
    explicit Announcement(QWidget *parent);

    // Says the text soon, after those given before it.
    void say(const QString &text);
    // What it said last.
    QString text() const { return m_text; }

private:
    void speak();
    bool heard() const;

    QStringList m_pending;
    QString m_text;
    QTimer m_gather;
};

// The status line: a word-wrapped label that assistive technology knows as
// a status bar (see installAccessibleRoles). It flashes at every poll, so
// it is painted twice a poll with the same few looks: each look is drawn
// once, as the label draws it, and then shown from that drawing.
class StatusLine : public QLabel
{
    Q_OBJECT
public:
    explicit StatusLine(const QString &text, QWidget *parent = nullptr);

    // Shows the text; a screen reader says it when it is a new one.
    void setStatus(const QString &text);
    // Has a screen reader say a text of the window, as a new status is said.
    void announce(const QString &text) { m_announcement->say(text); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // All that the drawing depends on.
    struct Look
    {
        QString text;
        QBrush background;
        QColor foreground;
        QFont font;
        QSize size;
        qreal ratio = 1;
        bool enabled = true;
        const QStyle *style = nullptr;
        bool operator==(const Look &) const = default;
    };
    struct Drawn
    {
        Look look;
        QPixmap pixmap;
    };

    Look currentLook(const QPalette &palette) const;
    bool drawsPlainly(const QPalette &palette) const;
    void drawText(QPainter &painter) const;

    // The flash and the colour it returns to.
    Drawn m_drawn[2];
    Announcement *m_announcement;
};

} // namespace look
