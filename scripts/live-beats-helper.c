/* The two ends of the live beat measurement (scripts/measure-live-beats builds and runs this):
 *
 *   live-beats-helper play BPM LOG        a JACK client "clicks" with one output port that plays
 *                                         a kick on every beat (an off-beat hat, a bass line and
 *                                         noise with it) and writes, for each kick, the monotonic
 *                                         time of its first sample in ns
 *   live-beats-helper udp PORT LOG        a plain OSC receiver on 127.0.0.1:PORT: the monotonic
 *                                         time each /beat datagram was received, in ns
 *   live-beats-helper lo PORT LOG         the same, but every datagram is handed to a liblo server
 *                                         that queues bundles until their time tag; logs the
 *                                         monotonic time /beat was dispatched and its time tag
 *   live-beats-helper raw BPM RATE S FILE the player's material, S seconds from the first kick,
 *                                         as raw float32 mono
 *
 * Both run until SIGTERM or SIGINT. JACK's frame times are CLOCK_MONOTONIC microseconds, the
 * receivers read CLOCK_MONOTONIC right after recv, so every time in the logs is on one clock.
 */
#include <arpa/inet.h>
#include <jack/jack.h>
#include <lo/lo.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop;
static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

static int64_t mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int64_t real_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* ---- the player ---- */

static jack_client_t* g_client;
static jack_port_t* g_port;
static float* g_loop; /* four beats of material, played over and over */
static jack_nframes_t g_loop_len;
static jack_nframes_t g_kick_at[4]; /* where the loop's kicks start */
static jack_nframes_t g_first;      /* frame time of the first kick */
static int g_started;
#define MAX_KICKS 100000
static int64_t g_kick_ns[MAX_KICKS];
static int64_t g_kick_cb_ns[MAX_KICKS]; /* how long after its cycle's start it was written */
static atomic_int g_kicks;

static float* make_material(double bpm, jack_nframes_t rate, jack_nframes_t* len) {
  const double period = 60.0 / bpm;
  const jack_nframes_t n = (jack_nframes_t)lround(4 * period * rate);
  float* m = calloc(n, sizeof *m);
  unsigned seed = 12345;
#define RND() ((seed = seed * 1103515245u + 12345u), ((seed >> 8) & 0xffff) / 32768.0 - 1.0)
  for (int b = 0; b < 4; ++b) {
    const jack_nframes_t s = (jack_nframes_t)lround(b * period * rate);
    double phase = 0.0;
    /* A kick: a sine falling from 120 to 50 Hz, starting sharply, decaying over about 0.1 s. */
    for (jack_nframes_t i = 0; i < (jack_nframes_t)(0.3 * rate); ++i) {
      const double t = (double)i / rate;
      phase += 2 * M_PI * (50.0 + 70.0 * exp(-t / 0.02)) / rate;
      m[(s + i) % n] += (float)(0.7 * exp(-t / 0.1) * sin(phase));
    }
    const jack_nframes_t h = (jack_nframes_t)lround((b + 0.5) * period * rate);
    for (jack_nframes_t i = 0; i < (jack_nframes_t)(0.04 * rate); ++i) {
      m[(h + i) % n] += (float)(0.15 * RND() * exp(-(double)i / rate / 0.008));
    }
  }
  /* A bass of two notes a bar (A1, D2), each held for most of two beats. */
  for (int bar = 0; bar < 2; ++bar) {
    const double f = bar == 0 ? 55.0 : 73.42;
    const jack_nframes_t s = (jack_nframes_t)lround(2 * bar * period * rate);
    const jack_nframes_t length = (jack_nframes_t)(1.8 * period * rate);
    for (jack_nframes_t i = 0; i < length; ++i) {
      const double t = (double)i / rate;
      double env = fmin(1.0, t / 0.01) * fmin(1.0, (length - i) / (0.05 * rate));
      m[(s + i) % n] += (float)(0.12 * env * (2.0 * fmod(f * t, 1.0) - 1.0));
    }
  }
  for (jack_nframes_t i = 0; i < n; ++i) m[i] += (float)(0.01 * RND());
#undef RND
  *len = n;
  return m;
}

