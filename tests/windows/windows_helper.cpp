// What the Windows tests need from inside Windows (wine), where a shell
// cannot reach:
//   windows_helper reason CODE
//       prints the system's text for the error CODE, as it gives it
//   windows_helper message-reason CODE
//       prints the REASON that the programs' messages give for CODE
//   windows_helper attributes FILE [HEX]
//       prints the attributes of FILE in hexadecimal, or sets them
//   windows_helper hold FILE PROGRAM STEM
//       runs PROGRAM STEM while FILE is held open and shared with no one, and
//       exits with its status
//   windows_helper hold-for-deleting FILE PROGRAM STEM
//       the same, with FILE held as a program holds a file that it may
//       delete or rename (an editor, a synchronising client): with the right
//       to delete it, sharing everything
//   windows_helper kill-while-building PROGRAM STEM
//       runs PROGRAM STEM with its output into a pipe, and once it says that
//       it is building, checks that its temporary file is there and ends it
//       with TerminateProcess
//   windows_helper kill-while-committing PROGRAM STEM SIZE
//       runs PROGRAM STEM with its output into a pipe, waits until the
//       temporary file has all SIZE bytes of the new table, so that the
//       program is putting it in place (the test build is told to find the
//       table held), and ends it with TerminateProcess while it still runs
//   windows_helper pause PROGRAM STEM
//       runs PROGRAM STEM, the test build told to stop at a step
//       (NQ_PAUSE), waits until it has stopped there, prints "paused", and
//       ends it with TerminateProcess once its own standard input ends
//   windows_helper pause-resume PROGRAM STEM
//       the same, but once its standard input ends, lets PROGRAM go on from
//       its step, and exits with its status
//   windows_helper manifest PROGRAM
//       checks that PROGRAM carries an application manifest that makes it
//       aware of long paths
//   windows_helper code-page RESULT PROGRAM
//       on a console: runs PROGRAM on named pipes, so that it waits for its
//       input, and writes the console's output code page before it, while
//       it runs and after it has been ended to RESULT
//   windows_helper console-writes RESULT
//       on a console: writes messages through the program's own output, cut
//       at every byte, reads them back from the screen and writes what
//       differs to RESULT
// Exits 0 when all went as it should.
#include "os/os.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <windows.h>

namespace {

int fail(const char *what) {
  std::fprintf(stderr, "windows_helper: %s (error %lu)\n", what,
               GetLastError());
  return 1;
}

std::wstring wide(const char *text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// Starts `command`, with `output` (when given) as its standard output and
// the helper's console otherwise.
bool start(std::wstring command, HANDLE output, PROCESS_INFORMATION *process) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, process) != 0;
}

// Starts `program` on `stem` with its standard output on a pipe whose
// reading end, `*from_child`, only the helper holds; null, or what failed.
const char *start_piped(const char *program, const char *stem,
                        HANDLE *from_child, PROCESS_INFORMATION *child) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE to_helper = nullptr;
  if (CreatePipe(from_child, &to_helper, &inherited, 0) == 0)
    return "no pipe";
  SetHandleInformation(*from_child, HANDLE_FLAG_INHERIT, 0);
  const bool started = start(
      L"\"" + wide(program) + L"\" \"" + wide(stem) + L"\"", to_helper, child);
  CloseHandle(to_helper);
  return started ? nullptr : "cannot start the program";
}

// The temporary files of the table of `stem`: its own name, hidden, with a
// short part after it.
std::wstring temporary_files(const char *stem) {
  return L"." + wide(stem) + L".NQB.*";
}

void end(const PROCESS_INFORMATION &process) {
  TerminateProcess(process.hProcess, 9);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

int reason(const char *code) {
  wchar_t text[1024];
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, static_cast<DWORD>(std::strtoul(code, nullptr, 10)), 0, text,
      1024, nullptr);
  if (n == 0)
    return fail("no text for the error");
  char bytes[4096];
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n),
                                       bytes, sizeof bytes, nullptr, nullptr);
  std::fwrite(bytes, 1, static_cast<std::size_t>(size), stdout);
  return 0;
}

int attributes(const char *file, const char *value) {
  const std::wstring name = wide(file);
  if (value != nullptr)
    return SetFileAttributesW(name.c_str(), static_cast<DWORD>(std::strtoul(
                                                value, nullptr, 16))) != 0
               ? 0
               : fail("cannot set the attributes");
  const DWORD a = GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES)
    return fail("no attributes");
  std::printf("%lx\n", a);
  return 0;
}

int hold(const char *file, const char *program, const char *stem,
         bool for_deleting) {
  const HANDLE held = CreateFileW(
      wide(file).c_str(), for_deleting ? GENERIC_READ | DELETE : GENERIC_READ,
      for_deleting ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE)
    return fail("cannot hold the file");
  PROCESS_INFORMATION child;
  if (!start(L"\"" + wide(program) + L"\" \"" + wide(stem) + L"\"",
             GetStdHandle(STD_OUTPUT_HANDLE), &child))
    return fail("cannot start the program");
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(held);
  return static_cast<int>(status);
}

