#include "os.hpp"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include <windows.h>

#include <shellapi.h>

namespace nq::os {

const error out_of_memory = ERROR_NOT_ENOUGH_MEMORY;

bool not_found(error e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

namespace {

// The longest path that Windows takes, in UTF-16 units with its terminator.
constexpr int path_capacity = 32768;

// Bytes of a message handed to the system at a time.
constexpr std::size_t message_piece = 4096;

// The calling thread's last error, as the build carries it.
error last_error() { return static_cast<error>(GetLastError()); }

// Converts UTF-8 `text` into `out`; a name too long for any path is refused
// as Windows refuses it.
error wide_path(const char *text, wchar_t *out) {
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out, path_capacity) == 0)
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER
               ? ERROR_FILENAME_EXCED_RANGE
               : last_error();
  return 0;
}

// Writes all of `size` bytes to `handle`, which may take fewer at a time.
error write_all(HANDLE handle, const char *p, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? 1u << 30 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (WriteFile(handle, p, chunk, &done, nullptr) == 0)
      return last_error();
    if (done == 0)
      return ERROR_WRITE_FAULT;
    p += done;
    size -= done;
  }
  return 0;
}

// Another process may hold a file for a moment (an indexer, a virus
// scanner): such failures are tried again for about a second. A real denial
// of access is not one of them.
bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

constexpr int attempts = 20;
constexpr DWORD attempt_pause_ms = 50;

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// The temporary table file, for the console control handler, which Windows
// runs on a thread of its own: `pending` is set once the file exists and
// cleared only once it no longer does (or has become the table).
wchar_t temporary_path[path_capacity];
volatile LONG pending = 0;

// Ctrl-C, Ctrl-Break and closing the console window end the program. While
// the temporary file is open the system deletes it as the process ends;
// this covers the moment between its last close and its taking the table's
// name. It was opened with FILE_SHARE_DELETE, so it can be deleted while the
// build still holds it.
BOOL WINAPI remove_pending(DWORD) {
  if (InterlockedCompareExchange(&pending, 0, 0) != 0)
    DeleteFileW(temporary_path);
  return FALSE; // the default handler then ends the process
}

// Asks the system to delete the open file `handle` when its last handle
// closes, or not to: a process that dies, even by TerminateProcess, then
// leaves nothing behind.
bool delete_on_close(HANDLE handle, bool yes) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = yes ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Copies `bytes` into `out` with each "\n" as CR LF, as much of it as fits in
// `capacity`; returns the bytes taken from `bytes` and sets `*made`.
std::size_t with_crlf(const char *bytes, std::size_t size, char *out,
                      std::size_t capacity, std::size_t *made) {
  std::size_t taken = 0;
  std::size_t n = 0;
  while (taken < size && n + 2 <= capacity) {
    if (bytes[taken] == '\n')
      out[n++] = '\r';
    out[n++] = bytes[taken++];
  }
  *made = n;
  return taken;
}

// The length of `bytes` without a UTF-8 sequence that is cut short at its
// end.
std::size_t whole_sequences(const unsigned char *bytes, std::size_t size) {
  std::size_t start = size;
  for (int back = 0; back < 3 && start > 0 && (bytes[start - 1] & 0xC0) == 0x80;
       ++back)
    --start;
  if (start == 0)
    return size;
  const unsigned lead = bytes[start - 1];
  const std::size_t length = lead >= 0xF0   ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 1;
  return size - (start - 1) < length ? start - 1 : size;
}

// A console shows UTF-16 whatever its code page, which belongs to the
// console and so to every program sharing it: messages are converted here,
// and its code page is never touched. A UTF-8 sequence cut at the end of one
// write waits for the rest in the next.
unsigned char console_bytes[2 * message_piece + 4];
std::size_t console_carried = 0;
wchar_t console_text[2 * message_piece + 4];

