#include "core/wakeup.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace core {

namespace {

// The shortest slice the kernel accepts for a normal thread.
constexpr std::uint64_t short_slice_ns = 100'000;

// The kernel's sched_attr (linux/sched/types.h clashes with glibc's sched.h).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

}  // namespace

bool prefer_prompt_wakeups() {
#ifdef SYS_sched_setattr
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's
  if (nice == -1 && errno != 0) return false;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = static_cast<std::int32_t>(nice);
  // Kernels without per-thread slices ignore the runtime of a normal thread.
  attr.sched_runtime = short_slice_ns;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
#else
  return false;
#endif
}

}  // namespace core
