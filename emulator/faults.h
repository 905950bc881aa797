// Faults switched on and off while a program runs on the emulated device:
// the words of the file that EINK_EMU_FAULTS names (see emu-env --help),
// read afresh at every call that one of them changes.
#pragma once

#include <string>

namespace emu
{

struct live_faults {
	bool update_eio = false;   // writes to the update file fail with EIO
	bool eips_hang = false;	   // eips waits until this is switched off
	bool eips_missing = false; // eips answers as a command not found
	long refresh_delay_ms = 0; // each refresh takes this long
	std::string error;	   // the first word not understood
};

// No file, or no variable, means no fault.
live_faults read_live_faults();

// Returns once the file no longer holds eips-hang, polling in real time so
// that a sped-up clock does not make the wait spin.
void wait_while_hung();

// Sleeps ms of the program's time, which libfaketime may speed up.
void pause_ms(long ms);

} // namespace emu
