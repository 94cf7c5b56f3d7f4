#include "support/process/group_start.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "support/process/process.h"

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif

namespace vellicor::support::process::detail {

namespace {

#define VELLICOR_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// System calls for the child, which shares this process's memory and so
// the calling thread's errno: none of them writes it. The result is the
// kernel's, -errno on failure.
#if defined(__x86_64__)
VELLICOR_CHILD_CODE __attribute__((always_inline)) inline long sys(long n, long a = 0, long b = 0, long c = 0,
                                                                   long d = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
VELLICOR_CHILD_CODE __attribute__((always_inline)) inline long sys(long n, long a = 0, long b = 0, long c = 0,
                                                                   long d = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
// Elsewhere the library's wrapper: the parent's wait reads no errno while
// the child may write it.
VELLICOR_CHILD_CODE inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r = ::syscall(n, a, b, c, d);
  return r < 0 ? -errno : r;
}
#endif

template <typename T>
long arg(T v) {
  return (long)(v);  // NOLINT: pointers and descriptors alike go to the kernel as words
}

}  // namespace

}  // namespace vellicor::support::process::detail

// clone3 with a function to run on the new stack, as the library's clone
// is for clone: gives the child's pid, or -errno, in the parent; the child
// runs fn(arg) and ends with its value.
extern "C" long vellicor_clone3(void* args, unsigned long size, int (*fn)(void*), void* arg);
#if defined(__x86_64__)
__asm__(R"(
  .text
  .p2align 4
  .globl vellicor_clone3
  .hidden vellicor_clone3
  .type vellicor_clone3, @function
vellicor_clone3:
  mov %rdx, %r9
  mov %rcx, %r8
  mov $435, %eax
  syscall
  test %rax, %rax
  jz 1f
  ret
1:
  xor %ebp, %ebp
  mov %r8, %rdi
  call *%r9
  mov %eax, %edi
  mov $231, %eax
  syscall
  hlt
  .size vellicor_clone3, .-vellicor_clone3
)");
#define VELLICOR_HAVE_CLONE3 1
#elif defined(__aarch64__)
__asm__(R"(
  .text
  .p2align 2
  .globl vellicor_clone3
  .hidden vellicor_clone3
  .type vellicor_clone3, %function
vellicor_clone3:
  mov x10, x2
  mov x11, x3
  mov x8, #435
  svc #0
  cbz x0, 1f
  ret
1:
  mov x29, xzr
  mov x30, xzr
  mov x0, x11
  blr x10
  mov x8, #94
  svc #0
  brk #0
  .size vellicor_clone3, .-vellicor_clone3
)");
#define VELLICOR_HAVE_CLONE3 1
#endif

namespace vellicor::support::process::detail {

namespace {

// The kernel's struct clone_args, to the field that names the group.
struct cloneArgs {
  std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};

// Set once a start in the group was refused as unknown: the kernel is older
// than clone3's group field.
std::atomic<bool> byMigration{false};

// What the child reports as soon as it runs: no errno is negative.
constexpr int kAlive = -1;

struct childArgs {
  const GroupStart* start;
  int entry;   // the group's cgroup.procs when the child enters it itself, else -1
  int report;  // where the child writes the errno of what failed; closed by its program's start
};

[[noreturn]] VELLICOR_CHILD_CODE void childFails(const childArgs* c, long err) {
  int e = err < 0 ? static_cast<int>(-err) : EIO;
  (void)sys(SYS_write, c->report, arg(&e), sizeof e);
  (void)sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Puts `from` on descriptor `to`, open across the program's start.
VELLICOR_CHILD_CODE long moveFd(int from, int to) {
  if (from != to) return sys(SYS_dup3, from, to, 0);
  return sys(SYS_fcntl, to, F_SETFD, 0);
}

// The child: in its group (entered first, when it was not born there, so
// that nothing it runs ever runs outside it), a process group of its own,
// every signal at its default action and none blocked, descriptors 0 to 2
// and no other, its directory, and the program.
VELLICOR_CHILD_CODE int groupChild(void* p) {
  const auto* c = static_cast<const childArgs*>(p);
  const GroupStart* s = c->start;
  // First of all: a child that the kernel kills as it is born in its group
  // never gets here, and its report ends without this.
  const int alive = kAlive;
  (void)sys(SYS_write, c->report, arg(&alive), sizeof alive);
  struct {
    unsigned long handler, flags, restorer, mask;
  } dfl{0, 0, 0, 0};  // SIG_DFL in the kernel's layout
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sys(SYS_rt_sigaction, sig, arg(&dfl), 0, 8);
  }
  long r = 0;
  if (c->entry >= 0 && (r = sys(SYS_write, c->entry, arg("0"), 1)) != 1) childFails(c, r);
  if ((r = sys(SYS_setpgid, 0, 0)) != 0) childFails(c, r);
  if ((r = moveFd(s->in, 0)) < 0 || (r = moveFd(s->out, 1)) < 0 || (r = moveFd(s->err, 2)) < 0) childFails(c, r);
  if (s->dir && (r = sys(SYS_chdir, arg(s->dir))) != 0) childFails(c, r);
  // All but the report, which the program's start closes; where this
  // fails, every other one is close-on-exec.
  if (c->report > 3) (void)sys(SYS_close_range, 3, c->report - 1, 0);
  (void)sys(SYS_close_range, c->report + 1, ~0U, 0);
  if (s->nofile && (r = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(s->nofile), 0)) != 0) childFails(c, r);
  unsigned long none = 0;
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, 8);
  // As the path search of execvp: a program found but not runnable is told
  // over one found nowhere.
  long err = -ENOENT;
  bool denied = false;
  for (char** path = s->paths; *path; ++path) {
    err = sys(SYS_execve, arg(*path), arg(s->argv), arg(s->envp));
    denied = denied || err == -EACCES;
    if (err != -ENOENT && err != -ENOTDIR && err != -EACCES && err != -ELOOP && err != -ENAMETOOLONG) break;
  }
  childFails(c, denied && (err == -ENOENT || err == -ENOTDIR) ? -EACCES : err);
}

using cloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The library's clone. The thread sanitizer's stand-in takes every clone
// for a fork and resets its own state in the child, which shares it here.
cloneFn libcClone() {
#if defined(__SANITIZE_THREAD__)
  static const cloneFn real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* fn = libc ? ::dlsym(libc, "clone") : nullptr;
    return fn ? reinterpret_cast<cloneFn>(fn) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

constexpr std::size_t kStack = 64 * 1024;

// Clones the child on `stack`, in the group from birth where the kernel
// can; gives its pid or -errno. The parent goes on at once: the child is
// waited for through its report.
long cloneChild(childArgs& c, void* stack) {
  const int group = c.start->group;
  if (group < 0) {
    int pid = libcClone()(groupChild, static_cast<char*>(stack) + kStack, CLONE_VM | SIGCHLD, &c);
    return pid < 0 ? -errno : pid;
  }
#if defined(VELLICOR_HAVE_CLONE3)
  if (!byMigration.load(std::memory_order_relaxed)) {
    cloneArgs args{};
    args.flags = CLONE_VM | CLONE_INTO_CGROUP;
    args.exitSignal = SIGCHLD;
    args.stack = reinterpret_cast<std::uintptr_t>(stack);
    args.stackSize = kStack;
    args.cgroup = static_cast<std::uint64_t>(group);
    long pid = vellicor_clone3(&args, sizeof args, groupChild, &c);
    // No clone3, or one without the group field (before 5.7).
    if (pid != -ENOSYS && pid != -E2BIG && pid != -EINVAL) return pid;
    byMigration.store(true, std::memory_order_relaxed);
  }
#endif
  c.entry = ::openat(group, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (c.entry < 0) return -errno;
  int pid = libcClone()(groupChild, static_cast<char*>(stack) + kStack, CLONE_VM | SIGCHLD, &c);
  const int err = errno;
  ::close(c.entry);  // the child has its own copy of the table
  return pid < 0 ? -err : pid;
}

// Waits for the child's report: its end, at the start of its program (or
// at its death before), or the errno of what failed. A report that ends
// before the child said it runs is a child the kernel killed at birth.
Started::Outcome awaitProgram(const Context& ctx, int report, std::chrono::milliseconds wait, int& err) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + wait;
  bool alive = false;
  while (true) {
    // In slices, so that the end of the context is seen soon; a child that
    // starts at once is seen at once. No errno is read: the child may
    // write this thread's until it runs its program.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    pollfd p{report, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 0, 50))) > 0) {
      int e = 0;
      ssize_t n = ::read(report, &e, sizeof e);
      if (n == 0) return alive ? Started::Running : Started::KilledAtBirth;
      if (n == static_cast<ssize_t>(sizeof e)) {
        if (e == kAlive) {
          alive = true;
          continue;
        }
        err = e;
        return Started::Failed;
      }
    }
    if (ctx.Done()) return Started::Cancelled;
    if (clock::now() >= until) return Started::Late;
  }
}

}  // namespace

