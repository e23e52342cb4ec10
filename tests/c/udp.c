/* A C99 program using only the public headers: one datagram over 127.0.0.1
 * from a unicast sender to a unicast receiver. */
#include <stdio.h>
#include <string.h>

#include "halvex/halvex.h"

int main(void) {
  /* Fixed port in the dynamic range; the test runs in a private network namespace. */
  UdpReceiverHandle* receiver = new_unicast_receiver_c("127.0.0.1:47811");
  UdpSenderHandle* sender;
  static const uint8_t message[] = "hello from C";
  UdpBuffer buffer;
  int ok;

  if (receiver == NULL) {
    fprintf(stderr, "udp: receiver not created\n");
    return 1;
  }
  sender = new_unicast_sender_c("127.0.0.1:0", "127.0.0.1:47811");
  if (sender == NULL) {
    fprintf(stderr, "udp: sender not created\n");
    free_receiver(receiver);
    return 1;
  }
  if (!send_c(&sender, message, sizeof message)) {
    fprintf(stderr, "udp: send failed\n");
    return 1;
  }
  buffer = receive_c(receiver);
  ok = buffer.success && buffer.len == sizeof message && memcmp(buffer.data, message, sizeof message) == 0;
  free_buffer(buffer.data, buffer.len);
  free_sender(sender);
  free_receiver(receiver);
  if (!ok) {
    fprintf(stderr, "udp: wrong datagram\n");
    return 1;
  }
  printf("udp: ok\n");
  return 0;
}
