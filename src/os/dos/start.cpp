// The command-line words, from the command tail that DOS keeps at offset
// 80h of the PSP: a length byte, then up to 127 bytes ended by a carriage
// return. COMMAND.COM has already taken the redirections out of it. Words
// are separated by spaces and tabs; DOS has no quoting.
#include <cstddef>
#include <cstring>

extern "C" const unsigned char nq_command_tail[128]; // see com.ld

namespace {

char words[128];
// The program's name is not in the tail; its place holds an empty word.
char no_name[] = "";

bool separates(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Room for the name, every word that 127 bytes can hold, and a null.
extern "C" char *nq_argv[2 + 64];

char *nq_argv[2 + 64];

// Splits the tail into nq_argv and returns the count of words, name
// included. Called once, by the start-up code, before main.
extern "C" int nq_command_line() {
  std::size_t length = nq_command_tail[0];
  if (length > 127)
    length = 127;
  std::memcpy(words, nq_command_tail + 1, length);
  words[length] = '\0';
  int count = 0;
  nq_argv[count++] = no_name;
  char *p = words;
  for (;;) {
    while (separates(*p))
      ++p;
    if (*p == '\0' || *p == '\r')
      break;
    nq_argv[count++] = p;
    while (*p != '\0' && *p != '\r' && !separates(*p))
      ++p;
    const bool last = *p != ' ' && *p != '\t';
    *p++ = '\0';
    if (last)
      break;
  }
  nq_argv[count] = nullptr;
  return count;
}
