// The DOS unit. ARCHITECTURE.md ("How a table reaches its name") has the
// table's names, the steps of each way and what a reset leaves; the phases
// set here steer the Ctrl-C handler of handlers.S.
#include "os/os.hpp"

#include "dos.hpp"
#include "os/common.hpp"
#include "os/memory.hpp"

#include <cstring>

namespace nq::os {

// Errors and their reasons.

namespace {

using dos::registers;

// DOS error codes (int 21h with the carry set, the code in AX).
constexpr error invalid_function = 0x01;
constexpr error file_not_found = 0x02;
constexpr error path_not_found = 0x03;
constexpr error too_many_open_files = 0x04;
constexpr error access_denied = 0x05;
constexpr error bad_handle = 0x06;
constexpr error write_protected = 0x13; // critical error 0 and up
constexpr error drive_not_ready = 0x15;
constexpr error general_failure = 0x1F;
constexpr error disk_full = 0x27; // DOS says so only by a short write
constexpr error file_exists = 0x50;
// No DOS call reports this one; DOS paths are far shorter.
constexpr error name_too_long = 0x100;
// Marks an error after which both tables are left under names of their
// own, which reason() then tells.
constexpr error left_apart = 0x10000;

// Names fit: a command tail holds 127 bytes at most.
constexpr std::size_t name_room = 144;

// The names that an error marked `left_apart` tells of, and its words.
char left_new[name_room];
char left_old[name_room];
char left_words[64 + 2 * name_room];

char *append(char *to, const char *text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(to, text, length + 1);
  return to + length;
}

} // namespace

const error out_of_memory = 0x08;

bool not_found(error e) { return e == file_not_found || e == path_not_found; }

namespace {

const char *words_of(error e) {
  // The words that Linux uses for the same failures.
  switch (e) {
  case invalid_function:
    return "Function not implemented";
  case file_not_found:
  case path_not_found:
  case 0x0F: // invalid drive
  case 0x12: // no more files
    return "No such file or directory";
  case too_many_open_files:
    return "Too many open files";
  case access_denied:
  case 0x20: // sharing violation
  case 0x21: // lock violation
    return "Permission denied";
  case bad_handle:
    return "Bad file descriptor";
  case out_of_memory:
    return "Cannot allocate memory";
  case 0x0C: // invalid access mode
  case 0x57: // invalid parameter
    return "Invalid argument";
  case 0x11:
    return "Invalid cross-device link";
  case write_protected:
    return "Read-only file system";
  case drive_not_ready:
    return "No medium found";
  case disk_full:
  case 0x52: // no room in the directory
    return "No space left on device";
  case file_exists:
    return "File exists";
  case name_too_long:
    return "File name too long";
  default:
    return "Input/output error";
  }
}

} // namespace

const char *reason(error e) {
  if ((e & left_apart) == 0)
    return words_of(e);
  char *p = append(left_words, words_of(e & ~left_apart));
  p = append(p, "; the new table is ");
  p = append(p, left_new);
  p = append(p, ", the old one ");
  append(p, left_old);
  return left_words;
}
// The system's calls.

namespace {

constexpr std::uint16_t no_handle = 0xFFFF;
constexpr std::uint16_t read_only = 0x01;
constexpr std::uint16_t hidden = 0x02;
constexpr std::uint16_t system_file = 0x04;
constexpr std::uint16_t archive = 0x20;

std::uint16_t offset_of(const void *p) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Calls int 21h; returns 0 or the error. After a critical error answered
// Fail, DOS returns a code of the call's own list (5 for most, 6 for a
// commit; FreeDOS others), which tells nothing of the cause: the error is
// then the one that the critical error handler was told of.
//
// Where no critical error was met, "access denied" is the catch-all of most
// calls' lists, into which MS-DOS maps causes that it knows better (a full
// root directory is 52h there): the extended error (59h) then tells.
error call(registers &r) {
  nq_critical_code = 0;
  if (nq_int21(&r) == 0)
    return 0;
  if (const std::uint16_t critical = nq_critical_code; critical != 0)
    return write_protected + (critical & 0xFF);
  const error code = r.ax;
  if (code != access_denied)
    return code;
  registers extended{0x5900, 0, 0, 0, 0, 0};
  nq_int21(&extended);
  return extended.ax != 0 && extended.ax < 0x100 ? extended.ax : code;
}

error close_handle(std::uint16_t handle) {
  registers r{0x3E00, handle, 0, 0, 0, 0};
  return call(r);
}

error remove_file(const char *name) {
  registers r{0x4100, 0, 0, offset_of(name), 0, 0};
  return call(r);
}

error attributes_of(const char *name, std::uint16_t *attributes) {
  registers r{0x4300, 0, 0, offset_of(name), 0, 0};
  const error e = call(r);
  *attributes = r.cx;
  return e;
}

// The device information word of a handle (IOCTL 4400h), 0 if none.
std::uint16_t device_information(std::uint16_t handle) {
  registers r{0x4400, handle, 0, 0, 0, 0};
  return call(r) == 0 ? r.dx : std::uint16_t{0};
}

constexpr std::uint16_t is_device = 0x80;
constexpr std::uint16_t is_binary = 0x20;
constexpr std::uint16_t is_nul = 0x04;
constexpr std::uint16_t is_console_output = 0x02;
constexpr std::uint16_t is_console_input = 0x01;

// A handle has 16 bits; the input's bit above them marks NUL, which reads
// as empty on DOS, while DOSBox's gives zeros, which no table has.
constexpr std::intptr_t reads_empty = 0x10000;

// DOS opens a device in cooked mode, where a write stops at a Ctrl-Z and
// tabs may be expanded: a table goes out byte for byte only in binary
// mode. Should the device refuse, a short write still tells of it.
void set_binary(std::uint16_t handle, std::uint16_t information) {
  registers r{
      0x4401, handle,
      0,      static_cast<std::uint16_t>((information & 0xFF) | is_binary),
      0,      0};
  call(r);
}

// Writes out every buffer of DOS's and of a cache that hooks DOS, such as
// SMARTDRV, which a commit alone may leave unwritten.
void reset_disks() {
  registers r{0x0D00, 0, 0, 0, 0, 0};
  call(r);
}

error rename_file(const char *from, const char *to) {
  registers r{0x5600, 0, 0, offset_of(from), 0, offset_of(to)};
  return call(r);
}

// Writes all of `data` to `handle`. DOS tells of a full disk only by
// writing less than it was given; a device that takes less has failed. A
// count of 0 would truncate the file, so nothing is written for it.
error write_all(std::uint16_t handle, const void *data, std::size_t size,
                bool device = false) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const std::uint16_t chunk = size > 0x8000
                                    ? std::uint16_t{0x8000}
                                    : static_cast<std::uint16_t>(size);
    registers r{0x4000, handle, chunk, offset_of(p), 0, 0};
    if (const error e = call(r))
      return e;
    if (r.ax < chunk)
      return device ? general_failure : disk_full;
    p += chunk;
    size -= chunk;
  }
  return 0;
}

