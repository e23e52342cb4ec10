/* Plain UDP for C callers: unicast and multicast receivers that hand out one
 * datagram at a time, and senders of byte buffers. Nothing here logs; every
 * failure is reported by the return value only. Valid C99 and C++. */
#ifndef HALVEX_UDP_H
#define HALVEX_UDP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"

HALVEX_EXTERN_C_BEGIN

/* Opaque handles, owned by the caller from creation until free_receiver /
 * free_sender. */
typedef struct UdpReceiverHandle UdpReceiverHandle;
typedef struct UdpSenderHandle UdpSenderHandle;

/* One received datagram. When success is true, data holds len bytes owned by
 * the caller, to be released with free_buffer(data, len); a datagram of 0
 * bytes has len 0 and a data pointer that must not be read or released.
 * When success is false, data is NULL and len is 0. */
typedef struct UdpBuffer {
  uint8_t* data;
  size_t len;
  bool success;
} UdpBuffer;

/* A receiver bound to bind_addr: an address literal or "host:port", resolved
 * by the system resolver. Blocking. NULL on any failure. */
HALVEX_EXPORT UdpReceiverHandle* new_unicast_receiver_c(const char* bind_addr);

/* A receiver bound to bind_addr ("a.b.c.d:port") that joins the IPv4 group
 * group_addr ("a.b.c.d", no port) on the interface with address
 * interface_addr ("0.0.0.0": the kernel chooses). Its kernel receive buffer is
 * raised to at least 2 MiB. Blocking. NULL on any failure. */
HALVEX_EXPORT UdpReceiverHandle* new_multicast_receiver_c(const char* bind_addr, const char* group_addr,
                                                          const char* interface_addr);

/* Blocks until one datagram arrives (no timeout). Datagrams longer than
 * 65,507 bytes are cut to 65,507. receiver must be a live handle. */
HALVEX_EXPORT UdpBuffer receive_c(const UdpReceiverHandle* receiver);

/* Releases a buffer returned by receive_c; len must be the length returned
 * with it. Does nothing when data is NULL or len is 0. */
HALVEX_EXPORT void free_buffer(uint8_t* data, size_t len);

/* Leaves the multicast group (if any) and closes the socket. NULL is ignored. */
HALVEX_EXPORT void free_receiver(UdpReceiverHandle* receiver);

/* A sender bound to bind_addr (literal or "host:port", resolved) sending to
 * the socket address literal target_addr. NULL on any failure. */
HALVEX_EXPORT UdpSenderHandle* new_unicast_sender_c(const char* bind_addr, const char* target_addr);

/* A sender bound to bind_addr ("a.b.c.d:port") sending to the IPv4 group and
 * port group_addr ("a.b.c.d:port") with multicast time-to-live ttl (0 means
 * 5). NULL on any failure, including an IPv6 group. */
HALVEX_EXPORT UdpSenderHandle* new_multicast_sender_c(const char* bind_addr, const char* group_addr, uint32_t ttl);

/* Sends len bytes at data as one datagram through the handle stored in the
 * variable *sender. False when that handle is NULL or the send fails; a
 * unicast destination without a listener still counts as sent. */
HALVEX_EXPORT bool send_c(UdpSenderHandle* const* sender, const uint8_t* data, size_t len);

/* Closes the socket. NULL is ignored. */
HALVEX_EXPORT void free_sender(UdpSenderHandle* sender);

HALVEX_EXTERN_C_END

#endif /* HALVEX_UDP_H */
