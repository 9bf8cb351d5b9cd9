#include "window/Form_Main.h"

#include "platform/Failure.h"
#include "platform/Timer.h"

// TODO(poll cycle): the interval correction and the poll timer's tick.
void Form_Main::Timer_Run_Timer()
{
}
