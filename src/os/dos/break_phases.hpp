// The phases of the Ctrl-C handler, which the table's unit (os_dos.cpp)
// sets in nq_break_phase and the handler (handlers.S) follows; plain
// #defines, so that the assembler's preprocessor reads them too.
#ifndef NQ_DOS_BREAK_PHASES_HPP
#define NQ_DOS_BREAK_PHASES_HPP

// Nothing to clean up: Ctrl-C ends the program.
#define NQ_BREAK_NOTHING 0
// The temporary table is being written, or was refused its place: it is
// closed and removed.
#define NQ_BREAK_WRITING 1
// The old table is about to be renamed aside.
#define NQ_BREAK_MOVING_OLD 2
// The complete new table is about to take the table's name. In this phase
// and the one before, the handler finishes the renamings or undoes them.
#define NQ_BREAK_NAMING_NEW 3
// The new table is in place: Ctrl-C is let pass, so that the run ends as
// it would have without it.
#define NQ_BREAK_IN_PLACE 4

#endif
