// The Windows unit of os.hpp. ARCHITECTURE.md (How a table reaches its
// name, Windows) gives the three ways, the temporary names and what a
// killed run leaves; the comments here give the reason at each step.
#include "os/common.hpp"
#include "os/faults.hpp"
#include "os/memory.hpp"
#include "os/os.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <windows.h>

// The command-line words as the C run-time library parses them for wmain,
// in UTF-16, from msvcrt.dll, which every program here loads anyway.
struct crt_startup_info {
  int new_mode;
};
extern "C" int __wgetmainargs(int *count, wchar_t ***words,
                              wchar_t ***environment, int expand_wildcards,
                              crt_startup_info *startup);

namespace nq::os {

// Errors and their reasons.

const error out_of_memory = ERROR_NOT_ENOUGH_MEMORY;

bool not_found(error e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

namespace {

error last_error() { return static_cast<error>(GetLastError()); }

// Whether `c` ends a sentence: the period, and the ideographic and the
// full-width full stops with which Japanese and Chinese texts end.
bool full_stop(wchar_t c) { return c == L'.' || c == 0x3002 || c == 0xFF0E; }

} // namespace

// Errors of this unit's own, with the bit that Win32 leaves to
// applications.
constexpr error cannot_encrypt = 0x20000001;
constexpr error would_encrypt = 0x20000002;

const char *reason(error e) {
  if (e == cannot_encrypt)
    return "The table is encrypted, and the file system cannot encrypt its "
           "replacement";
  if (e == would_encrypt)
    return "The folder encrypts every new file, and the table is not "
           "encrypted";
  // The text stays until the next call.
  static wchar_t reason_wide[1024];
  static char reason_text[3 * 1024 + 32];
  // Line breaks become spaces: the message keeps to one line.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, static_cast<DWORD>(e), 0, reason_wide,
                           sizeof reason_wide / sizeof reason_wide[0], nullptr);
  bool insert = false;
  for (DWORD i = 0; i < n; ++i) {
    if (reason_wide[i] == L'\r' || reason_wide[i] == L'\n')
      reason_wide[i] = L' ';
    // A text with a place for a name or a number would say nothing true
    // with the place unfilled.
    if (reason_wide[i] == L'%' && i + 1 < n && reason_wide[i + 1] >= L'1' &&
        reason_wide[i + 1] <= L'9')
      insert = true;
  }
  // The text ends in a full stop, which the messages put back themselves.
  while (n > 0 && reason_wide[n - 1] == L' ')
    --n;
  if (n > 0 && full_stop(reason_wide[n - 1]))
    --n;
  const int size =
      n == 0 || insert
          ? 0
          : WideCharToMultiByte(CP_UTF8, 0, reason_wide, static_cast<int>(n),
                                reason_text, sizeof reason_text - 1, nullptr,
                                nullptr);
  if (size > 0) {
    reason_text[size] = '\0';
    return reason_text;
  }
  // No text for it: its number, as the system's tools give it.
  std::snprintf(reason_text, sizeof reason_text, "Error %lu",
                static_cast<unsigned long>(static_cast<DWORD>(e)));
  return reason_text;
}

// The system's calls.

namespace {

// The longest path that Windows takes, in UTF-16 units with its terminator.
constexpr int path_capacity = 32768;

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

// Another program may hold a file for a while (an indexer, a virus scanner,
// a synchronising client): such failures are tried again, within
// common::patience. A real denial of access is reported at once.
bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Whether a call that failed with `code` is to be tried again; if so, the
// pause before it has been waited.
bool wait_if_held(common::patience &p, DWORD code) {
  if (!held_by_another(code))
    return false;
  const std::uint32_t pause = p.next_pause();
  if (pause == 0)
    return false;
  Sleep(pause);
  return true;
}

// Opens the existing file `path`, shared with everyone, and tries again
// while another program holds it; `at` names the call for fails(), or is
// step::none. Returns the handle, or INVALID_HANDLE_VALUE with the error in
// `*e`.
HANDLE open_existing(const wchar_t *path, DWORD access, DWORD flags, step at,
                     error *e) {
  for (common::patience p;;) {
    const HANDLE h = fails(at)
                         ? INVALID_HANDLE_VALUE
                         : CreateFileW(path, access,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE |
                                           FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    *e = last_error();
    if (!wait_if_held(p, static_cast<DWORD>(*e)))
      return INVALID_HANDLE_VALUE;
  }
}

// input_file keeps its HANDLE as an intptr_t, as the C runtime does.
HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle); // NOLINT(performance-no-int-to-ptr)
}

std::intptr_t stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// Converts UTF-8 `text` into `out`; a name too long for any path is refused
// with Windows' own error for it.
error wide_path(const char *text, wchar_t *out) {
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out, path_capacity) == 0)
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER
               ? ERROR_FILENAME_EXCED_RANGE
               : last_error();
  return 0;
}

// Whether `path` begins with `prefix`.
bool begins(const wchar_t *path, const wchar_t *prefix) {
  return std::wcsncmp(path, prefix, std::wcslen(prefix)) == 0;
}

// Whether `path` begins with `prefix`, in any case.
bool begins_in_any_case(const wchar_t *path, const wchar_t *prefix) {
  const auto n = static_cast<int>(std::wcslen(prefix));
  return std::wcslen(path) >= static_cast<std::size_t>(n) &&
         CompareStringOrdinal(path, n, prefix, n, TRUE) == CSTR_EQUAL;
}

// Whether `path` is in the device namespace, \\.\NAME (\\.\NUL, which
// NUL.NQB becomes, a pipe, a port). full_path() has made a drive's or a
// share's path there \\?\ already.
bool device_path(const wchar_t *path) { return begins(path, L"\\\\.\\"); }

// Whether a path in the device namespace names a file on a drive or a
// share, through \\.\X:\ or \\.\UNC\.
bool file_in_device_namespace(const wchar_t *path) {
  if (!device_path(path))
    return false;
  const wchar_t letter = path[4];
  return begins_in_any_case(path + 4, L"UNC\\") ||
         (((letter >= L'A' && letter <= L'Z') ||
           (letter >= L'a' && letter <= L'z')) &&
          path[5] == L':' && path[6] == L'\\');
}

// `name` converted into `given`, and in `out` as a full path that no length
// limit applies to: \\?\ before a drive's path, \\?\UNC\ before a share's.
// The system makes it full first (the current directory, . and .., / as \),
// since a path with the prefix is taken as it stands. A device's name stays
// as it is.
error full_path(const char *name, wchar_t *given, wchar_t *out) {
  const error e = wide_path(name, given);
  if (e != 0)
    return e;
  const DWORD n = GetFullPathNameW(given, path_capacity, out, nullptr);
  if (n == 0)
    return last_error();
  if (n >= static_cast<DWORD>(path_capacity))
    return ERROR_FILENAME_EXCED_RANGE;
  const wchar_t *prefix = L"\\\\?\\";
  std::size_t skipped = 0;
  if (file_in_device_namespace(out)) {
    // A file on a disk, to be replaced as any table, not written over in
    // place as a device is.
    skipped = 4;
  } else if (device_path(out) || begins(out, L"\\\\?\\")) {
    prefix = L"";
  } else if (begins(out, L"\\\\")) {
    prefix = L"\\\\?\\UNC\\";
    skipped = 2;
  }
  const std::size_t p = std::wcslen(prefix);
  const std::size_t r = std::wcslen(out + skipped);
  if (p + r >= static_cast<std::size_t>(path_capacity))
    return ERROR_FILENAME_EXCED_RANGE;
  // The rest, with its NUL, moves to follow the prefix.
  std::wmemmove(out + p, out + skipped, r + 1);
  std::wmemcpy(out, prefix, p); // NOLINT(bugprone-not-null-terminated-result)
  return 0;
}

