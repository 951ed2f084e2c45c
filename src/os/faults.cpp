// The seam's reading of NQ_FAULT and NQ_PAUSE, and its account at the end
// of a run, for every system alike (os/faults.hpp); each system's part says
// how it reads its environment, sets its error and holds a run.
#include "os/faults.hpp"

#include <cstdlib>
#include <cstring>

namespace nq::os {
namespace {

#define NQ_SEAM_TEXT_3(identifier, text, held) text,
#define NQ_SEAM_TEXT_2(identifier, text) text,
constexpr const char *step_texts[] = {
    NQ_FAULT_STEPS(NQ_SEAM_TEXT_3, NQ_SEAM_TEXT_2)};
constexpr const char *stop_texts[] = {NQ_PAUSE_STOPS(NQ_SEAM_TEXT_2)};
#undef NQ_SEAM_TEXT_3
#undef NQ_SEAM_TEXT_2

constexpr unsigned step_count = sizeof step_texts / sizeof step_texts[0];
constexpr unsigned stop_count = sizeof stop_texts / sizeof stop_texts[0];
static_assert(step_count == static_cast<unsigned>(step::none));
static_assert(stop_count == static_cast<unsigned>(stop::none));

struct chosen {
  step at = step::none;
  unsigned long error = 0;
  long times = -1; // every time
  bool fired = false;
};

constexpr int most = 4;

struct seam_state {
  chosen faults[most];
  stop pause = stop::none;
  bool paused = false;
};

seam_state seam;

void say_step(const char *what, const char *name, const char *after) {
  faults::say(what, true);
  faults::say(name, true);
  faults::say(after, true);
}

[[noreturn]] void unmet(const char *what, const char *name) {
  say_step(what, name, "\n");
  std::_Exit(faults::unmet);
}

// Reads an unsigned decimal number at `*p`, leaving `*p` after it; false
// where there is none.
bool number(const char **p, unsigned long *n) {
  if (**p < '0' || **p > '9')
    return false;
  *n = 0;
  while (**p >= '0' && **p <= '9')
    *n = *n * 10 + static_cast<unsigned long>(*(*p)++ - '0');
  return true;
}

// The entry of `texts` that this build holds and that is the `length`
// bytes at `name`, or `count`.
template <typename id>
unsigned find(const char *const *texts, unsigned count, const char *name,
              std::size_t length) {
  for (unsigned i = 0; i < count; ++i)
    if (std::strlen(texts[i]) == length &&
        std::memcmp(texts[i], name, length) == 0 &&
        faults::held(static_cast<id>(i)))
      return i;
  return count;
}

template <typename id>
[[noreturn]] void list(const char *const *texts, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (faults::held(static_cast<id>(i))) {
      faults::say(texts[i], false);
      faults::say("\n", false);
    }
  std::_Exit(0);
}

// Reads NQ_FAULT's STEP:ERROR[:TIMES], between commas, and NQ_PAUSE's
// STOP; a word that names nothing of this build ends the run at once.
void choose() {
  char text[256];
  const char *pause = faults::variable("NQ_PAUSE", text, sizeof text);
  if (pause != nullptr && std::strcmp(pause, "?") == 0)
    list<stop>(stop_texts, stop_count);
  if (pause != nullptr && pause[0] != '\0') {
    const unsigned i =
        find<stop>(stop_texts, stop_count, pause, std::strlen(pause));
    if (i == stop_count)
      unmet("NQ_PAUSE: this build has no stop ", pause);
    seam.pause = static_cast<stop>(i);
  }
  char *p = faults::variable("NQ_FAULT", text, sizeof text);
  if (p == nullptr || p[0] == '\0')
    return;
  if (std::strcmp(p, "?") == 0)
    list<step>(step_texts, step_count);
  for (chosen &c : seam.faults) {
    char *const item = p;
    char *const colon = std::strchr(item, ':');
    if (colon == nullptr)
      unmet("NQ_FAULT: not STEP:ERROR[:TIMES]: ", item);
    const unsigned i = find<step>(step_texts, step_count, item,
                                  static_cast<std::size_t>(colon - item));
    if (i == step_count) {
      *colon = '\0';
      unmet("NQ_FAULT: this build has no step ", item);
    }
    c.at = static_cast<step>(i);
    const char *q = colon + 1;
    unsigned long times = 0;
    if (!number(&q, &c.error) || c.error == 0 ||
        (*q == ':' && (++q, !number(&q, &times) || times == 0)) ||
        (*q != ',' && *q != '\0'))
      unmet("NQ_FAULT: not STEP:ERROR[:TIMES], with ERROR and TIMES above "
            "0: ",
            item);
    if (times != 0)
      c.times = static_cast<long>(times);
    if (*q == '\0')
      return;
    p += q - item + 1;
  }
  unmet("NQ_FAULT: more faults than the seam holds: ", p);
}

// Names every chosen step and stop that the run never reached, and then
// gives the run the status that says so.
void account() {
  bool met = true;
  for (const chosen &c : seam.faults)
    if (c.at != step::none && !c.fired) {
      say_step("NQ_FAULT: the fault at ",
               step_texts[static_cast<unsigned>(c.at)], " never came about\n");
      met = false;
    }
  if (seam.pause != stop::none && !seam.paused) {
    say_step("NQ_PAUSE: the run never reached ",
             stop_texts[static_cast<unsigned>(seam.pause)], "\n");
    met = false;
  }
  if (!met)
    std::_Exit(faults::unmet);
}

// The seam's faults are chosen before main() runs, and accounted for once
// it has returned or called exit().
struct run_watch {
  run_watch() { choose(); }
  ~run_watch() { account(); }
  run_watch(const run_watch &) = delete;
  run_watch &operator=(const run_watch &) = delete;
};

const run_watch watch;

} // namespace

bool fails(step s) {
  for (chosen &c : seam.faults) {
    if (c.at != s || c.times == 0)
      continue;
    if (c.times > 0)
      --c.times;
    c.fired = true;
    faults::set_error(c.error);
    return true;
  }
  return false;
}

void pause_at(stop s) {
  if (s != seam.pause)
    return;
  seam.paused = true;
  faults::hold();
}

} // namespace nq::os