error write_console(HANDLE out, const char *p, std::size_t size) {
  while (size > 0) {
    std::size_t made = 0;
    const std::size_t taken = with_crlf(
        p, size, reinterpret_cast<char *>(console_bytes) + console_carried,
        2 * message_piece, &made);
    p += taken;
    size -= taken;
    const std::size_t filled = console_carried + made;
    const std::size_t whole = whole_sequences(console_bytes, filled);
    const int units =
        whole == 0
            ? 0
            : MultiByteToWideChar(CP_UTF8, 0,
                                  reinterpret_cast<char *>(console_bytes),
                                  static_cast<int>(whole), console_text,
                                  static_cast<int>(sizeof console_text /
                                                   sizeof console_text[0]));
    console_carried = filled - whole;
    std::memmove(console_bytes, console_bytes + whole, console_carried);
    if (whole != 0 && units == 0)
      return last_error();
    for (int done = 0; done < units;) {
      DWORD n = 0;
      if (WriteConsoleW(out, console_text + done,
                        static_cast<DWORD>(units - done), &n, nullptr) == 0)
        return last_error();
      if (n == 0)
        return ERROR_WRITE_FAULT;
      done += static_cast<int>(n);
    }
  }
  return 0;
}

bool is_console(HANDLE out) {
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE &&
         GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) != 0;
}

// The system's text for an error, as UTF-16 and then as UTF-8.
wchar_t reason_wide[1024];
char reason_text[3 * 1024 + 32];

} // namespace

const char *reason(error e) {
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(e), 0, reason_wide,
                     sizeof reason_wide / sizeof reason_wide[0], nullptr);
  int size =
      n == 0 ? 0
             : WideCharToMultiByte(CP_UTF8, 0, reason_wide, static_cast<int>(n),
                                   reason_text, sizeof reason_text - 1, nullptr,
                                   nullptr);
  // The text ends in a period and a line end, which the messages put back
  // themselves; one that runs over several lines is kept on one.
  while (size > 0 &&
         (reason_text[size - 1] == '\r' || reason_text[size - 1] == '\n' ||
          reason_text[size - 1] == ' '))
    --size;
  if (size > 0 && reason_text[size - 1] == '.')
    --size;
  for (int i = 0; i < size; ++i)
    if (reason_text[i] == '\r' || reason_text[i] == '\n')
      reason_text[i] = ' ';
  if (size > 0) {
    reason_text[size] = '\0';
    return reason_text;
  }
  // No text for it: its number, as the system's tools give it.
  std::snprintf(reason_text, sizeof reason_text, "Error %lu",
                static_cast<unsigned long>(static_cast<DWORD>(e)));
  return reason_text;
}

struct table_file::state {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool temporary = false;       // the handle is the temporary file's
  bool delete_on_close = false; // and the system deletes it at its close
  bool replaces = false;        // an existing table is replaced by it
  DWORD attributes = 0;         // of the table it replaces, to be kept
};

namespace {

// The final path of the table, which the temporary file replaces.
wchar_t target_path[path_capacity];
// A name as the user gave it, before it is resolved.
wchar_t given_path[path_capacity];

} // namespace

arguments prepare_process(int argc, char **argv) {
  SetConsoleCtrlHandler(remove_pending, TRUE);
  // The words as typed, whatever the code page: names need not be ASCII.
  // Should there be no memory for them, the words in the code page remain.
  int count = 0;
  LPWSTR *words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr)
    return {argc, argv};
  std::size_t bytes = 0;
  bool converts = true;
  for (int i = 0; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0,
                                      nullptr, nullptr);
    converts = converts && n > 0;
    bytes += static_cast<std::size_t>(n);
  }
  const std::size_t pointers = static_cast<std::size_t>(count) + 1;
  char *storage =
      converts ? new (std::nothrow) char[pointers * sizeof(char *) + bytes]
               : nullptr;
  if (storage == nullptr) {
    LocalFree(words);
    return {argc, argv};
  }
  // Kept for the whole run.
  auto **const list = reinterpret_cast<const char **>(storage);
  char *text = storage + pointers * sizeof(char *);
  for (int i = 0; i < count; ++i) {
    list[i] = text;
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, words[i], -1, text,
                            static_cast<int>(bytes), nullptr, nullptr);
    text += n;
    bytes -= static_cast<std::size_t>(n);
  }
  list[count] = nullptr;
  LocalFree(words);
  return {count, list};
}

