// The OS units' test seam. A test build of the programs (the libraries
// nq_os_faults and nq_command_faults, compiled with NQ_FAULTS) makes a
// chosen call into the system fail with an error of the test's choosing,
// where the machine never fails it (a file system without unnamed files, a
// refused rename, an I/O error); on a call that asks the system a question
// (remote: is the volume another machine's?), the fault stands for the
// answer that the machine never gives. The programs as shipped read no
// environment, and every check folds away.
//
//   NQ_FAULT=STEP:ERROR[:TIMES]  fails the call at STEP with ERROR (errno on
//                                POSIX, a Win32 code on Windows), every
//                                time, or only its first TIMES calls;
//                                up to four of these between commas
//   NQ_FAULT=?                   prints the build's steps, one a line, and
//                                exits with 0
//   NQ_PAUSE=STOP (Windows)      stops the run at STOP once it has set the
//                                event nqpack-paused-PID (its process
//                                number), so that a test can look at the
//                                directory there and end it; where the event
//                                nqpack-resume-PID is there, the run goes on
//                                once that is set. NQ_PAUSE=? lists the stops.
//
// A seam row must prove that its fault came about: a chosen step or stop
// that this build does not have is named on standard error at once, and
// one that the run never reached is named when the run ends; the program
// then exits with status 98 (`unmet`), whatever its own status was. A run
// killed on purpose says nothing.
//
// Every step is declared once, below, with the words a test writes for it,
// in the list of the unit that has it; a POSIX step names what the build
// must have for the unit to make its call. The units call fails(step::NAME)
// and pause_at(stop::NAME), so a misspelt step does not compile. DOS has no
// seam: its faults are made by a resident program outside the run
// (tests/dos/likedos.S).
#ifndef NQ_OS_FAULTS_HPP
#define NQ_OS_FAULTS_HPP

// POSIX(identifier, text, held where), WINDOWS(identifier, text)
#define NQ_FAULT_STEPS(POSIX, WINDOWS)                                         \
  POSIX(tmpfile, "tmpfile", NQ_HAS_TMPFILE)                                    \
  POSIX(link_descriptor, "link-descriptor", NQ_HAS_TMPFILE)                    \
  POSIX(fallocate, "fallocate", NQ_HAS_FALLOCATE)                              \
  POSIX(copy_read, "copy-read", true)                                          \
  POSIX(copy_write, "copy-write", true)                                        \
  POSIX(fsync, "fsync", posix::sync_before_replace)                            \
  POSIX(link_hidden, "link-hidden", !NQ_HAS_RENAME_NOREPLACE)                  \
  WINDOWS(input, "input")                                                      \
  WINDOWS(look, "look")                                                        \
  WINDOWS(remote, "remote")                                                    \
  WINDOWS(may_write, "may-write")                                              \
  WINDOWS(security, "security")                                                \
  WINDOWS(symlink, "symlink")                                                  \
  WINDOWS(link_at_name, "link-at-name")                                        \
  WINDOWS(final_path, "final-path")                                            \
  WINDOWS(encrypted, "encrypted")                                              \
  WINDOWS(compressed, "compressed")                                            \
  WINDOWS(volume_acls, "volume-acls")                                          \
  WINDOWS(owner_lookup, "owner-lookup")                                        \
  WINDOWS(dacl, "dacl")                                                        \
  WINDOWS(create, "create")                                                    \
  WINDOWS(recreate, "recreate")                                                \
  WINDOWS(streams, "streams")                                                  \
  WINDOWS(encrypts, "encrypts")                                                \
  WINDOWS(compress, "compress")                                                \
  WINDOWS(disposition_posix, "disposition-posix")                              \
  WINDOWS(mark, "mark")                                                        \
  WINDOWS(unmark, "unmark")                                                    \
  WINDOWS(write, "write")                                                      \
  WINDOWS(flush, "flush")                                                      \
  WINDOWS(attributes, "attributes")                                            \
  WINDOWS(still_there, "still-there")                                          \
  WINDOWS(through_link, "through-link")                                        \
  WINDOWS(rename, "rename")                                                    \
  WINDOWS(rename_plain, "rename-plain")                                        \
  WINDOWS(link, "link")                                                        \
  WINDOWS(shown, "shown")                                                      \
  WINDOWS(close, "close")                                                      \
  WINDOWS(delete_file, "delete")

// WINDOWS(identifier, text): where NQ_PAUSE stops a run.
#define NQ_PAUSE_STOPS(WINDOWS)                                                \
  WINDOWS(input, "input")                                                      \
  WINDOWS(created, "created")                                                  \
  WINDOWS(streams, "streams")                                                  \
  WINDOWS(unmarked, "unmarked")                                                \
  WINDOWS(linked, "linked")                                                    \
  WINDOWS(named, "named")

#define NQ_SEAM_NAME_3(identifier, text, held) identifier,
#define NQ_SEAM_NAME_2(identifier, text) identifier,

namespace nq::os {

enum class step : unsigned char {
  NQ_FAULT_STEPS(NQ_SEAM_NAME_3, NQ_SEAM_NAME_2)
  // A call that no fault is chosen for.
  none
};

enum class stop : unsigned char { NQ_PAUSE_STOPS(NQ_SEAM_NAME_2) none };

#undef NQ_SEAM_NAME_3
#undef NQ_SEAM_NAME_2

#if NQ_FAULTS

// Whether the call at `s` is to fail; its error is then the system's last
// (errno, or the thread's last error).
bool fails(step s);

// Stops the run for good at `s` where the test asks for it there.
void pause_at(stop s);

namespace faults {

// The exit status of a run whose chosen step or stop is not in the build,
// or was never reached.
constexpr int unmet = 98;

// What each system's part of the seam gives (posix/posix_faults.cpp,
// windows/windows_faults.cpp): whether this build's unit makes the call at
// a step, or can stop there;
bool held(step s);
bool held(stop s);
// the variable `name` copied into `buffer`, or null where it is not set or
// does not fit;
char *variable(const char *name, char *buffer, unsigned size);
// the error of a failed call;
void set_error(unsigned long code);
// all of `text` written to standard output, or standard error;
void say(const char *text, bool to_error);
// and the run held where it stopped, until the test lets it go on.
void hold();

} // namespace faults

#else

constexpr bool fails(step) { return false; }
constexpr void pause_at(stop) {}

#endif

} // namespace nq::os

#endif