static int process(jack_nframes_t nframes, void* arg) {
  (void)arg;
  float* out = jack_port_get_buffer(g_port, nframes);
  const jack_nframes_t now = jack_last_frame_time(g_client);
  if (!g_started) {
    /* Silence for half a second, so the capture side is open before the first kick. */
    g_first = now + jack_get_sample_rate(g_client) / 2;
    g_started = 1;
  }
  for (jack_nframes_t i = 0; i < nframes; ++i) {
    const jack_nframes_t f = now + i;
    const int32_t pos = (int32_t)(f - g_first);
    if (pos < 0) {
      out[i] = 0.0f;
      continue;
    }
    out[i] = g_loop[(uint32_t)pos % g_loop_len];
    /* A kick starts on this frame when the loop is at one of its four kicks. */
    const jack_nframes_t at = (uint32_t)pos % g_loop_len;
    if (at == g_kick_at[0] || at == g_kick_at[1] || at == g_kick_at[2] || at == g_kick_at[3]) {
      const int c = atomic_load(&g_kicks);
      if (c < MAX_KICKS) {
        /* JACK's microseconds need not be CLOCK_MONOTONIC's (jackd may read another monotonic
         * clock, and the two drift apart by ppm), so the kick is moved onto CLOCK_MONOTONIC by
         * their distance right now. */
        const int64_t jack_minus_mono = (int64_t)jack_get_time() * 1000 - mono_ns();
        g_kick_ns[c] = (int64_t)jack_frames_to_time(g_client, f) * 1000 - jack_minus_mono;
        g_kick_cb_ns[c] =
            mono_ns() - ((int64_t)jack_frames_to_time(g_client, now) * 1000 - jack_minus_mono);
        atomic_store(&g_kicks, c + 1);
      }
    }
  }
  return 0;
}

