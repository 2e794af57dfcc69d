/*
 * Tests the descriptor owner UniqueFd and the helpers retry_eintr, write_all and read_all against
 * real descriptors: /dev/null, /dev/full, a pipe, a memfd and a directory. The helpers return a
 * Result, and a failed call's error carries a message of the form "<system text> (os error N)",
 * which is_os_error matches by number. Interrupted writes are forced with a SIGUSR1 handler
 * installed without SA_RESTART. Writes that accept no bytes are forced with a seccomp filter in a
 * forked child.
 */
#include "core/fd_io.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"

namespace lv {
namespace {

// F_GETFD fails with EBADF on a descriptor that is not open, so this tells closed from open
// without changing anything.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesItsOneDescriptorExactlyOnce) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    ASSERT_TRUE(b);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Leaving the scope closes the descriptor through c alone, because a and b were emptied by the
  // moves.
  EXPECT_FALSE(is_open(raw));

  // release() hands the descriptor back open; reset() closes the old one.
  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = d.release();
  EXPECT_FALSE(d);
  EXPECT_TRUE(is_open(first));
  // The released descriptor is adopted again, so the next reset must close it.
  d.reset(first);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  d.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  d.reset();
  EXPECT_FALSE(is_open(second));
}

// Each call to retry_eintr repeats the lambda while it fails with EINTR. Any other result is
// returned as it is, with errno kept. For example, "fails otherwise" takes 2 calls and returns -1,
// with errno EBADF.
TEST(FdIo, RetryEintrRepeatsOnlyInterruptedCalls) {
  struct Case {
    const char* name;
    int interruptions;  // calls failing with EINTR before the last one
    int last_errno;     // 0: the last call succeeds with 7
    int result;
  };
  const Case cases[] = {
      {"succeeds at once", 0, 0, 7},
      {"interrupted twice", 2, 0, 7},
      {"fails otherwise", 1, EBADF, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int rc = retry_eintr([&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      if (c.last_errno != 0) {
        errno = c.last_errno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(calls, c.interruptions + 1);
    if (c.last_errno != 0) {
      EXPECT_EQ(errno, c.last_errno);
    }
  }
}

std::atomic<int> g_signals{0};
void count_signal(int) {
  g_signals.fetch_add(1);
}

// A writer blocked on a full pipe is interrupted by signals (installed
// without SA_RESTART, so the write returns EINTR or a partial count) while
// the reader drains the pipe slowly: every byte still arrives, in order.
TEST(FdIo, WriteAllResumesAfterPartialAndInterruptedWrites) {
  struct sigaction sa{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // The 4 MiB is far more than a pipe holds, so the writer blocks. The bytes repeat every 251
  // positions, which is not a power of two, so a chunk lost or sent twice shows in the comparison.
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 131 % 251);
  }
  Result<void> written;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    written = write_all(write_end.get(), sent);
    // Closing the write end lets the reader's read return 0; without it the loop below would block
    // for ever.
    write_end.reset();
    done = true;
  });

  std::string received;
  char buf[4096];
  g_signals = 0;
  while (true) {
    // The writer is signalled once per read while its write_all may still be blocked. This is how
    // EINTR and partial counts reach it.
    if (!done) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
    }
    const ssize_t n = retry_eintr([&] { return ::read(read_end.get(), buf, sizeof buf); });
    ASSERT_GE(n, 0) << os_error_description(errno);
    if (n == 0) {
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// /dev/full rejects every write with ENOSPC, and a descriptor opened read-only rejects writes with
// EBADF.
TEST(FdIo, WriteAllReportsTheOsErrorAndLeavesItInErrno) {
  struct Case {
    const char* path;
    int flags;
    int errnum;
    const char* message;
  };
  const Case cases[] = {
      {"/dev/full", O_WRONLY, ENOSPC, "No space left on device (os error 28)"},
      {"/dev/null", O_RDONLY, EBADF, "Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const UniqueFd fd(::open(c.path, c.flags | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const Result<void> r = write_all(fd.get(), "some bytes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(is_os_error(r.error(), c.errnum));
  }
  // Nothing to write is no write at all.
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // On /dev/full any write call would fail, so this success shows that no call was made.
  EXPECT_TRUE(write_all(full.get(), "").has_value());
}

// A write that accepts no bytes would make a plain loop spin for ever. A
// seccomp filter in a child process makes every write to one descriptor
// return 0 without writing, the way a broken driver or file system might.
TEST(FdIo, AWriteThatAcceptsNothingFails) {
  // The child runs the seccomp filter, which cannot be removed, so the test process keeps writing
  // normally.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a loop that never ends is ended, and the test fails
    const int fd = ::open("/dev/null", O_WRONLY);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // returns 0: nothing written
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Exit code 3 marks a setup that failed before write_all ran; the parent turns it into a skip.
    if (fd < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(3);
    }
    const Result<void> r = write_all(fd, "abc");
    if (r.has_value()) {
      ::_exit(1);
    }
    ::_exit(r.error().message == "failed to write whole buffer" && r.error().kind == FailureKind::UNSPECIFIED
                ? 0
                : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGALRM from the child's alarm ends it here when write_all keeps retrying zero-byte writes.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (looping?)";
  if (WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "seccomp filters are not allowed here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a zero-byte write counted as success; 2: other message or kind";
}

TEST(FdIo, ReadAllReadsToTheEndOrTheLimit) {
  const UniqueFd fd(::memfd_create("read_all", MFD_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string content(10000, 'x');
  content[0] = 'a';
  content[9999] = 'z';
  ASSERT_TRUE(write_all(fd.get(), content).has_value());

  struct Case {
    std::size_t limit;
    std::size_t expected;
  };
  // SIZE_MAX and 20000 both stop at the end of the 10000 bytes; 0 reads nothing.
  const Case cases[] = {{SIZE_MAX, 10000}, {64, 64}, {4096, 4096}, {4097, 4097}, {20000, 10000}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // write_all left the offset at the end, and each read_all moves it, so every case rewinds
    // first.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    const Result<std::string> got = read_all(fd.get(), c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, content.substr(0, c.expected));
  }

  // Opening a directory works, but reading from it fails with EISDIR, which read_all reports.
  const UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Result<std::string> from_dir = read_all(dir.get());
  ASSERT_FALSE(from_dir.has_value());
  EXPECT_EQ(from_dir.error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace lv