void set_vector(std::uint8_t number, void (*handler)()) {
  registers r{};
  r.ax = static_cast<std::uint16_t>(0x2500 | number);
  r.dx = offset_of(reinterpret_cast<const void *>(handler));
  call(r);
}

} // namespace

// The process and Ctrl-C.

arguments prepare_process(int argc, char **argv) {
  // Ctrl-C removes the temporary table. DOS puts the old handlers back when
  // the program ends.
  set_vector(0x23, nq_break_handler);
  set_vector(0x24, nq_critical_handler);
  // A critical error is asked about only where a user can see the question
  // and answer it: both standard handles on the console, or on the device
  // that CTTY made the console. Input from a file or NUL would give the
  // answer, or none; FreeDOS writes the question to standard output, a
  // redirected one included.
  const std::uint16_t input = device_information(0);
  const std::uint16_t output = device_information(1);
  if ((input & (is_device | is_nul)) == is_device &&
      (output & (is_device | is_nul)) == is_device &&
      ((input & is_console_input) != 0) == ((output & is_console_output) != 0))
    nq_critical_asks = 1;
  // A character device other than the console, such as a printer, goes
  // into binary mode for the run: in cooked mode DOS looks for Ctrl-C in
  // each write there, and not every DOS can be broken into safely then.
  if ((output & (is_device | is_console_output | is_nul)) == is_device) {
    nq_output_mode = 0x100 | (output & 0xFF);
    set_binary(1, output);
  }
  return {argc, argv};
}

// Standard output.

bool standard_output_is_terminal() {
  // A device that is the console's output; a file, NUL or a printer is not.
  const std::uint16_t information = device_information(1);
  return (information & (is_device | is_console_output)) ==
         (is_device | is_console_output);
}

error write_standard_output(const void *data, std::size_t size) {
  // Each line feed goes out as CR LF, through a small buffer.
  char piece[256];
  return common::write_with_crlf(
      static_cast<const char *>(data), size, piece, sizeof piece,
      [](const char *p, std::size_t n) { return write_all(1, p, n); });
}

// The number text file.

input_file::~input_file() {
  if (handle_ != -1)
    close_handle(static_cast<std::uint16_t>(handle_));
}