int kill_while_building(const char *program, const char *stem) {
  HANDLE from_child = nullptr;
  PROCESS_INFORMATION child;
  if (const char *failed = start_piped(program, stem, &from_child, &child))
    return fail(failed);
  // The table's temporary file exists before the program says that it is
  // building. The helper then stops reading, so that the program cannot get
  // to the end of a long table: it waits for the pipe until it is ended.
  std::string said;
  char block[4096];
  DWORD got = 0;
  while (said.find("Building") == std::string::npos &&
         ReadFile(from_child, block, sizeof block, &got, nullptr) != 0 &&
         got > 0)
    said.append(block, got);
  if (said.find("Building") == std::string::npos) {
    end(child);
    return fail("the program never said that it was building");
  }
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(temporary_files(stem).c_str(), &found);
  const bool temporary = search != INVALID_HANDLE_VALUE;
  if (temporary)
    FindClose(search);
  end(child);
  CloseHandle(from_child);
  return temporary ? 0 : fail("no temporary file while building");
}

int kill_while_committing(const char *program, const char *stem,
                          const char *size) {
  HANDLE from_child = nullptr;
  PROCESS_INFORMATION child;
  if (const char *failed = start_piped(program, stem, &from_child, &child))
    return fail(failed);
  // The program's messages go to the pipe only at its end; the new table is
  // complete once the temporary file has all its bytes.
  const unsigned long long want = std::strtoull(size, nullptr, 10);
  const std::wstring pattern = temporary_files(stem);
  bool complete = false;
  while (!complete && WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      complete = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32 |
                  found.nFileSizeLow) == want;
      FindClose(search);
    }
    if (!complete)
      Sleep(1);
  }
  const bool running = WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT;
  end(child);
  CloseHandle(from_child);
  if (!complete || !running)
    return fail("the program was not caught putting the table in place");
  return 0;
}

int pause(const char *program, const char *stem, bool resume) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  std::wstring command = L"\"" + wide(program) + L"\" \"" + wide(stem) + L"\"";
  // Suspended until the event that it sets, named after its process, is
  // there.
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                     CREATE_SUSPENDED, nullptr, nullptr, &startup, &child) == 0)
    return fail("cannot start the program");
  const std::wstring name =
      L"nqpack-paused-" + std::to_wstring(child.dwProcessId);
  const HANDLE paused = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  const HANDLE go_on =
      resume ? CreateEventW(
                   nullptr, TRUE, FALSE,
                   (L"nqpack-resume-" + std::to_wstring(child.dwProcessId))
                       .c_str())
             : nullptr;
  if (paused == nullptr || (resume && go_on == nullptr)) {
    end(child);
    return fail("no event");
  }
  ResumeThread(child.hThread);
  const HANDLE either[] = {paused, child.hProcess};
  const bool stopped =
      WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(paused);
  if (!stopped) {
    end(child);
    return fail("the program ended without stopping at its step");
  }
  std::printf("paused\n");
  std::fflush(stdout);
  char line[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got,
                  nullptr) != 0 &&
         got > 0) {
  }
  if (!resume) {
    end(child);
    return 0;
  }
  SetEvent(go_on);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(go_on);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  return static_cast<int>(code);
}

int manifest(const char *program) {
  const HMODULE image =
      LoadLibraryExW(wide(program).c_str(), nullptr,
                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr)
    return fail("cannot load the program");
  const HRSRC found =
      FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  const HGLOBAL loaded =
      found == nullptr ? nullptr : LoadResource(image, found);
  const char *text = loaded == nullptr
                         ? nullptr
                         : static_cast<const char *>(LockResource(loaded));
  const std::string manifest_text =
      text == nullptr ? std::string()
                      : std::string(text, SizeofResource(image, found));
  FreeLibrary(image);
  if (manifest_text.find("<longPathAware") == std::string::npos ||
      manifest_text.find(">true</longPathAware>") == std::string::npos)
    return fail("no manifest that is aware of long paths");
  return 0;
}

// Waits until the program opens its end of `pipe`; false if it ends first.
bool opened(HANDLE pipe, HANDLE process) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ConnectNamedPipe(pipe, &overlapped) != 0 ||
                   GetLastError() == ERROR_PIPE_CONNECTED;
  if (!connected && GetLastError() == ERROR_IO_PENDING) {
    const HANDLE either[] = {overlapped.hEvent, process};
    connected =
        WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
  }
  CloseHandle(overlapped.hEvent);
  return connected;
}

