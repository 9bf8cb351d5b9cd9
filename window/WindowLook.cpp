// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/WindowLook.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOption>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <cmath>
#include <utility>

namespace look {

int pixels(int twips)
{
    return static_cast<int>(std::lround(twips / 15.0));
}

void place(QWidget *widget, int left, int top, int width, int height)
{
    widget->setGeometry(pixels(left), pixels(top), pixels(width), pixels(height));
}

namespace {

QFont sansSerif(double points, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

} // namespace

QFont windowFont()
{
    return sansSerif(8, false);
}

QFont controlFont(bool bold)
{
    return sansSerif(12, bold);
}

void fitCaption(QWidget *widget, const QString &caption, int reserved)
{
    QFont font = widget->font();
    const int room = widget->width() - reserved;
    while (font.pointSizeF() > 6 && QFontMetrics(font).horizontalAdvance(caption) > room)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    widget->setFont(font);
}

void fitTextField(QLineEdit *field)
{
    field->setTextMargins(0, 0, 0, 0);
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

namespace {

double luminance(const QColor &colour)
{
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

double contrast(const QColor &one, const QColor &other)
{
    const double a = luminance(one);
    const double b = luminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The status line as a status bar, named by what it shows. The label itself
// tells of each change of its text (a name change). Its one child is its
// announcement.
class StatusLineAccessible : public QAccessibleWidget
{
public:
    explicit StatusLineAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::StatusBar) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const QLabel *>(widget())->text();
        return QAccessibleWidget::text(kind);
    }

    int childCount() const override { return announcement() ? 1 : 0; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 && announcement() ? QAccessible::queryAccessibleInterface(announcement()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && announcement() && child->object() == announcement() ? 0 : -1;
    }

private:
    Announcement *announcement() const
    {
        return widget()->findChild<Announcement *>(QString(), Qt::FindDirectChildrenOnly);
    }
};

// The announcement as a notification that is not drawn, named by what it
// said last, where the status line is.
class AnnouncementAccessible : public QAccessibleObject
{
public:
    explicit AnnouncementAccessible(Announcement *announcement) : QAccessibleObject(announcement) {}

    QAccessible::Role role() const override { return QAccessible::Notification; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? static_cast<const Announcement *>(object())->text() : QString();
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = true;
        return state;
    }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(line()); }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QRect rect() const override { return QRect(line()->mapToGlobal(QPoint(0, 0)), line()->size()); }
    QWindow *window() const override { return line()->window()->windowHandle(); }

private:
    QWidget *line() const { return static_cast<QWidget *>(object()->parent()); }
};

QAccessibleInterface *accessibleRole(const QString &className, QObject *object)
{
    if (className == QLatin1String("Form_Main"))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    if (className == QLatin1String("look::StatusLine"))
        return new StatusLineAccessible(static_cast<QLabel *>(object));
    if (className == QLatin1String("look::Announcement"))
        return new AnnouncementAccessible(static_cast<Announcement *>(object));
    return nullptr;
}

// How long the texts given one after another are gathered into one
// announcement.
constexpr int kGatherMilliseconds = 100;

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

QString iconFile(int size)
{
    return QStringLiteral(":/icons/%1x%1/apps/org.ostrivel.Ostrivel.png").arg(size);
}

} // namespace

QColor readableText(const QColor &background, const QColor &themeText)
{
    const QColor black(0, 0, 0);
    return contrast(background, black) > contrast(background, themeText) ? black : themeText;
}

void installAccessibleRoles()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleRole);
        return true;
    }();
    Q_UNUSED(installed);
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : kIconSizes)
        icon.addFile(iconFile(size), QSize(size, size));
    return icon;
}

WrappingCheckBox::WrappingCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent) {}

QRect WrappingCheckBox::textRect() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this);
    const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
    return rect().adjusted(indicator + spacing, 0, 0, 0);
}

void WrappingCheckBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The indicator at the left, centred in the height, as any check box.
    QStyleOptionButton indicator = option;
    indicator.rect = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    indicator.rect.moveTop((height() - indicator.rect.height()) / 2);
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicator);
    // The caption, wrapped at word boundaries.
    const QRect text = textRect();
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, this->text());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = painter.boundingRect(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, this->text())
                         .adjusted(-1, 0, 1, 0)
                         .intersected(rect());
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

Announcement::Announcement(QWidget *parent) : QObject(parent)
{
    m_gather.setSingleShot(true);
    m_gather.setInterval(kGatherMilliseconds);
    connect(&m_gather, &QTimer::timeout, this, &Announcement::speak);
}

// Assistive technology listens, and the user is in this window.
bool Announcement::heard() const
{
    return QAccessible::isActive() && static_cast<const QWidget *>(parent())->isActiveWindow();
}

void Announcement::say(const QString &text)
{
    if (!heard())
        return;
    m_pending.append(text);
    if (!m_gather.isActive())
        m_gather.start();
}

void Announcement::speak()
{
    const QStringList pending = std::exchange(m_pending, {});
    if (pending.isEmpty() || !heard())
        return;
    m_text = pending.join(QLatin1Char(' '));
    // The new name first: a screen reader that keeps the names it has read
    // forgets this one and reads the new one when the notification shows.
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

StatusLine::StatusLine(const QString &text, QWidget *parent)
    : QLabel(text, parent)
    , m_announcement(new Announcement(this))
{
    setWordWrap(true);
}

void StatusLine::setStatus(const QString &text)
{
    const bool changed = text != this->text();
    setText(text);
    if (changed)
        announce(text);
}

StatusLine::Look StatusLine::currentLook(const QPalette &palette) const
{
    return {text(),
            palette.brush(backgroundRole()),
            palette.color(foregroundRole()),
            font(),
            size(),
            devicePixelRatio(),
            isEnabled(),
            style()};
}

// What the label draws is its plain text on its own background: no frame,
// margin, indent, rich text, selection or shortcut, and a background that
// hides whatever lies beneath.
bool StatusLine::drawsPlainly(const QPalette &palette) const
{
    const bool plain = textFormat() == Qt::PlainText || (textFormat() == Qt::AutoText && !Qt::mightBeRichText(text()));
    return plain && frameWidth() == 0 && margin() == 0 && indent() <= 0 && !buddy() && pixmap().isNull()
        && !(textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard))
        && autoFillBackground() && palette.brush(backgroundRole()).isOpaque();
}

// The label's own drawing of a plain text: its contents rect, its
// alignment, word wrap, and the direction of the text.
void StatusLine::drawText(QPainter &painter) const
{
    const Qt::LayoutDirection direction = text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    int flags = QStyle::visualAlignment(direction, alignment());
    if (wordWrap())
        flags |= Qt::TextWordWrap;
    flags |= direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft;
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, contentsRect(), flags, option.palette, isEnabled(), text(), foregroundRole());
}

void StatusLine::paintEvent(QPaintEvent *event)
{
    // The palette is asked for once: each asking looks up whether the
    // window is the active one, to give the colours of that group.
    const QPalette &palette = this->palette();
    if (!drawsPlainly(palette)) {
        QLabel::paintEvent(event);
        return;
    }
    const Look look = currentLook(palette);
    if (!(m_drawn[0].look == look)) {
        std::swap(m_drawn[0], m_drawn[1]);
        if (!(m_drawn[0].look == look)) {
            QPixmap pixmap(look.size * look.ratio);
            pixmap.setDevicePixelRatio(look.ratio);
            // Text measured for another resolution than the screen's would
            // not be what the label shows there.
            if (pixmap.logicalDpiX() != logicalDpiX() || pixmap.logicalDpiY() != logicalDpiY()) {
                QLabel::paintEvent(event);
                return;
            }
            QPainter painter(&pixmap);
            painter.setFont(font());
            painter.setLayoutDirection(layoutDirection());
            painter.fillRect(rect(), look.background);
            drawText(painter);
            painter.end();
            m_drawn[0] = {look, pixmap};
        }
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_drawn[0].pixmap);
}

bool WrappingCheckBox::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

} // namespace look
