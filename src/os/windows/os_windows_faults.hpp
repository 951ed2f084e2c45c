// The Windows unit's test seam. The test build of the programs
// (NQ_WINDOWS_FAULTS) can be told to make one of the unit's calls into the
// system fail, with an error of the test's choosing, where wine never fails
// it: NQ_FAULT=STEP:ERROR makes the call at STEP fail every time, and
// NQ_FAULT=STEP:ERROR:TIMES only its first TIMES calls; several, between
// commas, fail each its own step; at a step that asks the system a
// question (remote: is the volume another machine's?), the fault stands for
// the answer that wine never gives. With NQ_FAULT_LOG=FILE, each step whose
// call is made to fail is written to FILE, a line each time, so that a test
// knows that its fault came about. NQ_PAUSE=STEP stops the run at STEP,
// once it has set the event nqpack-paused-PID (its process number), so that
// a test can look at the directory there and end it; where the event
// nqpack-resume-PID is there, the run goes on once that is set. The programs
// as shipped read no environment, and every check folds away.
#ifndef NQ_OS_WINDOWS_FAULTS_HPP
#define NQ_OS_WINDOWS_FAULTS_HPP

#include <cstring>
#include <cwchar>

#include <windows.h>

namespace nq::os {

#if NQ_WINDOWS_FAULTS

namespace fault_state {

struct chosen {
  char step[64] = {};
  DWORD error = 0;
  long times = -1; // every time
};

constexpr int most = 4;

struct all_chosen {
  chosen faults[most];
  char pause[64] = {};
  wchar_t log[512] = {};
  bool read = false;
};

inline all_chosen &get() {
  static all_chosen c;
  return c;
}

// Reads an unsigned decimal number at `*p`, leaving `*p` after it.
inline unsigned long number(const char **p) {
  unsigned long n = 0;
  while (**p >= '0' && **p <= '9')
    n = n * 10 + static_cast<unsigned long>(*(*p)++ - '0');
  return n;
}

inline void read_once() {
  all_chosen &all = get();
  if (all.read)
    return;
  all.read = true;
  char text[256];
  DWORD n = GetEnvironmentVariableA("NQ_PAUSE", text, sizeof text);
  if (n != 0 && n < sizeof all.pause)
    std::memcpy(all.pause, text, n);
  const DWORD logged = GetEnvironmentVariableW(
      L"NQ_FAULT_LOG", all.log, sizeof all.log / sizeof all.log[0]);
  if (logged >= sizeof all.log / sizeof all.log[0])
    all.log[0] = L'\0';
  n = GetEnvironmentVariableA("NQ_FAULT", text, sizeof text);
  if (n == 0 || n >= sizeof text)
    return;
  const char *p = text;
  for (chosen &c : all.faults) {
    const char *colon = std::strchr(p, ':');
    if (colon == nullptr ||
        static_cast<std::size_t>(colon - p) >= sizeof c.step)
      return;
    std::memcpy(c.step, p, static_cast<std::size_t>(colon - p));
    p = colon + 1;
    c.error = static_cast<DWORD>(number(&p));
    if (*p == ':') {
      ++p;
      c.times = static_cast<long>(number(&p));
    }
    if (*p != ',')
      return;
    ++p;
  }
}

// Adds `step` to the log of the faults that came about.
inline void log_fault(const char *step) {
  const wchar_t *log = get().log;
  if (log[0] == L'\0')
    return;
  const HANDLE h =
      CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return;
  DWORD done = 0;
  WriteFile(h, step, static_cast<DWORD>(std::strlen(step)), &done, nullptr);
  WriteFile(h, "\n", 1, &done, nullptr);
  CloseHandle(h);
}

} // namespace fault_state

// Whether the call at `step` is to fail; its error is then the thread's
// last error.
inline bool fails(const char *step) {
  fault_state::read_once();
  for (fault_state::chosen &c : fault_state::get().faults) {
    if (c.error == 0 || std::strcmp(c.step, step) != 0 || c.times == 0)
      continue;
    if (c.times > 0)
      --c.times;
    fault_state::log_fault(step);
    SetLastError(c.error);
    return true;
  }
  return false;
}

// Stops the run for good at `step` where the test asks for it there.
inline void pause_at(const char *step) {
  fault_state::read_once();
  if (std::strcmp(fault_state::get().pause, step) != 0)
    return;
  wchar_t name[64] = L"nqpack-paused-";
  std::size_t end = std::wcslen(name);
  wchar_t digits[16];
  std::size_t count = 0;
  for (DWORD id = GetCurrentProcessId(); id != 0 || count == 0; id /= 10)
    digits[count++] = static_cast<wchar_t>(L'0' + id % 10);
  while (count > 0)
    name[end++] = digits[--count];
  name[end] = L'\0';
  const HANDLE paused = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  wchar_t resume[64] = L"nqpack-resume-";
  std::wcscat(resume, name + std::wcslen(L"nqpack-paused-"));
  const HANDLE go_on = OpenEventW(SYNCHRONIZE, FALSE, resume);
  if (paused != nullptr)
    SetEvent(paused);
  if (go_on == nullptr)
    Sleep(INFINITE);
  WaitForSingleObject(go_on, INFINITE);
  CloseHandle(go_on);
  if (paused != nullptr)
    CloseHandle(paused);
}

#else

constexpr bool fails(const char *) { return false; }
constexpr void pause_at(const char *) {}

#endif

} // namespace nq::os

#endif