int code_page(const char *result, const char *program) {
  // A code page that is not UTF-8, as a console's usually is.
  if (SetConsoleOutputCP(850) == 0)
    return fail("no console");
  const UINT before = GetConsoleOutputCP();
  wchar_t stem[64];
  std::swprintf(stem, 64, L"\\\\.\\pipe\\nqtest-%lu", GetCurrentProcessId());
  const DWORD mode = PIPE_TYPE_BYTE | PIPE_WAIT;
  const HANDLE text =
      CreateNamedPipeW((std::wstring(stem) + L".NQT").c_str(),
                       PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, mode, 1,
                       4096, 4096, 0, nullptr);
  const HANDLE table =
      CreateNamedPipeW((std::wstring(stem) + L".NQB").c_str(),
                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, mode, 1,
                       4096, 4096, 0, nullptr);
  if (text == INVALID_HANDLE_VALUE || table == INVALID_HANDLE_VALUE)
    return fail("no named pipes");
  PROCESS_INFORMATION child;
  if (!start(L"\"" + wide(program) + L"\" " + stem, nullptr, &child))
    return fail("cannot start the program");
  // Once it has opened both files, the program is set up and waits for
  // numbers that never come.
  UINT during = 0;
  if (opened(text, child.hProcess) && opened(table, child.hProcess))
    during = GetConsoleOutputCP();
  end(child);
  const UINT after = GetConsoleOutputCP();
  FILE *out = std::fopen(result, "w");
  if (out == nullptr)
    return fail("cannot write the result");
  std::fprintf(out, "%u %u %u\n", before, during, after);
  return std::fclose(out) == 0 ? 0 : fail("cannot write the result");
}

int console_writes(const char *result) {
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  FILE *out = std::fopen(result, "w");
  if (out == nullptr)
    return fail("cannot write the result");
  // ASCII, then sequences of two and three bytes, and the line end.
  const char text[] = "Tabla_\xc3\xb1\xc3\xbc_\xe2\x82\xac\n";
  const wchar_t shown[] = L"Tabla_\u00f1\u00fc_\u20ac";
  const std::size_t size = sizeof text - 1;
  const std::size_t width = sizeof shown / sizeof shown[0] - 1;
  int wrong = 0;
  for (std::size_t cut = 0; cut <= size; ++cut) {
    if (nq::os::write_standard_output(text, cut) != 0 ||
        nq::os::write_standard_output(text + cut, size - cut) != 0) {
      std::fprintf(out, "cut at %zu: write failed\n", cut);
      ++wrong;
      continue;
    }
    CONSOLE_SCREEN_BUFFER_INFO screen;
    wchar_t line[64] = {};
    DWORD n = 0;
    if (GetConsoleScreenBufferInfo(console, &screen) == 0 ||
        screen.dwCursorPosition.Y == 0 ||
        ReadConsoleOutputCharacterW(
            console, line, static_cast<DWORD>(width),
            COORD{0, static_cast<SHORT>(screen.dwCursorPosition.Y - 1)},
            &n) == 0) {
      std::fprintf(out, "cut at %zu: cannot read the screen\n", cut);
      ++wrong;
      continue;
    }
    // The line end has taken the cursor to the start of the next line.
    if (screen.dwCursorPosition.X != 0 || n != width ||
        std::wmemcmp(line, shown, width) != 0) {
      std::fprintf(out, "cut at %zu: column %d, line shown as", cut,
                   screen.dwCursorPosition.X);
      for (DWORD i = 0; i < n; ++i)
        std::fprintf(out, " %04x", static_cast<unsigned>(line[i]));
      std::fprintf(out, "\n");
      ++wrong;
    }
  }
  const bool written = std::fclose(out) == 0;
  return wrong == 0 && written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "reason" && argc == 3)
    return reason(argv[2]);
  if (command == "message-reason" && argc == 3) {
    const char *text = nq::os::reason(
        static_cast<nq::os::error>(std::strtoul(argv[2], nullptr, 10)));
    return nq::os::write_standard_output(text, std::strlen(text)) == 0 ? 0 : 1;
  }
  if (command == "attributes" && (argc == 3 || argc == 4))
    return attributes(argv[2], argc == 4 ? argv[3] : nullptr);
  if (command == "hold" && argc == 5)
    return hold(argv[2], argv[3], argv[4], false);
  if (command == "hold-for-deleting" && argc == 5)
    return hold(argv[2], argv[3], argv[4], true);
  if (command == "kill-while-building" && argc == 4)
    return kill_while_building(argv[2], argv[3]);
  if (command == "kill-while-committing" && argc == 5)
    return kill_while_committing(argv[2], argv[3], argv[4]);
  if (command == "pause" && argc == 4)
    return pause(argv[2], argv[3], false);
  if (command == "pause-resume" && argc == 4)
    return pause(argv[2], argv[3], true);
  if (command == "manifest" && argc == 3)
    return manifest(argv[2]);
  if (command == "code-page" && argc == 4)
    return code_page(argv[2], argv[3]);
  if (command == "console-writes" && argc == 3)
    return console_writes(argv[2]);
  std::fprintf(stderr, "windows_helper: unknown command\n");
  return 2;
}