bool standard_output_is_terminal() {
  return is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

// Messages to a file or a pipe are UTF-8 with CR LF line ends: every name
// comes through as it is, whatever the console's code page.
error write_standard_output(const void *data, std::size_t size) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const char *p = static_cast<const char *>(data);
  if (is_console(out))
    return write_console(out, p, size);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return ERROR_INVALID_HANDLE;
  static char piece[2 * message_piece];
  while (size > 0) {
    std::size_t made = 0;
    const std::size_t taken = with_crlf(p, size, piece, sizeof piece, &made);
    const error e = write_all(out, piece, made);
    if (e != 0)
      return e;
    p += taken;
    size -= taken;
  }
  return 0;
}

input_file::~input_file() {
  if (handle_ != -1)
    CloseHandle(handle_of(handle_));
}

// A directory cannot be opened this way: Windows refuses it.
error input_file::open(const char *name) {
  const error e = wide_path(name, given_path);
  if (e != 0)
    return e;
  const HANDLE h =
      CreateFileW(given_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return last_error();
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
    *e = static_cast<error>(failure);
    return -1;
  }
  return static_cast<long>(got);
}

table_file::~table_file() {
  if (state_ == nullptr)
    return;
  state &t = *state_;
  // Closing the temporary file deletes it, unless the system could not be
  // told to or has been told not to; then it is deleted by name.
  if (t.handle != INVALID_HANDLE_VALUE)
    CloseHandle(t.handle);
  if (t.temporary && !t.delete_on_close)
    DeleteFileW(temporary_path);
  if (t.temporary)
    InterlockedExchange(&pending, 0);
  delete state_;
}

namespace {

// Opens what is at `path` for writing, as fopen would, trying again while
// another program holds it. INVALID_HANDLE_VALUE with the error in `*e`
// when it cannot.
HANDLE open_existing(const wchar_t *path, error *e) {
  for (int attempt = 0;; ++attempt) {
    const HANDLE h =
        CreateFileW(path, GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    *e = last_error();
    if (!held_by_another(static_cast<DWORD>(*e)) || attempt == attempts)
      return INVALID_HANDLE_VALUE;
    Sleep(attempt_pause_ms);
  }
}

// The length of the directory part of `path`, its last separator included.
std::size_t directory_length(const wchar_t *path) {
  std::size_t length = 0;
  for (std::size_t i = 0; path[i] != L'\0'; ++i)
    if (path[i] == L'\\' || path[i] == L'/' || path[i] == L':')
      length = i + 1;
  return length;
}

} // namespace

error table_file::create(const char *name) {
  state_ = new (std::nothrow) state;
  if (state_ == nullptr)
    return out_of_memory;
  state &t = *state_;
  error e = wide_path(name, given_path);
  if (e != 0)
    return e;

  const HANDLE existing = open_existing(given_path, &e);
  if (existing == INVALID_HANDLE_VALUE) {
    if (e != ERROR_FILE_NOT_FOUND)
      return e;
    // A new table, beside which the temporary file goes.
    std::wcscpy(target_path, given_path);
  } else {
    // Something that is no file on a disk (NUL, CON, a pipe) is written in
    // place.
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      t.handle = existing;
      return 0;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(existing, &information) != 0;
    // A read-only table is refused, as fopen refuses it, not replaced.
    if (known &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      CloseHandle(existing);
      return ERROR_ACCESS_DENIED;
    }
    if (known)
      t.attributes =
          information.dwFileAttributes &
          (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // The file that was opened, with any symbolic links on the way
    // followed: it is replaced, and the links stay links.
    const DWORD n =
        GetFinalPathNameByHandleW(existing, target_path, path_capacity,
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= static_cast<DWORD>(path_capacity))
      std::wcscpy(target_path, given_path);
    CloseHandle(existing);
    t.replaces = true;
  }

  const std::size_t directory = directory_length(target_path);
  if (directory + 18 > static_cast<std::size_t>(path_capacity))
    return ERROR_FILENAME_EXCED_RANGE;
  unsigned seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    wchar_t name_part[18] = L".nqtable-";
    for (int i = 0; i < 8; ++i)
      name_part[9 + i] = L"0123456789abcdef"[(seed >> (4 * i)) & 15];
    name_part[17] = L'\0';
    std::wmemcpy(temporary_path, target_path, directory);
    std::wcscpy(temporary_path + directory, name_part);
    const HANDLE h = CreateFileW(temporary_path,
                                 GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      InterlockedExchange(&pending, 1);
      t.handle = h;
      t.temporary = true;
      // Should the system refuse, the file is still deleted on every ending
      // but a killed process.
      t.delete_on_close = delete_on_close(h, true);
      return 0;
    }
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS)
      return static_cast<error>(failure);
  }
  return ERROR_FILE_EXISTS;
}

