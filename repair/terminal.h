// What the progress line asks of the terminal on standard error.
#ifndef TRIMLEAD_REPAIR_TERMINAL_H
#define TRIMLEAD_REPAIR_TERMINAL_H

// Whether standard error is a terminal (on Windows, a console that takes the line's control
// sequences): the one place a progress line is drawn.
bool error_is_terminal() noexcept;

// Gives the terminal back the settings error_is_terminal changed for the line (on Windows, a
// console's handling of control sequences); nothing where it changes none.
void restore_terminal() noexcept;

// The terminal's width, asked anew each time since a window can be narrowed; 0 when not known.
unsigned terminal_width() noexcept;

// Whether the run may write on the terminal without drawing over another job, or being stopped
// for it: its process group is the terminal's foreground one, or the terminal is not the run's
// controlling one.
bool in_foreground() noexcept;

#endif