// Whether two paths are the same, in any case.
bool same_path(const wchar_t *a, const wchar_t *b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

} // namespace

// The process and Ctrl-C.

namespace {

// What the console control handler does about the temporary file when
// Ctrl-C, Ctrl-Break or closing the console window ends the program.
enum : LONG {
  nothing_pending, // there is none, or it has become the table
  system_deletes,  // it is marked, and goes as the process ends
  delete_by_name,  // the mark could not be set: the handler deletes it
  naming,          // it is being given the table's name: the handler waits
  table_named,     // the table has its name: the run ends as it succeeded
};

// The temporary file as the console control handler sees it. Windows runs
// the handler on a thread of its own and passes it nothing, so this is the
// unit's one object at file scope. It keeps a copy of the path rather than
// a pointer to the table's state, which the table frees while the handler
// may still be running.
struct handler_view {
  volatile LONG state = nothing_pending;
  wchar_t temporary_path[path_capacity];
};
handler_view handler;

void set_temporary_state(LONG s) { InterlockedExchange(&handler.state, s); }

// Tells the handler about the temporary file just made at `path`.
void show_handler(const wchar_t *path) {
  std::wcscpy(handler.temporary_path, path);
  set_temporary_state(delete_by_name);
}

// While the file is being named, deleting it by name could delete the only
// copy of the table, just renamed: the handler waits for that one call.
BOOL WINAPI remove_pending(DWORD) {
  LONG s = InterlockedCompareExchange(&handler.state, 0, 0);
  for (; s == naming; s = InterlockedCompareExchange(&handler.state, 0, 0))
    Sleep(1);
  if (s == table_named)
    return TRUE; // the run is at its end, and ends with its success
  if (s == delete_by_name)
    DeleteFileW(handler.temporary_path);
  return FALSE; // the default handler then ends the process
}

} // namespace

arguments prepare_process(int argc, char **argv) {
  SetConsoleCtrlHandler(remove_pending, TRUE);
  // The words as typed, whatever the code page: names need not be ASCII.
  // Without memory for them, the code page's words remain.
  int count = 0;
  wchar_t **words = nullptr;
  wchar_t **environment = nullptr;
  crt_startup_info startup = {0};
  if (__wgetmainargs(&count, &words, &environment, 0, &startup) < 0 ||
      words == nullptr)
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
      converts
          ? static_cast<char *>(std::malloc(pointers * sizeof(char *) + bytes))
          : nullptr;
  if (storage == nullptr)
    return {argc, argv};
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
  return {count, list};
}

// Standard output.

