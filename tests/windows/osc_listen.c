/* osc_listen.c - the OSC receiver of the Windows end-to-end test: binds UDP 127.0.0.1 on a port
 * the system picks, prints that port on the first line, then one line per OSC message received:
 *
 *   <arrival, seconds since the epoch> <address> <type tag> <argument>
 *
 * Messages inside bundles are printed one by one. Stops on SIGTERM or after MAX_SECS.
 *   cc -O2 -o osc_listen osc_listen.c && ./osc_listen MAX_SECS
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }

static uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Length of an OSC string at p (within n bytes), padded to 4, or 0 when it is not terminated. */
static size_t osc_string(const unsigned char *p, size_t n) {
  const unsigned char *end = memchr(p, 0, n);
  if (!end) return 0;
  size_t len = (size_t)(end - p) + 1;
  len = (len + 3) & ~(size_t)3;
  return len <= n ? len : 0;
}

static void message(const unsigned char *p, size_t n, double t) {
  if (n >= 8 && memcmp(p, "#bundle", 8) == 0) {
    size_t i = 16; /* "#bundle\0" and the time tag */
    while (i + 4 <= n) {
      const size_t size = be32(p + i);
      i += 4;
      if (size > n - i) return;
      message(p + i, size, t);
      i += size;
    }
    return;
  }
  const size_t a = osc_string(p, n);
  if (!a || p[0] != '/') return;
  const size_t tt = osc_string(p + a, n - a);
  if (!tt || p[a] != ',') return;
  const char *types = (const char *)p + a + 1;
  const unsigned char *arg = p + a + tt;
  const size_t left = n - a - tt;
  printf("%.6f %s %s ", t, (const char *)p, types);
  if (types[0] == 'f' && left >= 4) {
    const uint32_t bits = be32(arg);
    float f;
    memcpy(&f, &bits, sizeof f);
    printf("%.4f\n", f);
  } else if (types[0] == 'i' && left >= 4) {
    printf("%d\n", (int32_t)be32(arg));
  } else if (types[0] == 's' && osc_string(arg, left)) {
    printf("%s\n", (const char *)arg);
  } else {
    printf("-\n");
  }
}

int main(int argc, char **argv) {
  const double max_secs = argc > 1 ? atof(argv[1]) : 600.0;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      getsockname(s, (struct sockaddr *)&addr, &len) != 0) {
    perror("osc_listen");
    return 1;
  }
  struct sigaction sa = {0};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  /* A bounded wait per read, so that the time limit holds with nobody sending. */
  struct timeval tv = {0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("%d\n", ntohs(addr.sin_port));
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned char buf[65536];
  while (!stop) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 > max_secs) break;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) continue;
    struct timespec arrival;
    clock_gettime(CLOCK_REALTIME, &arrival);
    message(buf, (size_t)n, arrival.tv_sec + arrival.tv_nsec / 1e9);
  }
  close(s);
  return 0;
}
