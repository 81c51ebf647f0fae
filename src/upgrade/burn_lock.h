// One burn of the chip at a time, across processes.
//
// Every burn, the engine's own and the external burner's that the front end
// starts, holds an exclusive lock (flock) on the chip's device for its whole
// length; a second burn writes nothing. The lock lives with the open file: it
// goes with the process that holds it (a crash, a kill, a board reset leave no
// stale lock), and a burner started with the locked descriptor keeps the lock
// while it runs, also after its starter has ended. The starter names that
// descriptor to the burner in the environment variable QX_OU_BURN_LOCK_FD, so
// that a burner that burns through the engine takes the lock it was handed
// instead of waiting for it.
#pragma once

#include "upgrade/ou_types.h"

#define QX_OU_BURN_LOCK_ENV "QX_OU_BURN_LOCK_FD"

// The starter's side: opens the chip's device ("/dev/mtd_qx", else the first
// partition's, "/dev/mtd0") and takes its lock. The descriptor (close-on-exec:
// a child that is to keep the lock gets it on purpose), or -1 with *ST
// QX_OU_ERR_BUSY (another burn holds the chip) or QX_OU_ERR_SYSTEM (its
// device cannot be opened or locked), both printed; or -1 with *ST 0 on a
// system without either device, where there is no chip to hold.
int OU_take_burn_lock(QX_Status* st);

// The burn's side, on CHIP_FD, the engine's open chip device: takes the lock
// through the descriptor that QX_OU_BURN_LOCK_FD names when that is the same
// device (the starter's lock, handed over), else through CHIP_FD. 0 with
// *RELEASE the descriptor to unlock when the burn ends (-1: the lock stays
// with the starter's descriptor), or QX_OU_ERR_BUSY (printed).
QX_Status OU_lock_burn(int chipFd, int* release);

// Ends a burn's hold taken by OU_lock_burn.
void OU_unlock_burn(int release);
