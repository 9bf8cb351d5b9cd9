#include "window/Form_Main.h"

// TODO(diskette pass): the pass over one drive.
void Form_Main::vGet_Data(const QString &)
{
}
