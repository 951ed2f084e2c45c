#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nqtest {

namespace fs = std::filesystem;

namespace {

using clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time as no limit. Less than a whole millisecond
// left counts as 0, and so as a deadline passed.
int ms_until(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The emulator's command words, before the program's own; none in a native
// build.
const char *const emulator[] = {NQ_EMULATOR nullptr};

// The programs that ordinary users run, copied where they can reach them:
// the build directory may sit in a private one.
std::string reachable_copy(const std::string &program) {
  static temp_dir copies;
  const fs::path copy = copies.path() / fs::path(program).filename();
  if (!fs::exists(copy)) {
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms(0755));
    fs::permissions(copies.path(), fs::perms(0755));
  }
  return copy.string();
}

#if defined(__linux__)
// "0 ID 1": ID, and no other, as root of a user namespace.
void root_map(char *text, unsigned id) {
  char digits[16];
  int n = 0;
  do
    digits[n++] = static_cast<char>('0' + id % 10);
  while ((id /= 10) != 0);
  *text++ = '0';
  *text++ = ' ';
  while (n > 0)
    *text++ = digits[--n];
  std::memcpy(text, " 1", 3);
}

// Makes the process root of a user namespace of its own, with its own user
// and group mapped to root there. Only async-signal-safe calls, for a
// forked child.
bool own_user_namespace() {
  char uid_map[32];
  char gid_map[32];
  root_map(uid_map, ::geteuid());
  root_map(gid_map, ::getegid());
  // A process that has dropped root may not write its own /proc files
  // until it is dumpable again.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0)
    return false;
  const auto put = [](const char *file, const char *text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const auto size = static_cast<ssize_t>(std::strlen(text));
    const bool put_all =
        fd >= 0 && ::write(fd, text, std::strlen(text)) == size;
    if (fd >= 0)
      ::close(fd);
    return put_all;
  };
  return put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", uid_map) &&
         put("/proc/self/gid_map", gid_map);
}
#else
// Only Linux has user namespaces.
bool own_user_namespace() { return false; }
#endif

} // namespace

bool under_emulator() { return emulator[0] != nullptr; }

