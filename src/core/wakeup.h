#pragma once

// Threads that wait for one event after another (a socket, a queue) and
// must act on each at once.

namespace core {

// Asks the scheduler for short time slices for the calling thread, so that
// when it wakes it may take a busy CPU from a thread that has run longer
// (the fair scheduler otherwise lets the woken thread wait up to a whole
// slice, a few milliseconds). The thread's priority stays as it is. Does
// nothing where the kernel has no such setting; false then.
bool prefer_prompt_wakeups();

}  // namespace core
