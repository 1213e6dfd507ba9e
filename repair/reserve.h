// Reserving an output's blocks ahead of its writes, where the system can.
#ifndef TRIMLEAD_REPAIR_RESERVE_H
#define TRIMLEAD_REPAIR_RESERVE_H

#include <sys/types.h>

// Whether reserving ahead spares the file system of output work; false where the system cannot
// reserve at all.
bool reserving_helps(int output);

// Reserves size bytes of output's file from offset on, leaving its size as it is; false where the
// system or the file system cannot, or there is no room.
bool reserve_space(int output, off_t offset, off_t size);

#endif