namespace {

// Bytes of a message handed to the system at a time.
constexpr std::size_t message_piece = 4096;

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

// A console shows UTF-16 whatever its code page, which belongs to every
// program sharing the console: messages are converted here, and the code
// page is never touched, so a killed run cannot leave it changed. A UTF-8
// sequence cut at the end of one write waits in `carried` for the next.
struct console_output {
  unsigned char bytes[2 * message_piece + 4];
  std::size_t carried = 0;
  wchar_t text[2 * message_piece + 4];
};

error write_console(console_output &c, HANDLE out, const char *p,
                    std::size_t size) {
  while (size > 0) {
    std::size_t made = 0;
    const std::size_t taken = common::with_crlf(
        p, size, reinterpret_cast<char *>(c.bytes) + c.carried,
        2 * message_piece, &made);
    p += taken;
    size -= taken;
    const std::size_t filled = c.carried + made;
    const std::size_t whole = whole_sequences(c.bytes, filled);
    const int units =
        whole == 0 ? 0
                   : MultiByteToWideChar(
                         CP_UTF8, 0, reinterpret_cast<char *>(c.bytes),
                         static_cast<int>(whole), c.text,
                         static_cast<int>(sizeof c.text / sizeof c.text[0]));
    c.carried = filled - whole;
    std::memmove(c.bytes, c.bytes + whole, c.carried);
    if (whole != 0 && units == 0)
      return last_error();
    for (int done = 0; done < units;) {
      DWORD n = 0;
      if (WriteConsoleW(out, c.text + done, static_cast<DWORD>(units - done),
                        &n, nullptr) == 0)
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

} // namespace

bool standard_output_is_terminal() {
  return is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

// Messages to a file or a pipe are UTF-8 with CR LF line ends, so that every
// name comes through whatever the code page.
error write_standard_output(const void *data, std::size_t size) {
  // What one write leaves to the next is the process's, as standard output
  // is.
  static console_output console;
  static char piece[2 * message_piece];
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const char *p = static_cast<const char *>(data);
  if (is_console(out))
    return write_console(console, out, p, size);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return ERROR_INVALID_HANDLE;
  return common::write_with_crlf(p, size, piece, sizeof piece,
                                 [out](const char *bytes, std::size_t n) {
                                   return write_all(out, bytes, n);
                                 });
}

// The number text file.

input_file::~input_file() {
  if (handle_ != -1)
    CloseHandle(handle_of(handle_));
}

// A directory is refused by CreateFileW itself, without backup semantics.
error input_file::open(const char *name) {
  wchar_t given[path_capacity];
  wchar_t input_path[path_capacity];
  error failure = full_path(name, given, input_path);
  if (failure != 0)
    return failure;
  // A reserved device name (AUX, COM1, LPT1, CON), which the system makes
  // \\.\NAME in any directory, is refused unopened: opening a serial port
  // changes its control lines, and nobody means one. NUL reads as an empty
  // table, as on DOS.
  if (!device_path(given) && device_path(input_path) &&
      !same_path(input_path, L"\\\\.\\NUL"))
    return ERROR_FILE_NOT_FOUND;
  pause_at(stop::input);
  const HANDLE h = open_existing(
      input_path, GENERIC_READ,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, step::input, &failure);
  if (h == INVALID_HANDLE_VALUE)
    return failure;
  // A character device named as \\.\NAME would be waited on for ever.
  if (GetFileType(h) == FILE_TYPE_CHAR &&
      !same_path(input_path, L"\\\\.\\NUL")) {
    CloseHandle(h);
    return ERROR_FILE_NOT_FOUND;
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
    *e = static_cast<error>(failure);
    return -1;
  }
  return static_cast<long>(got);
}

// The value table file.

namespace {

// How the table reaches its name, chosen once in create(); commit() goes
// that way or fails.
enum class way {
  new_table, // nothing has the name: the table takes it, replacing nothing
  replace,   // the very file that create() looked at is replaced
  in_place,  // a device or a pipe is written to as it stands
};

// This process's user and the owner of the files it makes, read from its
// token once.
struct process_identity {
  bool known = false;
  bool differs = false; // the owner is another (a run with raised rights)
  alignas(8) unsigned char user[256];
  alignas(8) unsigned char owner[256];
};

// A table file's state, named here rather than as table_file::state so
// that the helpers below may take it.
struct table_state {
  // The table's full path, and the temporary file's beside it.
  wchar_t path[path_capacity];
  wchar_t temporary_path[path_capacity];
  HANDLE handle = INVALID_HANDLE_VALUE;
  way how = way::new_table;
  bool temporary = false; // the temporary file exists under its name
  bool marked = false;    // and is to be deleted at its close
  bool copied = false;    // the table was copied into through a link
  DWORD attributes = 0;   // the replaced table's, to be kept
  // The old table as create() saw it, which tells which file it is.
  BY_HANDLE_FILE_INFORMATION old_file = {};
  // What the new table takes of the old one's security descriptor.
  bool copy_dacl = false;
  bool protected_dacl = false;
  bool copy_owner = false;
  // The temporary file is made this user's, where this run's files would
  // get another owner.
  bool own_owner = false;
  // What the old table is beside its data.
  bool encrypted = false;
  bool compressed = false;
  bool labelled = false;
  // The old table's owner, group and DACL, and its label, as the system
  // gives them.
  alignas(8) unsigned char old_security[65536];
  alignas(8) unsigned char label_security[4096];
  process_identity me;
  // Until the system says that it cannot delete with POSIX semantics.
  bool posix_delete = true;
};

} // namespace

struct table_file::state : table_state {};

namespace {

// Errors by which a file system says that it does not do what was asked
// (FAT has no named streams; wine and Windows before 10 no renaming with
// POSIX semantics; Samba may answer a newer class of call with "invalid
// level").
bool unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED ||
         code == ERROR_INVALID_LEVEL;
}

// FileDispositionInfoEx and its flags, which headers name only for newer
// systems.
constexpr auto disposition_with_flags =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD delete_flag = 0x1; // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD posix_flag = 0x2;  // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS

// Marks the open file `handle` to be deleted when its last handle closes,
// or unmarks it: a process that dies, even by TerminateProcess, then leaves
// nothing. With POSIX semantics, where the system has them, the name goes as
// this handle closes even while a scanner or a backup agent has the file
// open, so that no later run finds the name taken.
bool set_disposition(table_state &t, HANDLE handle, bool yes) {
  DWORD flags = yes ? delete_flag | posix_flag : 0;
  if (t.posix_delete) {
    if (!fails(step::disposition_posix) &&
        SetFileInformationByHandle(handle, disposition_with_flags, &flags,
                                   sizeof flags) != 0)
      return true;
    t.posix_delete = !unsupported(GetLastError());
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = yes ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

bool delete_on_close(table_state &t, HANDLE handle, bool yes) {
  if (fails(yes ? step::mark : step::unmark))
    return false;
  return set_disposition(t, handle, yes);
}

// Opens a device or a pipe at the table's path for writing in place.
error open_in_place(table_state &t) {
  error e = 0;
  t.how = way::in_place;
  t.handle = open_existing(t.path, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
                           step::none, &e);
  return t.handle == INVALID_HANDLE_VALUE ? e : 0;
}

// Whether `sd` holds a DACL (FAT and exFAT give none), which the new table
// is then made with, and whether it is protected from inheritance. Entries
// marked inherited are kept too: a table moved in from another directory
// has ones that this directory would not give.
bool has_dacl(PSECURITY_DESCRIPTOR sd, bool *protected_dacl) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) == 0 ||
      present == FALSE)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  *protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

// This process's user, and whether its files get another owner (the
// Administrators group, in a run with raised rights), which then tells
// nothing of whose a file is.
PSID process_user(process_identity &me, bool *other_owner) {
  if (!me.known) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
      return nullptr;
    DWORD size = 0;
    me.known = GetTokenInformation(token, TokenUser, me.user, sizeof me.user,
                                   &size) != 0 &&
               GetTokenInformation(token, TokenOwner, me.owner, sizeof me.owner,
                                   &size) != 0;
    CloseHandle(token);
    if (!me.known)
      return nullptr;
    me.differs =
        EqualSid(reinterpret_cast<TOKEN_USER *>(me.user)->User.Sid,
                 reinterpret_cast<TOKEN_OWNER *>(me.owner)->Owner) == 0;
  }
  if (other_owner != nullptr)
    *other_owner = me.differs;
  return reinterpret_cast<TOKEN_USER *>(me.user)->User.Sid;
}

// How the owner in `sd` stands to this process's user. The Administrators
// group, which every administrator's run with raised rights gives its
// files, is another.
enum class owner_is { unknown, ours, other };

owner_is whose(process_identity &me, PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) == 0 ||
      owner == nullptr)
    return owner_is::unknown;
  const PSID user = process_user(me, nullptr);
  if (user == nullptr)
    return owner_is::unknown;
  return EqualSid(user, owner) != 0 ? owner_is::ours : owner_is::other;
}

// Whether the open file `handle` has the DACL in `sd` already, as a new
// file does where its directory gives the same entries.
bool same_dacl(HANDLE handle, PSECURITY_DESCRIPTOR sd) {
  alignas(8) unsigned char own[65536];
  DWORD size = 0;
  if (GetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, own,
                              sizeof own, &size) == 0)
    return false;
  BOOL present[2] = {};
  BOOL defaulted = FALSE;
  PACL dacl[2] = {};
  SECURITY_DESCRIPTOR_CONTROL control[2] = {};
  DWORD revision = 0;
  const PSECURITY_DESCRIPTOR both[2] = {own, sd};
  for (int i = 0; i < 2; ++i)
    if (GetSecurityDescriptorDacl(both[i], &present[i], &dacl[i], &defaulted) ==
            0 ||
        GetSecurityDescriptorControl(both[i], &control[i], &revision) == 0 ||
        present[i] == FALSE)
      return false;
  if (dacl[0] == nullptr || dacl[1] == nullptr)
    return dacl[0] == dacl[1];
  return (control[0] & SE_DACL_PROTECTED) == (control[1] & SE_DACL_PROTECTED) &&
         dacl[0]->AclSize == dacl[1]->AclSize &&
         std::memcmp(dacl[0], dacl[1], dacl[0]->AclSize) == 0;
}

// Whether this process may write the file whose owner, group and DACL
// `sd` holds, as the system would judge an open for writing, without such
// an open. Where that cannot be told, the replacement decides.
bool may_write(PSECURITY_DESCRIPTOR sd) {
  if (fails(step::may_write))
    return false;
  HANDLE process_token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY,
                       &process_token) == 0)
    return true;
  HANDLE token = nullptr;
  const bool duplicated =
      DuplicateToken(process_token, SecurityIdentification, &token) != 0;
  CloseHandle(process_token);
  if (!duplicated)
    return true;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                             FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges = {};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = TRUE;
  if (AccessCheck(sd, token, FILE_WRITE_DATA, &mapping, &privileges,
                  &privileges_size, &granted, &allowed) == 0)
    allowed = TRUE;
  CloseHandle(token);
  return allowed != 0;
}