child::child(const fs::path &dir, const launch &how) {
  int pipe_fds[2] = {-1, -1};
  int master = -1;
  std::string slave_name;
  if (how.output == output_to::terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_name = ::ptsname(master);
  } else {
    if (::pipe(pipe_fds) != 0)
      throw std::runtime_error("no pipe");
    if (how.output == output_to::closed_pipe) {
      // Closed before the program starts, so its first write fails.
      ::close(pipe_fds[0]);
      pipe_fds[0] = -1;
    }
  }

  std::vector<std::string> words;
  if (how.new_root.empty())
    for (const char *const *w = emulator; *w != nullptr; ++w)
      words.emplace_back(*w);
  // A program in a new root is already the root's own, and reachable there.
  words.push_back(how.as_nobody && how.new_root.empty()
                      ? reachable_copy(how.program)
                      : how.program);
  words.insert(words.end(), how.args.begin(), how.args.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("no fork");
  if (pid_ == 0) {
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ})
      std::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = pipe_fds[1];
    if (how.output == output_to::terminal) {
      ::setsid();
      out = ::open(slave_name.c_str(), O_RDWR);
    } else {
      ::setpgid(0, 0);
      if (how.output == output_to::descriptor)
        out = how.output_descriptor;
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(in, 0) < 0 ||
        ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    if (!how.new_root.empty() &&
        (::chdir(how.new_root.c_str()) != 0 || ::chroot(".") != 0))
      ::_exit(126);
    if (how.output == output_to::closed) {
      ::close(0);
      ::close(1);
    }
    ::umask(how.umask);
    if (how.file_size_limit != RLIM_INFINITY) {
      const rlimit size{how.file_size_limit, how.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &size);
    }
    for (const limit &l : how.limits) {
      const rlimit value{l.value, l.value};
      if (::setrlimit(l.resource, &value) != 0)
        ::_exit(126);
    }
    if (how.as_nobody && (::setgroups(0, nullptr) != 0 ||
                          ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(126);
    if (how.own_user_namespace && !own_user_namespace())
      ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before the parent may kill it; one
  // of the two calls fails harmlessly once the child has called exec.
  if (how.output != output_to::terminal)
    ::setpgid(pid_, pid_);
  if (how.output == output_to::terminal) {
    out_ = master;
  } else {
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
}

child::~child() {
  if (out_ >= 0)
    ::close(out_);
  if (!waited_ && pid_ > 0)
    kill_all();
}

// The minus sign addresses the whole group. The second call reaches a child that has not yet made
// its group, as can happen on a terminal, where the parent does not call setpgid().
void child::kill_all() {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  if (!waited_)
    wait();
}

// False means either no output in time or the end of it; callers tell them apart by out_, which is
// -1 after the end.
bool child::read_some(int timeout_ms) {
  if (out_ < 0)
    return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0)
    return false;
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) { // a terminal whose other side has closed gives EIO
    ::close(out_);
    out_ = -1;
    return false;
  }
  seen_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Each round counts as 20 ms even if output came sooner, so 10000 allows at most 500 rounds. The
// search covers all of seen_, so text split between two reads is found.
std::string child::read_until(const std::string &wanted, int timeout_ms) {
  const int step = 20;
  for (int waited = 0;
       seen_.find(wanted) == std::string::npos && waited < timeout_ms;
       waited += step)
    if (!read_some(step) && out_ < 0)
      break;
  return seen_;
}

std::string child::read_all(int timeout_ms) {
  const clock::time_point deadline =
      clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_ >= 0 && ms_until(deadline) > 0)
    read_some(std::min(50, ms_until(deadline)));
  return seen_;
}

int child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  return status;
}

bool child::wait_for(int timeout_ms, int &status) {
  const clock::time_point deadline =
      clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // WNOHANG gives 0 while the program runs. This comes before the deadline check, so even a
    // timeout of 0 looks once.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      waited_ = true;
      return true;
    }
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("cannot wait for the program");
    if (ms_until(deadline) == 0)
      return false;
    ::usleep(5000);
  }
}

// A signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137. exited() does not take
// that for an exit with 137.
int result::exit_code() const {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool result::exited(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

result run(const fs::path &dir, const launch &how) {
  const clock::time_point deadline =
      clock::now() + std::chrono::milliseconds(how.timeout_ms);
  child c(dir, how);
  std::string out = c.read_all(how.timeout_ms);
  int status = 0;
  // Output still open at the deadline is a program, or something it
  // started, that has not ended either. A program that closed its output
  // as it ended may need a moment more before it can be waited for.
  if (c.output_open() ||
      !c.wait_for(std::max(ms_until(deadline), 100), status)) {
    // With output still open wait_for() was not called, so even a program that has ended is not
    // yet reaped and its number still names its group.
    c.kill_all();
    throw std::runtime_error(
        how.program + " did not end within " + std::to_string(how.timeout_ms) +
        " ms and was killed with all it started; it printed: " + out);
  }
  return {status, out};
}

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/nqpack-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("no temporary directory");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temp_dir::names() const { return names_in(path_); }

int open_fifo_writer(const fs::path &fifo, int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    // Without a reader, a non-blocking open for writing fails with ENXIO
    // instead of waiting.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    // Only ENXIO, no reader yet, is worth another try; a missing file, for one, fails at once.
    if (errno != ENXIO || waited >= timeout_ms)
      return -1;
    ::usleep(10000);
  }
}

ramp byte_ramp(int count) {
  ramp r;
  for (int i = 0; i < count; ++i) {
    r.text += std::to_string(i % 256) + "\n";
    r.table += static_cast<char>(i % 256);
  }
  return r;
}

std::string building(const std::string &in, const std::string &out) {
  return "Building file " + in + " into file " + out + " ...\n";
}

std::string read_file(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &file, const std::string &bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed here because the destructor would swallow a failed write.
  if (!out.flush())
    throw std::runtime_error("cannot write " + file.string());
}

} // namespace nqtest