void SetStartByMigration(bool on) { byMigration.store(on); }

Started StartInGroup(const Context& ctx, const GroupStart& start, std::chrono::milliseconds wait) {
  Started out;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    out.err = errno;
    return out;
  }
  (void)::mprotect(stack, 4096, PROT_NONE);  // a guard below the stack
  childArgs c{&start, -1, -1};
  int report = -1;
  // No handler of this process may run in the child before it has set
  // every signal to its default action.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The report's writing end is made and closed here under the table's
  // lock, so that no other child started meanwhile holds a copy of it.
  const pid_t pid = StartChild([&] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      out.err = errno;
      return -1;
    }
    report = ends[0];
    c.report = ends[1];
    long child = cloneChild(c, stack);
    ::close(c.report);
    if (child < 0) {
      out.err = static_cast<int>(-child);
      out.atClone = true;
    }
    return static_cast<int>(child);
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) {
    out.outcome = awaitProgram(ctx, report, wait, out.err);
    if (out.outcome == Started::Late || out.outcome == Started::Cancelled) ::kill(pid, SIGKILL);
    if (out.outcome == Started::Running) {
      out.pid = pid;
    } else {
      // Ended, or as good as ended: its stack is free once it is reaped.
      (void)ReapChild(pid);
    }
  }
  if (report >= 0) ::close(report);
  ::munmap(stack, kStack);
  return out;
}

}  // namespace vellicor::support::process::detail