error table_file::write(const void *data, std::size_t size) {
  return write_all(state_->handle, static_cast<const char *>(data), size);
}

namespace {

// Gives a new table its name. MoveFileExW does it in one step on the same
// volume, which the temporary file beside it always is; nothing here may
// fall back to copying.
error name_new_table() {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temporary_path, target_path, MOVEFILE_REPLACE_EXISTING) !=
        0)
      return 0;
    const DWORD failure = GetLastError();
    if (!held_by_another(failure) || attempt == attempts)
      return static_cast<error>(failure);
    Sleep(attempt_pause_ms);
  }
}

// Puts the complete temporary file in the place of the existing table.
// ReplaceFileW gives it what the old table had: its attributes, its ACL, its
// alternate data streams. Errors in carrying them over are not ignored, so
// that a table is never left readable by those the old one kept out.
error replace_table(bool *kept) {
  for (int attempt = 0;; ++attempt) {
    // ReplaceFileW needs the old table for deleting; while another program
    // holds it, it is waited for before anything is moved.
    const HANDLE probe =
        CreateFileW(target_path, DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD failure = 0;
    if (probe == INVALID_HANDLE_VALUE) {
      failure = GetLastError();
      // Gone since the build began: the new table simply takes the name.
      if (failure == ERROR_FILE_NOT_FOUND)
        return name_new_table();
    } else {
      CloseHandle(probe);
      if (ReplaceFileW(target_path, temporary_path, nullptr, 0, nullptr,
                       nullptr) != 0)
        return 0;
      failure = GetLastError();
      // The old table has gone, and the new one is whole under its
      // temporary name: it takes the table's name, or stays where it is
      // rather than be lost.
      if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        if (MoveFileExW(temporary_path, target_path, 0) != 0)
          return 0;
        *kept = true;
        return last_error();
      }
    }
    if (!held_by_another(failure) || attempt == attempts)
      return static_cast<error>(failure);
    Sleep(attempt_pause_ms);
  }
}

} // namespace

error table_file::commit() {
  state &t = *state_;
  if (!t.temporary) {
    const BOOL closed = CloseHandle(t.handle);
    t.handle = INVALID_HANDLE_VALUE;
    return closed != 0 ? 0 : last_error();
  }
  // The attributes are kept even where ReplaceFileW does not carry them
  // over, as wine's does not.
  if (t.attributes != 0) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = t.attributes;
    SetFileInformationByHandle(t.handle, FileBasicInfo, &basic, sizeof basic);
  }
  // From here until it has the table's name, the console handler and the
  // destructor delete the temporary file by name; if it cannot be kept at
  // its close, the close deletes it.
  if (t.delete_on_close && !delete_on_close(t.handle, false))
    return last_error();
  t.delete_on_close = false;
  const BOOL closed = CloseHandle(t.handle);
  t.handle = INVALID_HANDLE_VALUE;
  if (closed == 0)
    return last_error();
  bool kept = false;
  const error e = t.replaces ? replace_table(&kept) : name_new_table();
  if (e == 0 || kept) {
    // The file has the table's name, or it is all that is left of the
    // table, and stays.
    InterlockedExchange(&pending, 0);
    t.temporary = false;
  }
  return e;
}

} // namespace nq::os
