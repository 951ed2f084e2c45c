// The DOS runtime's interface for the operating-system unit: the int 21h
// call and what the interrupt handlers share with it (src/os/dos/*.S).
#ifndef NQ_DOS_DOS_HPP
#define NQ_DOS_DOS_HPP

#include "break_phases.hpp"

#include <cstdint>

namespace nq::dos {

// The registers of an int 21h call, in and out.
struct registers {
  std::uint16_t ax, bx, cx, dx, si, di;
};

} // namespace nq::dos

extern "C" {
// Calls int 21h with `*r` and stores the registers DOS returns there;
// returns the carry flag, set when the call failed (the code is then in AX).
int nq_int21(nq::dos::registers *r);

// The Ctrl-C handler's clean-up (see handlers.S), in the phase that
// nq_break_phase holds (break_phases.hpp). Pointers are offsets in the
// program's one segment; only their low 16 bits are read there.
extern volatile std::uint16_t nq_break_phase;
extern volatile std::uint16_t nq_break_handle;
extern const char *volatile nq_break_temporary;
extern const char *volatile nq_break_target;
extern const char *volatile nq_break_old;
// 0, or 100h plus the low byte of DI as DOS gave it to the critical error
// handler: the error, 0 to 0Fh, that DOS reports as error 13h and up.
extern volatile std::uint16_t nq_critical_code;
// Whether the critical error handler asks the user (see handlers.S).
extern volatile std::uint16_t nq_critical_asks;
// 0, or 100h plus the device information of standard output to give back
// to it as the program ends, however it ends.
extern volatile std::uint16_t nq_output_mode;

// The DOS version, major number in the high byte (start.S).
extern std::uint16_t nq_dos_version;

void nq_break_handler();
void nq_critical_handler();
}

#endif