// Whether the file open as `old` is on another machine's volume (a share),
// whose server grants access by accounts and rules of its own.
bool remote_volume(HANDLE old) {
  FILE_REMOTE_PROTOCOL_INFO info = {};
  info.StructureVersion = 1;
  info.StructureSize = sizeof info;
  return fails(step::remote) ||
         GetFileInformationByHandleEx(old, FileRemoteProtocolInfo, &info,
                                      sizeof info) != 0;
}

// Whether the server lets this user write the table at `path`, asked by an
// open for writing, which changes nothing. Another program's hold of the
// table is no answer; the replacement then decides.
error server_allows_writing(const wchar_t *path) {
  const HANDLE h =
      CreateFileW(path, FILE_WRITE_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return 0;
  }
  const DWORD failure = GetLastError();
  return held_by_another(failure) ? 0 : static_cast<error>(failure);
}

// Reads the old table's mandatory label (no read up, no write up, a level)
// on its own: a file system or a server may not know of labels.
bool read_label(table_state &t, HANDLE old) {
  DWORD size = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL sacl = nullptr;
  return GetKernelObjectSecurity(old, LABEL_SECURITY_INFORMATION,
                                 t.label_security, sizeof t.label_security,
                                 &size) != 0 &&
         GetSecurityDescriptorSacl(t.label_security, &present, &sacl,
                                   &defaulted) != 0 &&
         present != FALSE && sacl != nullptr && sacl->AceCount > 0;
}

// Reads the old table's owner, group and DACL through `old`. A table that
// the user may not write is refused, as fopen refuses it, not replaced
// behind its ACL's back: on a share as its server answers, elsewhere as
// this machine judges the DACL.
error read_old_security(table_state &t, HANDLE old) {
  const bool remote = remote_volume(old);
  if (remote) {
    const error e = server_allows_writing(t.path);
    if (e != 0)
      return e;
  }
  DWORD size = 0;
  if (fails(step::security) ||
      GetKernelObjectSecurity(
          old,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
              DACL_SECURITY_INFORMATION,
          t.old_security, sizeof t.old_security, &size) == 0) {
    const DWORD failure = GetLastError();
    return unsupported(failure) ? 0 : static_cast<error>(failure);
  }
  if (!remote && !may_write(t.old_security))
    return ERROR_ACCESS_DENIED;
  t.copy_dacl = has_dacl(t.old_security, &t.protected_dacl);
  t.copy_owner = whose(t.me, t.old_security) == owner_is::other;
  return 0;
}

