#include "window/Form_Main.h"

#include "platform/Failure.h"

#include <QLineEdit>

// TODO(interval field): the correction of the interval field.
void Form_Main::Text_Interval_Change()
{
}

void Form_Main::vNumeric(QLineEdit &, const QString &, const QString &)
{
}