error input_file::open(const char *name) {
  registers r{0x3D00, 0, 0, offset_of(name), 0, 0};
  if (const error e = call(r))
    return e;
  handle_ = r.ax;
  const std::uint16_t information = device_information(r.ax);
  if ((information & (is_device | is_nul)) == (is_device | is_nul))
    handle_ |= reads_empty;
  return 0;
}

long input_file::read(void *buffer, std::size_t capacity, error *e) {
  if ((handle_ & reads_empty) != 0)
    return 0;
  const std::uint16_t wanted = capacity > 0xFFF0
                                   ? std::uint16_t{0xFFF0}
                                   : static_cast<std::uint16_t>(capacity);
  registers r{0x3F00, static_cast<std::uint16_t>(handle_),
              wanted, offset_of(buffer),
              0,      0};
  if (const error failure = call(r)) {
    *e = failure;
    return -1;
  }
  return r.ax;
}

// The value table file, and the steps of its create(), write() and
// commit().

namespace {

// What a table being written needs, here rather than in table_file::state
// so that the helpers below may name it.
struct table_state {
  std::uint16_t handle = no_handle;
  bool device = false;    // written in place, to a device
  bool temporary = false; // written to `temporary_name`, not in place
  bool replaces = false;  // an old table is there, to be replaced
  std::uint16_t keep = 0; // the old table's attributes to keep
  char target[name_room]; // the table's name
  char temporary_name[name_room];
  char old_name[name_room]; // the old table's, while it is replaced
};

// Whether no file of the name is in its own directory. APPEND answers an
// open from directories of its own, which hold no old table of this run;
// it leaves the attribute call alone.
bool not_in_its_directory(const char *name) {
  std::uint16_t ignored = 0;
  return attributes_of(name, &ignored) == file_not_found;
}

// Opening the table for writing finds a device (written in place), and
// refuses what DOS will not let us write; an old table is looked at for
// the attributes it keeps.
error look_at_old_table(table_state &t) {
  registers r{0x3D01, 0, 0, offset_of(t.target), 0, 0};
  if (const error e = call(r)) {
    if (e == file_not_found ||
        (e == access_denied && not_in_its_directory(t.target)))
      return 0;
    return e;
  }
  const std::uint16_t handle = r.ax;
  const std::uint16_t information = device_information(handle);
  if ((information & is_device) != 0) {
    set_binary(handle, information);
    t.handle = handle;
    t.device = true;
    return 0;
  }
  close_handle(handle);
  std::uint16_t attributes = 0;
  if (const error a = attributes_of(t.target, &attributes))
    return a == file_not_found ? 0 : a;
  // DOS refuses to open a read-only file for writing, but not every file
  // system behind it does: the attribute decides.
  if ((attributes & read_only) != 0)
    return access_denied;
  t.replaces = true;
  t.keep = attributes & (hidden | system_file);
  return 0;
}

// "Create new" fails rather than touch a file that exists, and the old
// table's name aside must be free too. The names made from the table's own
// come first, so that what a reset leaves tells whose it is.
bool name_is_free(const char *name) {
  std::uint16_t ignored = 0;
  return attributes_of(name, &ignored) != 0;
}

error try_temporary(table_state &t) {
  if (!name_is_free(t.old_name))
    return file_exists;
  nq_break_temporary = t.temporary_name;
  nq_break_target = t.target;
  nq_break_old = t.old_name;
  registers c{0x5B00, 0, 0, offset_of(t.temporary_name), 0, 0};
  if (const error e = call(c))
    return e;
  t.handle = c.ax;
  t.temporary = true;
  nq_break_handle = t.handle;
  nq_break_phase = NQ_BREAK_WRITING;
  return 0;
}

error name_temporary(table_state &t) {
  const std::size_t length = std::strlen(t.target);
  std::memcpy(t.temporary_name, t.target, length + 1);
  std::memcpy(t.old_name, t.target, length + 1);
  t.temporary_name[length - 1] = '$';
  t.old_name[length - 1] = '~';
  if (const error e = try_temporary(t); e != file_exists && e != access_denied)
    return e;
  const std::size_t directory = common::directory_length(t.target);
  char *const suffix = t.temporary_name + directory;
  char *const old_suffix = t.old_name + directory;
  registers clock{0x2C00, 0, 0, 0, 0, 0};
  call(clock);
  common::unique_names names((std::uint32_t{clock.cx} << 16) ^ clock.dx);
  for (int attempt = 0; attempt < 100; ++attempt) {
    suffix[0] = 'N';
    suffix[1] = 'Q';
    names.next(suffix + 2, 6, "0123456789ABCDEF", 16);
    std::memcpy(suffix + 8, ".TMP", 5);
    std::memcpy(old_suffix, suffix, 8);
    std::memcpy(old_suffix + 8, ".OLD", 5);
    const error e = try_temporary(t);
    if (e != file_exists)
      return e;
  }
  return file_exists;
}

void remove_temporary(table_state &t) {
  if (!t.temporary)
    return;
  remove_file(t.temporary_name);
  t.temporary = false;
  nq_break_phase = NQ_BREAK_NOTHING;
}

// Closes the table, the new one on the disk before the old one is moved. A
// network drive may not know the commit: its redirector says "invalid
// function", or 6, which a commit that met a critical error is never
// reported as here. Closing writes the file out there.
//
// DOS 3.0 to 3.2 have no commit: there a duplicate of the handle is closed,
// which writes the file out as closing it would, and keeps it open. With
// no handle left for the duplicate, the close that follows does it.
error commit_handle(std::uint16_t handle) {
  if (nq_dos_version < 0x031E) {
    registers d{0x4500, handle, 0, 0, 0, 0};
    if (const error e = call(d))
      return e == too_many_open_files ? 0 : e;
    return close_handle(d.ax);
  }
  registers r{0x6800, handle, 0, 0, 0, 0};
  const error e = call(r);
  return e == invalid_function || e == bad_handle ? 0 : e;
}

error close_table(table_state &t) {
  const error e = t.temporary ? commit_handle(t.handle) : 0;
  const error c = close_handle(t.handle);
  t.handle = no_handle;
  nq_break_handle = no_handle;
  return e != 0 ? e : c;
}

// DOS cannot rename over a file: the old table is moved aside first, and
// back where the new one cannot take the name; should that fail too, both
// stay under their own names, which the error tells.
error put_in_place(table_state &t) {
  if (t.replaces) {
    nq_break_phase = NQ_BREAK_MOVING_OLD;
    if (const error e = rename_file(t.target, t.old_name)) {
      nq_break_phase = NQ_BREAK_WRITING;
      return e;
    }
  }
  nq_break_phase = NQ_BREAK_NAMING_NEW;
  const error e = rename_file(t.temporary_name, t.target);
  if (e == 0) {
    t.temporary = false;
    nq_break_phase = NQ_BREAK_IN_PLACE;
    return 0;
  }
  if (t.replaces && rename_file(t.old_name, t.target) != 0) {
    t.temporary = false;
    nq_break_phase = NQ_BREAK_NOTHING;
    std::memcpy(left_new, t.temporary_name, sizeof left_new);
    std::memcpy(left_old, t.old_name, sizeof left_old);
    return e | left_apart;
  }
  nq_break_phase = NQ_BREAK_WRITING;
  return e;
}

// Once the table is in place, what is left is tidying, which cannot fail
// the build, and which Ctrl-C no longer stops: the old table goes, and its
// attributes come to the new one.
void tidy_up(const table_state &t) {
  if (t.replaces)
    remove_file(t.old_name);
  if (t.keep != 0) {
    registers r{0x4301,
                0,
                static_cast<std::uint16_t>(t.keep | archive),
                offset_of(t.target),
                0,
                0};
    call(r);
  }
}

} // namespace