// Reads the information of the file at the table's path, a link there not
// followed, into `*seen`. Returns 0; or the error of the open,
// ERROR_FILE_NOT_FOUND where nothing is there; or ERROR_FILE_EXISTS where
// what was opened gives no information.
DWORD at_table_name(const table_state &t, BY_HANDLE_FILE_INFORMATION *seen) {
  const HANDLE h = CreateFileW(
      t.path, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError();
  const bool got = GetFileInformationByHandle(h, seen) != 0;
  CloseHandle(h);
  return got ? 0 : ERROR_FILE_EXISTS;
}

// Whether `a` and `b` tell of one file: the same volume and file index.
bool one_file(const BY_HANDLE_FILE_INFORMATION &a,
              const BY_HANDLE_FILE_INFORMATION &b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether the table's path is the file open as `old` itself, not a link.
bool name_is_file(const table_state &t, HANDLE old) {
  if (fails(step::link_at_name))
    return false;
  BY_HANDLE_FILE_INFORMATION at_name;
  BY_HANDLE_FILE_INFORMATION opened;
  return at_table_name(t, &at_name) == 0 &&
         GetFileInformationByHandle(old, &opened) != 0 &&
         (at_name.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         one_file(at_name, opened);
}

// Makes t.path the path of the file open as `old`, every link followed, so
// that the file is replaced and a link stays a link. A volume without a
// drive letter (a RAM disk, one mounted in a folder) has a GUID path still.
// Where neither can be had, the given path stands if it is no link; a link
// is refused rather than replaced by a file.
error final_path(table_state &t, HANDLE old) {
  wchar_t final[path_capacity];
  error e = ERROR_FILENAME_EXCED_RANGE;
  const DWORD volumes[] = {VOLUME_NAME_DOS, VOLUME_NAME_GUID};
  for (const DWORD volume : volumes) {
    const DWORD n =
        fails(step::final_path)
            ? 0
            : GetFinalPathNameByHandleW(old, final, path_capacity,
                                        FILE_NAME_NORMALIZED | volume);
    if (n != 0 && n < static_cast<DWORD>(path_capacity)) {
      std::wcscpy(t.path, final);
      return 0;
    }
    if (n == 0)
      e = last_error();
  }
  return name_is_file(t, old) ? 0 : e;
}

// Looks at the old table through `old`, which it closes: a read-only table
// is refused, as fopen refuses it, not replaced.
error look_at_old_table(table_state &t, HANDLE old) {
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = GetFileInformationByHandle(old, &information) != 0;
  error e = 0;
  if (known && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    e = ERROR_ACCESS_DENIED;
  } else {
    if (known) {
      t.attributes = information.dwFileAttributes &
                     (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      t.old_file = information;
      t.encrypted = fails(step::encrypted) || (information.dwFileAttributes &
                                               FILE_ATTRIBUTE_ENCRYPTED) != 0;
      t.compressed =
          fails(step::compressed) ||
          (information.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    }
    e = read_old_security(t, old);
    if (e == 0)
      t.labelled = read_label(t, old);
  }
  if (e == 0)
    e = final_path(t, old);
  if (e == 0)
    t.how = way::replace;
  CloseHandle(old);
  return e;
}

// Copies all of `from`, from where it stands, to `to`.
error copy_rest(HANDLE from, HANDLE to) {
  unsigned char copy_block[65536];
  for (;;) {
    DWORD got = 0;
    if (ReadFile(from, copy_block, sizeof copy_block, &got, nullptr) == 0)
      return last_error();
    if (got == 0)
      return 0;
    const error e = write_all(to, reinterpret_cast<char *>(copy_block), got);
    if (e != 0)
      return e;
  }
}

// Copies one named stream, ":NAME:$DATA" in `stream`, of the old table to
// the temporary file.
error copy_stream(const table_state &t, const wchar_t *stream) {
  wchar_t stream_from[path_capacity + 300];
  wchar_t stream_to[path_capacity + 300];
  std::size_t length = std::wcslen(stream);
  const std::size_t suffix = std::wcslen(L":$DATA");
  if (length > suffix && same_path(stream + length - suffix, L":$DATA"))
    length -= suffix;
  std::wcscpy(stream_from, t.path);
  std::wcsncat(stream_from, stream, length);
  std::wcscpy(stream_to, t.temporary_path);
  std::wcsncat(stream_to, stream, length);
  error failure = 0;
  const HANDLE from =
      open_existing(stream_from, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN,
                    step::none, &failure);
  if (from == INVALID_HANDLE_VALUE)
    return failure;
  const HANDLE to = CreateFileW(stream_to, GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (to == INVALID_HANDLE_VALUE) {
    const error e = last_error();
    CloseHandle(from);
    return e;
  }
  error e = copy_rest(from, to);
  CloseHandle(from);
  if (CloseHandle(to) == 0 && e == 0)
    e = last_error();
  return e;
}

// Carries the old table's named streams (a summary, a tag) over to the
// temporary file. Zone.Identifier is not: this table was made here.
error copy_streams(const table_state &t) {
  pause_at(stop::streams);
  WIN32_FIND_STREAM_DATA found;
  const HANDLE search =
      fails(step::streams)
          ? INVALID_HANDLE_VALUE
          : FindFirstStreamW(t.path, FindStreamInfoStandard, &found, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    return failure == ERROR_HANDLE_EOF || unsupported(failure)
               ? 0
               : static_cast<error>(failure);
  }
  error e = 0;
  do {
    if (!same_path(found.cStreamName, L"::$DATA") &&
        !same_path(found.cStreamName, L":Zone.Identifier:$DATA"))
      e = copy_stream(t, found.cStreamName);
  } while (e == 0 && FindNextStreamW(search, &found) != 0);
  if (e == 0 && GetLastError() != ERROR_HANDLE_EOF)
    e = last_error();
  FindClose(search);
  return e;
}

// The temporary file's names: ten derived from the table's name, so that a
// later run finds a leftover by name alone, without listing the folder;
// and, where all ten are held, random ones, which no run looks for.
constexpr std::size_t longest_name = 255; // UTF-16 units in one name
constexpr std::size_t unique_digits = 8;
constexpr int derived_names = 10;

// A hash of the table's last name, in any case, for a temporary name where
// that name is too long to be part of it.
std::uint32_t name_hash(const wchar_t *name) {
  std::uint32_t h = 2166136261u;
  for (; *name != L'\0'; ++name) {
    wchar_t c = *name;
    if (c >= L'a' && c <= L'z')
      c = static_cast<wchar_t>(c - L'a' + L'A');
    h = (h ^ static_cast<std::uint32_t>(c)) * 16777619u;
  }
  return h;
}

// Puts in `out` a name for the temporary file of the table at `path`, whose
// directory part is `directory` long: the name of `slot` (0 to
// derived_names - 1) of those above, or with `names` the next random one.
// False where it is too long.
bool temporary_name(const wchar_t *path, std::size_t directory, int slot,
                    common::unique_names *names, wchar_t *out) {
  const wchar_t *const table_name = path + directory;
  const std::size_t table = std::wcslen(table_name);
  const std::size_t ending = names != nullptr ? 1 + unique_digits
                             : slot == 0      ? 4
                                              : 2;
  const bool after_table = 1 + table + ending <= longest_name;
  const std::size_t length =
      directory + (after_table ? 1 + table : 9 + unique_digits) + ending;
  if (length >= static_cast<std::size_t>(path_capacity))
    return false;
  std::wmemcpy(out, path, directory);
  std::size_t at = directory;
  if (after_table) {
    out[at++] = L'.';
    std::wmemcpy(out + at, table_name, table);
    at += table;
  } else {
    std::wmemcpy(out + at, L".nqtable-", 9);
    at += 9;
    const wchar_t *const hex = L"0123456789abcdef";
    std::uint32_t h = name_hash(table_name);
    for (std::size_t i = 0; i < unique_digits; ++i, h >>= 4)
      out[at + unique_digits - 1 - i] = hex[h & 15];
    at += unique_digits;
  }
  if (names != nullptr) {
    char unique[unique_digits];
    names->next(unique, sizeof unique, "0123456789abcdef", 16);
    out[at++] = L'.';
    for (const char c : unique)
      out[at++] = static_cast<wchar_t>(c);
  } else if (slot == 0) {
    std::wmemcpy(out + at, L".new", 4);
    at += 4;
  } else {
    out[at++] = L'.';
    out[at++] = static_cast<wchar_t>(L'0' + slot);
  }
  out[at] = L'\0';
  return true;
}

// Whether the file of `information` is the table itself, by another name:
// what a run killed just after hard-linking a new table leaves.
bool second_name_of_table(const table_state &t,
                          const BY_HANDLE_FILE_INFORMATION &information) {
  BY_HANDLE_FILE_INFORMATION seen;
  return at_table_name(t, &seen) == 0 && one_file(seen, information);
}

// Whether the owner in `sd` says whose the file is. A volume without
// persistent ACLs (FAT, exFAT) gives every file the same owner, and a share
// may give its server's accounts, which this machine does not know.
bool owner_tells(HANDLE h, PSECURITY_DESCRIPTOR sd) {
  DWORD flags = 0;
  if (fails(step::volume_acls) ||
      GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags,
                                    nullptr, 0) == 0 ||
      (flags & FILE_PERSISTENT_ACLS) == 0)
    return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) == 0 ||
      owner == nullptr)
    return true;
  wchar_t account[256];
  wchar_t domain[256];
  DWORD account_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  return !((fails(step::owner_lookup) ||
            LookupAccountSidW(nullptr, owner, account, &account_size, domain,
                              &domain_size, &use) == 0) &&
           GetLastError() == ERROR_NONE_MAPPED);
}

// Removes the file at `path`, one of the table's temporary names, if it is
// a leftover: hidden, no folder and no reparse point, no other name but the
// table's, this user's where its owner tells, and open nowhere (a live
// run's file refuses an open that shares nothing). Anything else there is
// left alone, and this run takes another name.
bool clear_leftover(table_state &t, const wchar_t *path) {
  const HANDLE h = CreateFileW(
      path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION information;
  alignas(8) unsigned char owner[4096];
  DWORD size = 0;
  const bool left =
      GetFileInformationByHandle(h, &information) != 0 &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0 &&
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      (information.nNumberOfLinks == 1 ||
       (information.nNumberOfLinks == 2 &&
        second_name_of_table(t, information))) &&
      GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, owner,
                              sizeof owner, &size) != 0 &&
      (!owner_tells(h, owner) || whose(t.me, owner) == owner_is::ours);
  const bool cleared = left && set_disposition(t, h, true);
  CloseHandle(h);
  return cleared;
}

// Removes what killed runs of the table left under its temporary names
// other than `slot`, which this run has taken.
void clear_other_leftovers(table_state &t, std::size_t directory, int slot) {
  wchar_t other_temporary[path_capacity];
  for (int other = 0; other < derived_names; ++other)
    if (other != slot &&
        temporary_name(t.path, directory, other, nullptr, other_temporary))
      clear_leftover(t, other_temporary);
}

// Makes `creation_security` the security that the temporary file is made
// with: the old table's DACL, its label and, where it is another's, its
// owner.
PSECURITY_DESCRIPTOR new_security(table_state &t,
                                  SECURITY_DESCRIPTOR &creation_security,
                                  bool with_owner, bool protect) {
  InitializeSecurityDescriptor(&creation_security,
                               SECURITY_DESCRIPTOR_REVISION);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (t.copy_dacl &&
      GetSecurityDescriptorDacl(t.old_security, &present, &dacl, &defaulted) !=
          0 &&
      present != FALSE) {
    SetSecurityDescriptorDacl(&creation_security, TRUE, dacl, FALSE);
    if (protect)
      SetSecurityDescriptorControl(&creation_security, SE_DACL_PROTECTED,
                                   SE_DACL_PROTECTED);
  }
  PSID owner = nullptr;
  if (!with_owner ||
      GetSecurityDescriptorOwner(t.old_security, &owner, &defaulted) == 0)
    owner = nullptr;
  if (owner == nullptr && t.own_owner)
    owner = process_user(t.me, nullptr);
  if (owner != nullptr)
    SetSecurityDescriptorOwner(&creation_security, owner, FALSE);
  PACL sacl = nullptr;
  if (t.labelled &&
      GetSecurityDescriptorSacl(t.label_security, &present, &sacl,
                                &defaulted) != 0 &&
      present != FALSE)
    SetSecurityDescriptorSacl(&creation_security, TRUE, sacl, FALSE);
  return &creation_security;
}

// Gives the temporary file, made with the old table's DACL protected so
// that this directory's entries do not join it, that DACL as the old table
// has it, protected or not; a file system that changed it is overruled.
error settle_dacl(table_state &t) {
  if (same_dacl(t.handle, t.old_security))
    return 0;
  if (fails(step::dacl) ||
      SetKernelObjectSecurity(t.handle,
                              DACL_SECURITY_INFORMATION |
                                  (t.protected_dacl
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION),
                              t.old_security) == 0)
    return last_error();
  return 0;
}

// Creates the temporary file beside the table with the security that it
// keeps, since a handle keeps its access when the DACL changes and after
// the rename: nobody whom the old table shut out may open the new one at
// any moment. A share may grant "Change" without the right to set a DACL;
// the DACL is then given at the creation alone.
error name_temporary(table_state &t) {
  const std::size_t directory = common::directory_length(t.path);
  bool with_owner = t.copy_owner;
  bool may_set_dacl = t.copy_dacl;
  // A run with raised rights makes its files its user's, so that the next
  // one finds what it left as its own, not as any administrator's.
  if (!with_owner && process_user(t.me, &t.own_owner) == nullptr)
    t.own_owner = false;
  common::unique_names names(GetCurrentProcessId() * 2654435761u ^
                             GetTickCount());
  common::patience held;
  int slot = 0;
  bool cleared = false; // what was at the name has been removed
  // A name pending deletion (a leftover just removed, a failed run's file
  // that a scanner still holds) refuses any create as a denial of access;
  // only a denial at a second name is this run's, which then gives up the
  // owner, and then the right to set the DACL.
  bool denied_once = false;
  if (!temporary_name(t.path, directory, slot, nullptr, t.temporary_path)) {
    slot = derived_names;
    if (!temporary_name(t.path, directory, slot, &names, t.temporary_path))
      return ERROR_FILENAME_EXCED_RANGE;
  }
  SECURITY_DESCRIPTOR creation_security;
  for (int attempt = 0; attempt < 100;) {
    const bool secured = t.copy_dacl || with_owner || t.own_owner || t.labelled;
    SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
    if (secured)
      security.lpSecurityDescriptor =
          new_security(t, creation_security, with_owner,
                       may_set_dacl ? true : t.protected_dacl);
    const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL |
                         FILE_WRITE_ATTRIBUTES |
                         (may_set_dacl ? WRITE_DAC : 0) |
                         (with_owner ? WRITE_OWNER : 0);
    const HANDLE h =
        fails(step::create) || (t.copy_dacl && fails(step::dacl)) ||
                (cleared && fails(step::recreate))
            ? INVALID_HANDLE_VALUE
            : CreateFileW(
                  t.temporary_path, access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  secured ? &security : nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                      (t.encrypted ? FILE_ATTRIBUTE_ENCRYPTED : 0),
                  nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      t.handle = h;
      t.temporary = true;
      show_handler(t.temporary_path);
      pause_at(stop::created);
      clear_other_leftovers(t, directory, slot);
      return may_set_dacl ? settle_dacl(t) : 0;
    }
    const DWORD failure = GetLastError();
    bool another_name = false;
    if (failure == ERROR_ACCESS_DENIED && !denied_once) {
      denied_once = true;
      another_name = true;
    } else if (with_owner && (failure == ERROR_ACCESS_DENIED ||
                              failure == ERROR_INVALID_OWNER ||
                              failure == ERROR_PRIVILEGE_NOT_HELD)) {
      // The owner is kept where that is allowed, and only there.
      with_owner = false;
      t.copy_owner = false;
    } else if (t.own_owner && (failure == ERROR_INVALID_OWNER ||
                               failure == ERROR_PRIVILEGE_NOT_HELD)) {
      t.own_owner = false;
    } else if (may_set_dacl && failure == ERROR_ACCESS_DENIED) {
      may_set_dacl = false;
    } else if (failure == ERROR_FILE_EXISTS ||
               failure == ERROR_ALREADY_EXISTS) {
      if (slot < derived_names && !cleared &&
          clear_leftover(t, t.temporary_path)) {
        cleared = true;
        continue;
      }
      another_name = true;
    } else if (!wait_if_held(held, failure)) {
      return static_cast<error>(failure);
    }
    if (another_name) {
      ++attempt;
      cleared = false;
      if (slot < derived_names)
        ++slot;
      if (!temporary_name(t.path, directory, slot,
                          slot < derived_names ? nullptr : &names,
                          t.temporary_path))
        return ERROR_FILENAME_EXCED_RANGE;
    }
  }
  return ERROR_FILE_EXISTS;
}

// Makes the temporary file encrypted and compressed as the old table is. A
// new file is encrypted in an encrypted folder whatever it is asked, and
// compressed in a compressed one; what cannot be matched is refused before
// anything is converted.
error carry_what_table_is(const table_state &t) {
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(t.handle, &information) == 0)
    return last_error();
  const bool encrypted =
      fails(step::encrypts) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  if (t.encrypted && !encrypted)
    return cannot_encrypt;
  if (!t.encrypted && encrypted)
    return would_encrypt;
  const bool compressed =
      (information.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  if (t.compressed != compressed) {
    USHORT format =
        t.compressed ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD done = 0;
    if (fails(step::compress) ||
        DeviceIoControl(t.handle, FSCTL_SET_COMPRESSION, &format, sizeof format,
                        nullptr, 0, &done, nullptr) == 0)
      return last_error();
  }
  return 0;
}

// Deletes the closed temporary file by name where it could not be marked;
// a virus scanner may hold it a while.
void remove_temporary(table_state &t) {
  if (!t.temporary)
    return;
  if (!t.marked)
    for (common::patience p;
         (fails(step::delete_file) || DeleteFileW(t.temporary_path) == 0) &&
         wait_if_held(p, GetLastError());) {
    }
  t.temporary = false;
  set_temporary_state(nothing_pending);
}

// FileRenameInfoEx, which headers name only for newer systems.
constexpr auto rename_with_flags = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Room for a FILE_RENAME_INFO with any path.
struct rename_buffer {
  alignas(
      FILE_RENAME_INFO) unsigned char bytes[sizeof(FILE_RENAME_INFO) +
                                            path_capacity * sizeof(wchar_t)];
};

// Fills `buffer` with a renaming to `path`; returns its size.
DWORD rename_to(const wchar_t *path, rename_buffer &buffer) {
  auto *const info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.bytes);
  const std::size_t length = std::wcslen(path);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  std::wmemcpy(info->FileName, path, length + 1);
  return static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) +
                            (length + 1) * sizeof(wchar_t));
}