static int play(double bpm, const char* log_path) {
  FILE* log = fopen(log_path, "w");
  if (!log) return perror(log_path), 1;
  jack_status_t status;
  g_client = jack_client_open("clicks", JackNoStartServer | JackUseExactName, &status);
  if (!g_client) return fprintf(stderr, "cannot open the JACK client (0x%x)\n", status), 1;
  const jack_nframes_t rate = jack_get_sample_rate(g_client);
  g_loop = make_material(bpm, rate, &g_loop_len);
  for (int b = 0; b < 4; ++b) g_kick_at[b] = (jack_nframes_t)lround(b * (60.0 / bpm) * rate);
  g_port = jack_port_register(g_client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(g_client, process, NULL);
  if (!g_port || jack_activate(g_client)) return fprintf(stderr, "cannot activate\n"), 1;
  /* How far JACK's clock is from CLOCK_MONOTONIC and CLOCK_MONOTONIC_RAW, for the record. */
  struct timespec raw;
  clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
  const int64_t jack_us = (int64_t)jack_get_time();
  fprintf(log, "# jack_get_time - CLOCK_MONOTONIC %lld us, - CLOCK_MONOTONIC_RAW %lld us\n",
          (long long)(jack_us - mono_ns() / 1000),
          (long long)(jack_us - ((int64_t)raw.tv_sec * 1000000 + raw.tv_nsec / 1000)));
  fflush(log);
  int written = 0;
  while (!g_stop) {
    usleep(50000);
    const int c = atomic_load(&g_kicks);
    for (; written < c; ++written) {
      fprintf(log, "%lld %lld\n", (long long)g_kick_ns[written], (long long)g_kick_cb_ns[written]);
    }
    fflush(log);
  }
  jack_client_close(g_client);
  fclose(log);
  return 0;
}

/* ---- the receivers ---- */

static int bind_loopback(int port) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (sock < 0 || bind(sock, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("bind 127.0.0.1");
    exit(1);
  }
  return sock;
}

/* Does this datagram hold a /beat message (plain, or the first element of a bundle)? */
static int is_beat(const char* buf, ssize_t n) {
  if (n >= 20 && memcmp(buf, "#bundle", 8) == 0) {
    buf += 20;
    n -= 20;
  }
  return n >= 8 && strncmp(buf, "/beat", 6) == 0;
}

static int recv_udp(int port, const char* log_path) {
  FILE* log = fopen(log_path, "w");
  if (!log) return perror(log_path), 1;
  const int sock = bind_loopback(port);
  while (!g_stop) {
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buf[1024];
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    const int64_t t = mono_ns();
    if (is_beat(buf, n)) {
      fprintf(log, "%lld\n", (long long)t);
      fflush(log);
    }
  }
  fclose(log);
  return 0;
}

static FILE* g_lo_log;

static int64_t timetag_mono_ns(lo_timetag tt) {
  /* NTP epoch (1900) to Unix epoch, then from the system clock onto the monotonic one. */
  const int64_t unix_ns = ((int64_t)tt.sec - 2208988800LL) * 1000000000 +
                          (int64_t)(((uint64_t)tt.frac * 1000000000ULL) >> 32);
  return unix_ns - (real_ns() - mono_ns());
}

static int on_beat(const char* path, const char* types, lo_arg** argv, int argc, lo_message msg,
                   void* user) {
  (void)path, (void)types, (void)argv, (void)argc, (void)user;
  const int64_t t = mono_ns();
  const lo_timetag tt = lo_message_get_timestamp(msg);
  const int tagged = !(tt.sec == 0 && tt.frac == 1);
  fprintf(g_lo_log, "%lld %lld\n", (long long)t, tagged ? (long long)timetag_mono_ns(tt) : 0LL);
  fflush(g_lo_log);
  return 0;
}

static int recv_lo(int port, const char* log_path) {
  g_lo_log = fopen(log_path, "w");
  if (!g_lo_log) return perror(log_path), 1;
  const int sock = bind_loopback(port);
  /* The liblo server only dispatches: its own socket gets nothing, the datagrams of our loopback
   * socket are handed over, and bundles whose time tag lies ahead wait in its queue. */
  lo_server s = lo_server_new_with_proto(NULL, LO_UDP, NULL);
  if (!s) return fprintf(stderr, "no liblo server\n"), 1;
  lo_server_enable_queue(s, 1, 1);
  lo_server_add_method(s, "/beat", NULL, on_beat, NULL);
  while (!g_stop) {
    /* Wait for a datagram or the next queued bundle, whichever is first. */
    const double delay = lo_server_next_event_delay(s);
    int wait_ms = delay < 0.1 ? (int)(delay * 1000) : 100;
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, wait_ms) == 1) {
      char buf[1024];
      const ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n > 0) lo_server_dispatch_data(s, buf, (size_t)n);
    }
    /* Runs the queued bundles that are due (recv with nothing waiting on its own socket). */
    lo_server_recv_noblock(s, 0);
  }
  lo_server_free(s);
  fclose(g_lo_log);
  return 0;
}

/* The same material as the player's, as raw float32 from the first kick on, for the offline
 * tool: the live offsets can then be set beside the offline ones on identical sound. */
static int write_raw(double bpm, int rate, double seconds, const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return perror(path), 1;
  jack_nframes_t len;
  float* m = make_material(bpm, (jack_nframes_t)rate, &len);
  const long n = lround(seconds * rate);
  for (long i = 0; i < n; ++i) fwrite(&m[i % len], sizeof(float), 1, f);
  free(m);
  return fclose(f) != 0;
}

int main(int argc, char** argv) {
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  if (argc == 4 && strcmp(argv[1], "play") == 0) return play(atof(argv[2]), argv[3]);
  if (argc == 4 && strcmp(argv[1], "udp") == 0) return recv_udp(atoi(argv[2]), argv[3]);
  if (argc == 4 && strcmp(argv[1], "lo") == 0) return recv_lo(atoi(argv[2]), argv[3]);
  if (argc == 6 && strcmp(argv[1], "raw") == 0) {
    return write_raw(atof(argv[2]), atoi(argv[3]), atof(argv[4]), argv[5]);
  }
  fprintf(stderr, "usage: %s play BPM LOG | udp PORT LOG | lo PORT LOG | raw BPM RATE SECS FILE\n",
          argv[0]);
  return 2;
}