struct table_file::state : table_state {};

table_file::~table_file() {
  if (state_ == nullptr)
    return;
  state &t = *state_;
  if (t.handle != no_handle)
    close_handle(t.handle);
  nq_break_handle = no_handle;
  remove_temporary(t);
  delete_object(state_);
}

error table_file::create(const char *name) {
  state_ = new_object<state>();
  if (state_ == nullptr)
    return out_of_memory;
  state &t = *state_;
  const std::size_t length = std::strlen(name);
  if (length >= name_room - 12)
    return name_too_long;
  std::memcpy(t.target, name, length + 1);
  if (const error e = look_at_old_table(t))
    return e;
  return t.device ? 0 : name_temporary(t);
}

error table_file::write(const void *data, std::size_t size) {
  return write_all(state_->handle, data, size, state_->device);
}

error table_file::commit() {
  state &t = *state_;
  if (const error e = close_table(t))
    return e;
  if (!t.temporary) {
    nq_break_phase = NQ_BREAK_IN_PLACE;
    return 0;
  }
  // The new table is on the disk before it takes the name, and the
  // directory is before "Done !" is printed, even under a write-behind
  // cache, which a commit does not flush but a disk reset does.
  reset_disks();
  if (const error e = put_in_place(t))
    return e;
  tidy_up(t);
  reset_disks();
  return 0;
}

} // namespace nq::os