// Renames the temporary file to the table's name in one step, so that the
// name never leads nowhere: over what is there only if `replace`. POSIX
// semantics replace a table that another program has open with
// FILE_SHARE_DELETE; where the system lacks them (wine, Windows before 10,
// FAT), the plain rename does it. `*held` tells a refusal that another
// program's hold of the table causes.
DWORD rename_to_name(const table_state &t, bool replace, bool *held) {
  const HANDLE handle = t.handle;
  rename_buffer buffer;
  auto *const info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.bytes);
  const DWORD size = rename_to(t.path, buffer);
  info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS |
                (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
  if (!fails(step::rename) &&
      SetFileInformationByHandle(handle, rename_with_flags, info, size) != 0)
    return 0;
  DWORD failure = GetLastError();
  if (unsupported(failure)) {
    info->Flags = 0;
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    if (!fails(step::rename_plain) &&
        SetFileInformationByHandle(handle, FileRenameInfo, info, size) != 0)
      return 0;
    failure = GetLastError();
  }
  // Replacing a file that another program has open is refused as a denial
  // of access. An open to delete it that shares nothing tells the two
  // apart: only another's open makes it a sharing violation.
  if (replace && failure == ERROR_ACCESS_DENIED) {
    const HANDLE probe = CreateFileW(t.path, DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    *held = probe == INVALID_HANDLE_VALUE && held_by_another(GetLastError());
    if (probe != INVALID_HANDLE_VALUE)
      CloseHandle(probe);
  }
  return failure;
}

// Replaces the old table, once the name is seen to lead to it still. A
// name that leads nowhere now takes the table as new; another file there,
// which create() did not judge, fails the run.
DWORD replace_old_table(table_state &t, bool *held, bool *named) {
  BY_HANDLE_FILE_INFORMATION seen = {};
  DWORD leads =
      fails(step::still_there) ? GetLastError() : at_table_name(t, &seen);
  if (leads == 0 && !one_file(seen, t.old_file))
    leads = ERROR_FILE_EXISTS;
  if (leads != 0 && leads != ERROR_FILE_NOT_FOUND)
    return leads;
  const DWORD renamed = rename_to_name(t, leads == 0, held);
  if (renamed == 0) {
    *named = true;
    t.temporary = false;
  }
  return renamed;
}

// The table's name is a symbolic link to nothing: the temporary file is
// copied into the file that the link creates, which is marked for deletion
// until it is whole and on the disk, and the link stays a link.
DWORD write_through_link(table_state &t, bool *named) {
  const HANDLE out =
      fails(step::through_link)
          ? INVALID_HANDLE_VALUE
          : CreateFileW(t.path, GENERIC_WRITE | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
  if (out == INVALID_HANDLE_VALUE)
    return GetLastError();
  // A file that has come since is not this run's to fill. An empty one may
  // have been made by this very call, as wine tells it.
  LARGE_INTEGER size = {};
  if (GetFileSizeEx(out, &size) == 0 || size.QuadPart != 0) {
    CloseHandle(out);
    return ERROR_ALREADY_EXISTS;
  }
  const bool out_marked = delete_on_close(t, out, true);
  if (!t.marked && delete_on_close(t, t.handle, true)) {
    t.marked = true;
    set_temporary_state(system_deletes);
  }
  LARGE_INTEGER start = {};
  error e = SetFilePointerEx(t.handle, start, nullptr, FILE_BEGIN) != 0
                ? copy_rest(t.handle, out)
                : last_error();
  if (e == 0 && FlushFileBuffers(out) == 0)
    e = last_error();
  if (e == 0 && out_marked && !delete_on_close(t, out, false))
    e = last_error();
  if (CloseHandle(out) == 0 && e == 0)
    e = last_error();
  if (e == 0) {
    *named = true;
    t.copied = true;
  }
  return static_cast<DWORD>(e);
}

// Gives a new table its name, replacing nothing: a file that has come there
// since create() fails the run. A hard link does it, and the temporary name
// goes at the close. Where there are no hard links (FAT, exFAT, some shares
// and synchronised folders), a rename that replaces nothing does it, or
// fails with the reason.
DWORD name_new_table(table_state &t, bool *held, bool *named) {
  if (!fails(step::link) &&
      CreateHardLinkW(t.path, t.temporary_path, nullptr) != 0) {
    *named = true;
    pause_at(stop::linked);
    if (delete_on_close(t, t.handle, true))
      t.marked = true;
    return 0;
  }
  const DWORD failure = GetLastError();
  if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) {
    const DWORD seen = GetFileAttributesW(t.path);
    if (seen == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      const DWORD through = write_through_link(t, named);
      if (through != ERROR_ALREADY_EXISTS)
        return through;
    }
    return ERROR_FILE_EXISTS;
  }
  if (held_by_another(failure))
    return failure;
  const DWORD renamed = rename_to_name(t, false, held);
  if (renamed == 0) {
    *named = true;
    t.temporary = false;
  }
  return renamed;
}

// Puts the complete temporary file in the table's place. A marked file
// cannot be renamed, so the mark is lifted for each attempt alone: a run
// killed while it waits for another program leaves nothing.
error put_in_place(table_state &t) {
  for (common::patience p;;) {
    bool held = false;
    bool named = false;
    set_temporary_state(naming);
    DWORD failure = 0;
    if (t.marked && !delete_on_close(t, t.handle, false))
      failure = GetLastError();
    else
      t.marked = false;
    if (failure == 0) {
      pause_at(stop::unmarked);
      failure = t.how == way::replace ? replace_old_table(t, &held, &named)
                                      : name_new_table(t, &held, &named);
    }
    if (!named && !t.marked && delete_on_close(t, t.handle, true))
      t.marked = true;
    set_temporary_state(!t.temporary ? nothing_pending
                        : t.marked   ? system_deletes
                                     : delete_by_name);
    if (named)
      return 0;
    if (!(held && wait_if_held(p, ERROR_SHARING_VIOLATION)) &&
        !wait_if_held(p, failure))
      return static_cast<error>(failure);
  }
}

// Sets the attributes of the open table file `handle`.
bool set_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

// Whether `sid` is one of the accounts that everyone, or every user of
// this machine, is a member of.
bool anyone(PSID sid) {
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinAuthenticatedUserSid,
                                       WinBuiltinUsersSid, WinInteractiveSid};
  for (const WELL_KNOWN_SID_TYPE type : broad) {
    alignas(8) unsigned char known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    if (CreateWellKnownSid(type, nullptr, known, &size) != 0 &&
        EqualSid(sid, known) != 0)
      return true;
  }
  return false;
}

