// AutoIP: keeps the wired interface "eth0" addressed without any settings.
// It asks a DHCP server with the DHCP client, checks the default gateway with
// arping, and after three failed DHCP attempts in a row gives the interface a
// free link-local address in 169.254.0.0/16, replaced by a DHCP address as soon
// as DHCP works again. It stays off while the network manager's interfaces
// file configures "eth0" static. One thread per start; the state is the
// process's.
#pragma once

#include <cstdint>

#include "dc/dc_events.h"
#include "osal/qx_osal.h"

struct AutoIP_Context;

// 0, or 0x80007057 for a NULL out pointer, or the failing step's code.
QX_Status AutoIP_Start(AutoIP_Context** out, QX_DC_EventCallback callback, void* user);
// Stops the thread of this start (within about a second plus a running
// command) and frees the context.
QX_Status AutoIP_Stop(AutoIP_Context** handle);
// 1 while there is no address, else 0.
int AutoIP_GetState(void);
void AutoIP_OnInterrupt(void);
void AutoIP_Usage(const char* program);

// The state machine's pieces.
int AutoIP_GetIfIndex(const char* name);
char* AutoIP_GetIfName(int index);
char* AutoIP_GetDefaultGW(int index);
int DC_NetMgr_CheckIPReady(const char* name);
int AutoIP_doDHCP(const char* name);
int AutoIP_setIPv4(int index, const char* address, const char* netmask, const char* broadcast);
int _QX_Set_Static_IP(const char* name);
void AutoIP_ConfigureIP(AutoIP_Context* context);

// For tests: the state word (0 none, 1 DHCP, -1 link-local); the steps of
// the state machine taken; the pause
// between the thread's steps and between failed route attempts; the state,
// counters and flags back to a fresh process's.
int autoip_state(void);
int autoip_steps(void);
void autoip_set_timing(unsigned periodMs, unsigned routeRetryMs);
void autoip_reset(void);
