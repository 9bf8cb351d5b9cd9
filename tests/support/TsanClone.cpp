// SPDX-License-Identifier: GPL-3.0-or-later
//
// In the ThreadSanitizer build only, compiled into every test program
// (tests/CMakeLists.txt).
//
// QProcess starts a program as vfork does: clone(2) with CLONE_VM and
// CLONE_VFORK, the child running in the parent's memory until its execve.
// The sanitizer's clone interceptor (GCC 12's, and Clang 14's) takes every
// clone for a fork: in the child it marks the process as forked while
// other threads ran and stops watching the calling thread, and since the
// memory is shared, that lands in the parent. From then on the test's own
// thread goes unseen (its locks order nothing, so races are reported that
// are none) and the next thread it starts ends the process. A clone that
// shares the parent's memory goes straight to the C library's, as it did
// before the sanitizer had an interceptor for it; any other clone goes
// through the interceptor.

#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

namespace {

using Clone = int (*)(int (*)(void *), void *, int, void *, pid_t *, void *, pid_t *);

Clone cLibraryClone()
{
    static const Clone clone = [] {
        void *library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return library ? reinterpret_cast<Clone>(::dlsym(library, "clone")) : nullptr;
    }();
    return clone;
}

Clone interceptedClone()
{
    static const Clone clone = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    return clone;
}

} // namespace

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    // The arguments after arg that clone(2) reads for the flags given.
    va_list more;
    va_start(more, arg);
    pid_t *parentTid = va_arg(more, pid_t *);
    void *tls = va_arg(more, void *);
    pid_t *childTid = va_arg(more, pid_t *);
    va_end(more);
    const Clone clone = (flags & CLONE_VM) ? cLibraryClone() : interceptedClone();
    return clone(fn, stack, flags, arg, parentTid, tls, childTid);
}