// Whether every user may add files to `folder`, as to C:\Users\Public,
// and `link_owner` does not own it: the owner's links there are his to
// make.
bool open_to_all(const wchar_t *folder, PSID link_owner) {
  const HANDLE h =
      CreateFileW(folder, READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  alignas(8) unsigned char sd[65536];
  DWORD size = 0;
  const bool read = GetKernelObjectSecurity(h,
                                            OWNER_SECURITY_INFORMATION |
                                                DACL_SECURITY_INFORMATION,
                                            sd, sizeof sd, &size) != 0;
  CloseHandle(h);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!read || GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) == 0)
    return false;
  // The folder's owner's own links are followed, as Linux follows them in
  // a sticky folder; no DACL at all lets everyone in.
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) != 0 &&
      owner != nullptr && EqualSid(owner, link_owner) != 0)
    return false;
  if (present == FALSE || dacl == nullptr)
    return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void *entry = nullptr;
    if (GetAce(dacl, i, &entry) == 0)
      continue;
    auto *const ace = static_cast<ACCESS_ALLOWED_ACE *>(entry);
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        (ace->Header.AceFlags & INHERIT_ONLY_ACE) == 0 &&
        (ace->Mask & (FILE_ADD_FILE | GENERIC_WRITE | GENERIC_ALL)) != 0 &&
        anyone(&ace->SidStart))
      return true;
  }
  return false;
}

