#include "window/WindowLook.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <cmath>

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

QPixmap iconPixmap(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::black);
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    // The widest line, "мням", fills the width.
    font.setPixelSize(size);
    const QString top = QStringLiteral("Мня-");
    const QString bottom = QStringLiteral("мням");
    for (int pixel = size; pixel > 4; --pixel) {
        font.setPixelSize(pixel);
        const QFontMetrics metrics(font);
        if (metrics.horizontalAdvance(top) <= size && metrics.horizontalAdvance(bottom) <= size
            && metrics.height() * 2 <= size + size / 8)
            break;
    }
    painter.setFont(font);
    const QRect upper(0, 0, size, size / 2);
    const QRect lower(0, size / 2, size, size - size / 2);
    painter.drawText(upper, Qt::AlignCenter, top);
    painter.drawText(lower, Qt::AlignCenter, bottom);
    return pixmap;
}

QIcon applicationIcon()
{
    QIcon icon;
    icon.addPixmap(iconPixmap(32));
    icon.addPixmap(iconPixmap(48));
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

bool WrappingCheckBox::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

} // namespace look
