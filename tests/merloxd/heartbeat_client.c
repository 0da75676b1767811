/* An application's heartbeat through merloxd_client.h, as a C program sends it, for
 * the tests that run whole processes: it registers NAME with TIMEOUT_MS at the guard
 * listening on ADDRESS, then pings every INTERVAL_MS until it is killed, and does
 * nothing else whatever happens to the guard. With AFTER_PINGS and REASON, after that
 * many pings it declares itself failed for REASON (a trigger), and pings on. Each call
 * says how it went on a line of its own: "register ok", "ping ok", "trigger ok", or
 * "ping failed (3): why".
 *
 * Usage: heartbeat_client ADDRESS NAME TIMEOUT_MS INTERVAL_MS [AFTER_PINGS REASON] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "merloxd_client.h"

static void Say(const char* what, int code, const merloxd_client* client) {
  if (code == MERLOXD_OK) {
    printf("%s ok\n", what);
  } else {
    printf("%s failed (%d): %s\n", what, code, client->error);
  }
  fflush(stdout);
}

int main(int argc, char** argv) {
  merloxd_client client;
  unsigned long timeout;
  long interval;
  struct timespec pause;
  long pings = 0;
  long trigger_after = -1;
  if (argc != 5 && argc != 7) {
    fprintf(stderr,
            "usage: heartbeat_client ADDRESS NAME TIMEOUT_MS INTERVAL_MS [AFTER_PINGS REASON]\n");
    return 2;
  }
  if (argc == 7) trigger_after = strtol(argv[5], NULL, 10);
  timeout = strtoul(argv[3], NULL, 10);
  interval = strtol(argv[4], NULL, 10);
  pause.tv_sec = interval / 1000;
  pause.tv_nsec = interval % 1000 * 1000000L;
  Say("connect", merloxd_connect(&client, argv[1]), &client);
  Say("register", merloxd_register(&client, argv[2], timeout), &client);
  for (;;) {
    nanosleep(&pause, NULL);
    Say("ping", merloxd_ping(&client, argv[2]), &client);
    if (++pings == trigger_after)
      Say("trigger", merloxd_trigger(&client, argv[2], argv[6]), &client);
  }
}