// A symbolic link at the table's name that another user made in a folder
// open to every user leads where that user chose: it is refused, as Linux
// does not follow it in a sticky folder.
error refuse_others_link(table_state &t) {
  const HANDLE h = CreateFileW(
      t.path, READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return 0;
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  alignas(8) unsigned char owner[4096];
  DWORD size = 0;
  const bool link = fails(step::symlink) ||
                    (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag,
                                                  sizeof tag) != 0 &&
                     (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                     tag.ReparseTag == IO_REPARSE_TAG_SYMLINK);
  const bool owned =
      link && GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, owner,
                                      sizeof owner, &size) != 0;
  CloseHandle(h);
  if (!owned || whose(t.me, owner) != owner_is::other)
    return 0;
  PSID link_owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(owner, &link_owner, &defaulted) == 0 ||
      link_owner == nullptr)
    return 0;
  const std::size_t directory = common::directory_length(t.path);
  wchar_t link_folder[path_capacity];
  std::wmemcpy(link_folder, t.path, directory);
  link_folder[directory] = L'\0';
  return open_to_all(link_folder, link_owner) ? ERROR_ACCESS_DENIED : 0;
}

} // namespace

table_file::~table_file() {
  if (state_ == nullptr)
    return;
  state &t = *state_;
  // Closing a marked temporary file deletes it; else it goes by name.
  if (t.handle != INVALID_HANDLE_VALUE)
    CloseHandle(t.handle);
  remove_temporary(t);
  delete_object(state_);
}

// The old table is opened with no more than the rights that replacing it
// needs (DELETE), so that a failed run never opened it for writing, and a
// run that could not replace it fails before converting anything. A device
// is told by what opens, not by how its name is spelt.
error table_file::create(const char *name) {
  state_ = new_object<state>();
  if (state_ == nullptr)
    return out_of_memory;
  state &t = *state_;
  wchar_t given[path_capacity];
  error e = full_path(name, given, t.path);
  if (e != 0)
    return e;
  if (device_path(t.path)) {
    // A device or a pipe is written in place; a file on a disk through
    // \\.\Volume{...}\ is replaced as any other table.
    e = open_in_place(t);
    if (e == 0 && GetFileType(t.handle) != FILE_TYPE_DISK)
      return 0;
    if (e == 0) {
      CloseHandle(t.handle);
      t.handle = INVALID_HANDLE_VALUE;
    } else if (!not_found(e)) {
      return e;
    }
  }
  // No rename gives a stream (T.NQT:s.NQB) a file's name, so no temporary
  // file could become it.
  const wchar_t *const last = std::wcsrchr(t.path, L'\\');
  if (last != nullptr && std::wcschr(last, L':') != nullptr)
    return ERROR_INVALID_NAME;
  if ((e = refuse_others_link(t)) != 0)
    return e;
  const HANDLE old =
      open_existing(t.path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_ATTRIBUTE_NORMAL, step::look, &e);
  if (old == INVALID_HANDLE_VALUE) {
    // Nothing there: a new table. Any other failure fails the run.
    if (e != ERROR_FILE_NOT_FOUND)
      return e;
  } else if (GetFileType(old) != FILE_TYPE_DISK) {
    // A device or a pipe, by whatever name.
    CloseHandle(old);
    return open_in_place(t);
  } else if ((e = look_at_old_table(t, old)) != 0) {
    return e;
  }
  if ((e = name_temporary(t)) != 0)
    return e;
  if (t.how == way::replace && (e = carry_what_table_is(t)) != 0)
    return e;
  // The streams first: a file marked for deletion takes no new ones.
  if (t.how == way::replace && (e = copy_streams(t)) != 0)
    return e;
  // Unmarked, the file is still deleted on every ending but a kill, after
  // which the next run removes it.
  t.marked = delete_on_close(t, t.handle, true);
  if (t.marked)
    set_temporary_state(system_deletes);
  return 0;
}

error table_file::write(const void *data, std::size_t size) {
  if (fails(step::write))
    return last_error();
  return write_all(state_->handle, static_cast<const char *>(data), size);
}

error table_file::commit() {
  state &t = *state_;
  if (t.how == way::in_place) {
    const BOOL closed = CloseHandle(t.handle);
    t.handle = INVALID_HANDLE_VALUE;
    return closed != 0 ? 0 : last_error();
  }
  // NTFS orders no file's data before a rename: unflushed, a power cut soon
  // after the run could leave the name on zeros.
  if (fails(step::flush) || FlushFileBuffers(t.handle) == 0)
    return last_error();
  // Whether the file takes attributes is found while the old table still
  // has the name; it stays hidden and unindexed until it is the table, so
  // that a kill never leaves it in sight.
  const DWORD hidden =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (fails(step::attributes) ||
      !set_attributes(t.handle, t.attributes | FILE_ATTRIBUTE_ARCHIVE | hidden))
    return last_error();
  const error e = put_in_place(t);
  if (e != 0)
    return e;
  // The run has succeeded: what fails from here is a warning, and Ctrl-C
  // lets the run end as a success.
  set_temporary_state(table_named);
  pause_at(stop::named);
  // A table just written is to be backed up; it is hidden, a system file or
  // unindexed only if its predecessor was. A copy through a link has had its
  // own attributes from the start.
  if (!t.copied &&
      (fails(step::shown) ||
       !set_attributes(t.handle, t.attributes | FILE_ATTRIBUTE_ARCHIVE)))
    late_ = last_error();
  // Where the table was copied through a link, the handle is the temporary
  // file's, which goes now.
  const BOOL closed = fails(step::close) ? FALSE : CloseHandle(t.handle);
  if (closed == 0 && late_ == 0)
    late_ = last_error();
  if (closed == 0)
    CloseHandle(t.handle);
  t.handle = INVALID_HANDLE_VALUE;
  remove_temporary(t);
  set_temporary_state(table_named);
  return 0;
}

} // namespace nq::os
