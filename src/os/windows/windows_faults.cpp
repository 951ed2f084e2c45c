// The Windows unit's part of the test seam (os/faults.hpp): its
// environment, the thread's last error, the standard handles, and the
// events by which a test holds a stopped run.
#include "os/faults.hpp"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>

#include <windows.h>

namespace nq::os::faults {

namespace {

// Turns the shared step list into a compile-time array of the Windows steps, the other entries
// expanding to nothing, and looks steps up in it. The remaining functions are thin wrappers over
// Win32 calls and keep no state between calls. Only hold() blocks, handshaking with a test through
// two named events.
#define NQ_SEAM_OTHER(identifier, text, where)
#define NQ_SEAM_WINDOWS(identifier, text) step::identifier,
constexpr step windows_steps[] = {
    NQ_FAULT_STEPS(NQ_SEAM_OTHER, NQ_SEAM_WINDOWS)};
#undef NQ_SEAM_OTHER
#undef NQ_SEAM_WINDOWS

} // namespace

bool held(step s) {
  return std::find(std::begin(windows_steps), std::end(windows_steps), s) !=
         std::end(windows_steps);
}

bool held(stop s) { return s != stop::none; }

// Null stands for unset, empty or too long: a value that does not fit makes the call return the
// size needed, so 64 bytes hold at most 63 characters.
char *variable(const char *name, char *buffer, unsigned size) {
  const DWORD n = GetEnvironmentVariableA(name, buffer, size);
  return n == 0 || n >= size ? nullptr : buffer;
}

void set_error(unsigned long code) { SetLastError(code); }

void say(const char *text, bool to_error) {
  const HANDLE out =
      GetStdHandle(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD done = 0;
  WriteFile(out, text, static_cast<DWORD>(std::strlen(text)), &done, nullptr);
}

void hold() {
  wchar_t name[64] = L"nqpack-paused-";
  std::size_t end = std::wcslen(name);
  wchar_t digits[16];
  std::size_t count = 0;
  // Digits come out last first, 1234 as 4, 3, 2, 1, so the next loop reverses them.
  for (DWORD id = GetCurrentProcessId(); id != 0 || count == 0; id /= 10)
    digits[count++] = static_cast<wchar_t>(L'0' + id % 10);
  while (count > 0)
    name[end++] = digits[--count];
  name[end] = L'\0';
  const HANDLE paused = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  wchar_t resume[64] = L"nqpack-resume-";
  std::wcscat(resume, name + std::wcslen(L"nqpack-paused-"));
  // Opened before the pause is signalled, so the choice between waiting and sleeping for good is
  // already made when the test wakes.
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

} // namespace nq::os::faults
