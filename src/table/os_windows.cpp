#include "os.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

namespace nq::os {
namespace {

// The temporary table file, for the console control handler, which Windows
// runs on a thread of its own: the path is stored before the file can
// exist, and `pending` is cleared only once it no longer does (or has become
// the table).
std::wstring pending_storage;
const wchar_t *volatile pending_path = nullptr;
volatile LONG pending = 0;

// Ctrl-C, Ctrl-Break and closing the console window end the program; the
// temporary file goes first. It was opened with FILE_SHARE_DELETE, so it can
// be deleted while the build still holds it.
BOOL WINAPI remove_pending(DWORD) {
  if (InterlockedCompareExchange(&pending, 0, 0) != 0)
    DeleteFileW(pending_path);
  return FALSE; // the default handler then ends the process
}

UINT saved_output_code_page = 0;

void restore_output_code_page() { SetConsoleOutputCP(saved_output_code_page); }

std::wstring wide(const std::string &text) {
  if (text.empty())
    return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::string narrow(const wchar_t *text) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1)
    return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The errno value whose message says what a Windows error means.
int errno_of(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return EACCES;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_FILENAME_EXCED_RANGE:
    return EINVAL;
  case ERROR_BROKEN_PIPE:
  case ERROR_NO_DATA:
    return EPIPE;
  default:
    return EIO;
  }
}

// Another process may hold a file for a moment (an indexer, an antivirus
// scan): such failures are tried again, briefly.
bool held_by_another(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

} // namespace

std::vector<std::string> prepare_process(int argc, char **argv) {
  SetConsoleCtrlHandler(remove_pending, TRUE);
  // Text mode: each "\n" of a message becomes CR LF.
  _setmode(1, _O_TEXT);
  if (standard_output_is_terminal()) {
    // File names are UTF-8 here; the console shows them as such.
    saved_output_code_page = GetConsoleOutputCP();
    if (SetConsoleOutputCP(CP_UTF8))
      std::atexit(restore_output_code_page);
  }
  // The words as typed, whatever the code page: names need not be ASCII.
  int count = 0;
  LPWSTR *words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr)
    return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(narrow(words[i]));
  LocalFree(words);
  return out;
}

bool standard_output_is_terminal() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE &&
         GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) != 0;
}

int write_standard_output(const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const unsigned chunk =
        size > (1u << 30) ? 1u << 30 : static_cast<unsigned>(size);
    const int n = _write(1, p, chunk);
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

input_file::~input_file() {
  if (handle_ != -1)
    CloseHandle(handle_of(handle_));
}

int input_file::open(const std::string &name) {
  const std::wstring path = wide(name);
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A directory is refused as access denied; say what it is.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return EISDIR;
    return errno_of(error);
  }
  handle_ = stored(h);
  return 0;
}

long input_file::read(void *buffer, std::size_t capacity, int *error) {
  DWORD got = 0;
  const DWORD wanted =
      capacity > (1u << 30) ? 1u << 30 : static_cast<DWORD>(capacity);
  if (ReadFile(handle_of(handle_), buffer, wanted, &got, nullptr) == 0) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE)
      return 0; // the writing end of a pipe has closed: the end
    *error = errno_of(e);
    return -1;
  }
  return static_cast<long>(got);
}

table_file::~table_file() { discard(); }

int table_file::create(const std::string &name) {
  const std::wstring target = wide(name);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return EISDIR;
    // A read-only table is refused, as fopen refuses it, not replaced.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
      return EACCES;
    mode_ = attributes &
            (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  }
  // Something that exists but is no file on a disk (NUL, CON, a pipe) is
  // written in place.
  for (int attempt = 0;; ++attempt) {
    const HANDLE h =
        CreateFileW(target.c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (GetFileType(h) != FILE_TYPE_DISK) {
        handle_ = stored(h);
        return 0;
      }
      CloseHandle(h);
      break;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
      break; // a new table
    if (!held_by_another(error) || attempt == 20)
      return errno_of(error);
    Sleep(50);
  }

  const std::wstring::size_type slash = target.find_last_of(L"\\/:");
  const std::wstring directory = slash == std::wstring::npos
                                     ? std::wstring()
                                     : target.substr(0, slash + 1);
  unsigned seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    wchar_t suffix[9];
    for (int i = 0; i < 8; ++i)
      suffix[i] = L"0123456789abcdef"[(seed >> (4 * i)) & 15];
    suffix[8] = L'\0';
    pending_storage = directory + L".nqtable-" + suffix;
    pending_path = pending_storage.c_str();
    const HANDLE h = CreateFileW(pending_storage.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      InterlockedExchange(&pending, 1);
      handle_ = stored(h);
      temporary_ = true;
      target_ = name;
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return errno_of(error);
  }
  return EEXIST;
}

int table_file::write(const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? 1u << 30 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (WriteFile(handle_of(handle_), p, chunk, &done, nullptr) == 0)
      return errno_of(GetLastError());
    if (done == 0)
      return EIO;
    p += done;
    size -= done;
  }
  return 0;
}

int table_file::commit() {
  int e = 0;
  if (CloseHandle(handle_of(handle_)) == 0)
    e = errno_of(GetLastError());
  handle_ = -1;
  if (e == 0 && temporary_) {
    const std::wstring target = wide(target_);
    if (mode_ != 0)
      SetFileAttributesW(pending_storage.c_str(), mode_);
    // MoveFileExW replaces the table in one step on the same volume, which
    // the temporary file beside it always is; nothing here may fall back to
    // copying.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(pending_storage.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING) != 0) {
        InterlockedExchange(&pending, 0);
        temporary_ = false;
        break;
      }
      const DWORD error = GetLastError();
      if (!held_by_another(error) || attempt == 20) {
        e = errno_of(error);
        break;
      }
      Sleep(50);
    }
  }
  discard();
  return e;
}

void table_file::discard() {
  if (handle_ != -1) {
    CloseHandle(handle_of(handle_));
    handle_ = -1;
  }
  if (temporary_) {
    DeleteFileW(pending_storage.c_str());
    InterlockedExchange(&pending, 0);
    temporary_ = false;
  }
}

} // namespace nq::os
