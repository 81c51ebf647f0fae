// The internet check's pieces, for the manager and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#define QX_NETMGR_INET_HOSTS 4

// RFC 1071 checksum: 16-bit words in memory order, an odd last byte as the
// low byte of a word, carries folded, complemented.
uint16_t __QX_NetMgr_icmpChecksum(const void* data, size_t length);

// 0 when the gateway (dotted quad) answered one echo request, else 1.
int QX_NetMgr_testGW(const char* gateway);

// 0 when the name resolves to an IPv4 address, else 1 (bounded).
int __QX_NetMgr_resolveHost(const char* name);

// Resolves the names all at once, waiting limitMs in all; how many resolved.
int netmgr_resolve_hosts(const char* const names[], int count, unsigned limitMs);

// What one received datagram (IPv4 header first) means for our echo request
// to `gateway` (network order) with identifier `ident`: an echo reply from the
// gateway (its identifier in *replyIdent), an ICMP error quoting our request,
// or something to skip. *type is the ICMP type when the header was readable.
enum { QX_ICMP_SKIP = 0, QX_ICMP_REPLY = 1, QX_ICMP_ERROR = 2 };
int netmgr_icmp_verdict(const uint8_t* data, size_t length, uint32_t gateway, uint16_t ident, int* type,
                        int* replyIdent);

// For tests and the device settings: the four names; the resolver's and the
// echo's limits.
void netmgr_set_inet_hosts(const char* const names[QX_NETMGR_INET_HOSTS]);
void netmgr_set_inet_limits(unsigned resolveMs, unsigned echoMs);
// The check's period: for the manager's timer made from now on, and for the
// current one while it is stopped. netmgr_inet_period() reads it.
void netmgr_set_inet_period(unsigned periodMs);
unsigned netmgr_inet_period(void);
