#include "os.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

namespace nq::os {

const error out_of_memory = ENOMEM;

bool not_found(error e) { return e == ENOENT; }

const char *reason(error e) { return std::strerror(e); }

struct table_file::state {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool temporary = false;
  std::wstring target;  // the file that the temporary one replaces
  DWORD attributes = 0; // of the table it replaces, to be kept
};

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
int errno_of(DWORD code) {
  switch (code) {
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
bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// The command-line words in UTF-8, for the whole run.
std::vector<std::string> argument_storage;
std::vector<const char *> argument_words;

} // namespace

arguments prepare_process(int argc, char **argv) {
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
    return {argc, argv};
  for (int i = 0; i < count; ++i)
    argument_storage.push_back(narrow(words[i]));
  LocalFree(words);
  for (const std::string &word : argument_storage)
    argument_words.push_back(word.c_str());
  return {count, argument_words.data()};
}

bool standard_output_is_terminal() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE &&
         GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) != 0;
}

error write_standard_output(const void *data, std::size_t size) {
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

error input_file::open(const char *name) {
  const std::wstring path = wide(name);
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    // A directory is refused as access denied; say what it is.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return EISDIR;
    return errno_of(failure);
  }
  handle_ = stored(h);
  return 0;
}

long input_file::read(void *buffer, std::size_t capacity, error *e) {
  DWORD got = 0;
  const DWORD wanted =
      capacity > (1u << 30) ? 1u << 30 : static_cast<DWORD>(capacity);
  if (ReadFile(handle_of(handle_), buffer, wanted, &got, nullptr) == 0) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_BROKEN_PIPE)
      return 0; // the writing end of a pipe has closed: the end
    *e = errno_of(failure);
    return -1;
  }
  return static_cast<long>(got);
}

table_file::~table_file() {
  if (state_ == nullptr)
    return;
  state &t = *state_;
  if (t.handle != INVALID_HANDLE_VALUE)
    CloseHandle(t.handle);
  if (t.temporary) {
    DeleteFileW(pending_storage.c_str());
    InterlockedExchange(&pending, 0);
  }
  delete state_;
}

error table_file::create(const char *name) {
  state_ = new (std::nothrow) state;
  if (state_ == nullptr)
    return ENOMEM;
  state &t = *state_;
  const std::wstring target = wide(name);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return EISDIR;
    // A read-only table is refused, as fopen refuses it, not replaced.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
      return EACCES;
    t.attributes = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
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
        t.handle = h;
        return 0;
      }
      CloseHandle(h);
      break;
    }
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND)
      break; // a new table
    if (!held_by_another(failure) || attempt == 20)
      return errno_of(failure);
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
      t.handle = h;
      t.temporary = true;
      t.target = target;
      return 0;
    }
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS)
      return errno_of(failure);
  }
  return EEXIST;
}

error table_file::write(const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? 1u << 30 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (WriteFile(state_->handle, p, chunk, &done, nullptr) == 0)
      return errno_of(GetLastError());
    if (done == 0)
      return EIO;
    p += done;
    size -= done;
  }
  return 0;
}

error table_file::commit() {
  state &t = *state_;
  int e = 0;
  if (CloseHandle(t.handle) == 0)
    e = errno_of(GetLastError());
  t.handle = INVALID_HANDLE_VALUE;
  if (e == 0 && t.temporary) {
    if (t.attributes != 0)
      SetFileAttributesW(pending_storage.c_str(), t.attributes);
    // MoveFileExW replaces the table in one step on the same volume, which
    // the temporary file beside it always is; nothing here may fall back to
    // copying.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(pending_storage.c_str(), t.target.c_str(),
                      MOVEFILE_REPLACE_EXISTING) != 0) {
        InterlockedExchange(&pending, 0);
        t.temporary = false;
        break;
      }
      const DWORD failure = GetLastError();
      if (!held_by_another(failure) || attempt == 20) {
        e = errno_of(failure);
        break;
      }
      Sleep(50);
    }
  }
  return e;
}

} // namespace nq::os
