// The internet check that the manager's timer runs every 30 s while a link is
// up. It runs on the timer's thread with the timer's mutex held: it may take
// the instance's mutex, but must not call the timer's own operations.
#include "netmgr/netmgr_internal.h"

void QX_NetMgr_checkInternet(void* /*argument*/) {
    // The reachability probe and its events (kind 3) come with the internet
    // check module; until then the check leaves the internet state alone.
}
