// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

namespace platform {

// Runs work on the worker thread, the one thread kept for such works, and
// returns when it is done, raising whatever it raised. Meanwhile this
// thread delivers every event but the user's input; a work over within a
// moment returns before any event is delivered. Without an event loop on
// this thread, or where no thread can be had, the work runs here.
//
// One work at a time: a work handed over while another is in flight, from
// any thread, from inside the work or from an event delivered during the
// wait, is a fault of the program, which it ends with a message (qFatal),
// in every build.
void runOnWorker(const std::function<void()> &work);

// Makes call on this thread now, unless this thread is waiting in
// runOnWorker for a work (call comes from an event delivered during the
// wait): then once the work has returned, before runOnWorker returns, as
// if the event had come just after the work. What the caller does then is
// never under way while a work is in flight. call must not raise.
void outsideWork(std::function<void()> call);

} // namespace platform
