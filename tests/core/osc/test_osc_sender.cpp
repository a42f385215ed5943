// OscSender against real sockets on 127.0.0.1 that the tests open: UDP receivers and TCP
// listeners that decode the SLIP stream.
#include "core/osc/osc_sender.h"

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "core/osc/tcp_socket.h"
#include "support/test_sockets.h"
#include "support/test_support.h"

#ifdef _WIN32
// After the sockets' header, which brings windows.h.
#include <tlhelp32.h>
#endif

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clk = std::chrono::steady_clock;

// Measures real elapsed time. The retry period runs on a test::FakeClock instead, so a test can
// step 15 s at once while connect time-outs and send durations are still timed for real.
double seconds_since(Clk::time_point t0) {
  return std::chrono::duration<double>(Clk::now() - t0).count();
}

// --- sockets of the test -----------------------------------------------------------------------

using test::SocketHandle;

// Sole owner of a socket handle. Declaring the move operations removes the copy operations, so two
// Fd objects cannot close the same socket. An empty or moved-from Fd holds NO_SOCKET, and its
// destructor still passes that value to test::close_socket, so that helper has to accept it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(SocketHandle fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, test::NO_SOCKET)) {}
  // Closes the socket held so far before taking over the other one; without the reset, assigning a
  // fresh connection over an old one would leak the old handle.
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, test::NO_SOCKET);
    return *this;
  }
  ~Fd() { reset(); }
  SocketHandle get() const { return fd_; }
  bool valid() const { return fd_ != test::NO_SOCKET; }
  // The handle is cleared after closing so that the destructor does not close the same number
  // again, which the system may have given to another socket by then. Tests also call this
  // directly to hang up on the sender in the middle of a run.
  void reset() {
    test::close_socket(fd_);
    fd_ = test::NO_SOCKET;
  }

 private:
  SocketHandle fd_ = test::NO_SOCKET;
};

using test::bound_port;

// The receive buffer is set before bind, and so before any listen, because accepted connections
// take their buffer size from the listening socket; 0 leaves the system's default. A failed bind
// is recorded with ADD_FAILURE, since the ASSERT macros need a function returning void, and the
// caller still gets the Fd back.
Fd bind_loopback(int type, int rcvbuf_bytes = 0) {
  Fd fd(test::open_socket(type));
  if (rcvbuf_bytes > 0) test::set_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF, rcvbuf_bytes);
  if (!test::bind_loopback(fd.get())) ADD_FAILURE() << "bind on 127.0.0.1 failed";
  return fd;
}

bool readable(SocketHandle fd, int timeout_ms) {
  return test::socket_readable(fd, timeout_ms);
}

// Up to `want` bytes from a stream, until EOF or `timeout_ms` without data.
Bytes read_stream(SocketHandle fd, std::size_t want, int timeout_ms) {
  Bytes out;
  std::uint8_t buf[65536];
  // The time-out starts anew with each chunk, so it limits the silence between chunks and not the
  // whole read. A steady sender keeps the loop going until `want` is reached.
  while (out.size() < want && readable(fd, timeout_ms)) {
    // Asking for no more than is still wanted leaves later bytes in the socket. The wire test
    // depends on this: it reads exactly one frame per message and at the end checks that nothing
    // is left over.
    const long n = test::receive_some(fd, buf, std::min(sizeof buf, want - out.size()));
    // 0 means that the peer closed the stream and a negative value is an error. Both end the read
    // and return what has arrived so far.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A TCP listener on 127.0.0.1. Bound at once; it refuses connections until listen() is called,
// and the port stays ours in between.
class TcpListener {
 public:
  // With `listening` false the socket is bound only, which gives a target that refuses connections
  // now and can come up later on the same port through listen().
  explicit TcpListener(bool listening = true, int rcvbuf_bytes = 0)
      : fd_(bind_loopback(SOCK_STREAM, rcvbuf_bytes)), port_(bound_port(fd_.get())) {
    if (listening) listen();
  }
  // A void method of its own because ASSERT_EQ cannot be used in a constructor. A failure ends
  // only this method; the caller goes on.
  void listen(int backlog = 8) { ASSERT_EQ(::listen(fd_.get(), backlog), 0); }
  std::uint16_t port() const { return port_; }
  // A listening socket polls as readable when a connection waits in its queue. This shows whether
  // the sender connected without accepting anything, which is how tests prove that no attempt was
  // made.
  bool has_pending(int timeout_ms) const { return readable(fd_.get(), timeout_ms); }
  // Waits before accepting, so a sender that never connects yields an empty Fd after the time-out
  // instead of blocking the test. Callers check valid() before they use the result.
  Fd accept(int timeout_ms = 2000) {
    if (!has_pending(timeout_ms)) return Fd();
    return Fd(test::accept_socket(fd_.get()));
  }

 private:
  // Has to stay declared before port_: members are initialised in declaration order, and port_ is
  // read from this socket once it is bound.
  Fd fd_;
  std::uint16_t port_;
};

// A TCP listener on 127.0.0.1 that never answers a connect, like a desk that is switched off:
// its accept queue is full and nobody accepts, so the kernel drops every further SYN. (A port
// that is bound but not listening refuses at once instead.)
class SilentListener {
 public:
  // Fills the queue with its own connections, up to four, and stops at the first that neither
  // completes nor fails. From then on a further connect, such as the sender's, hangs until its own
  // time-out.
  SilentListener() : listener_(/*listening=*/false) {
    listener_.listen(0);
    // Backlog 0 still queues one connection; connect until one stays pending.
    for (int i = 0; i < 4 && !hanging_; ++i) {
      // The filler sockets stay open in fillers_ for the listener's lifetime to keep the queue
      // full. They are non-blocking so that the connect that hangs does not hold up this loop. The
      // reference is used only within this pass, because the next emplace_back may move the
      // elements.
      Fd& fd = fillers_.emplace_back(test::open_socket(SOCK_STREAM, /*non_blocking=*/true));
      const sockaddr_in a = test::loopback_address(port());
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
      pollfd p{};
      p.fd = fd.get();
      // A non-blocking connect announces its completion by making the socket writable, and poll
      // also returns for a failed one. A result of 0 after 50 ms therefore means that the attempt
      // is still pending, which is the state wanted here.
      p.events = POLLOUT;
      hanging_ = test::poll_sockets(&p, 1, 50) == 0;
    }
    // The time-out tests mean nothing if connects complete or are refused at once, so a listener
    // that could not be filled is reported here and not only as a puzzling duration later.
    EXPECT_TRUE(hanging_) << "a connect to the full listener did not hang";
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  std::vector<Fd> fillers_;
  bool hanging_ = false;
};

// SLIP frames of a stream; bytes after the last END are left in `tail`.
std::vector<Bytes> slip_frames(const Bytes& stream, Bytes* tail = nullptr) {
  // Undoes the SLIP escaping in one pass. For example C0 43 DB DC 00 C0 gives the single frame 43
  // C0 00.
  std::vector<Bytes> frames;
  Bytes cur;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const std::uint8_t b = stream[i];
    if (b == 0xC0) {
      // Frames carry an END in front as well as behind, so two frames in a row have C0 C0 between
      // them. The empty run between the two is not a frame and is skipped.
      if (!cur.empty()) frames.push_back(std::move(cur));
      cur.clear();
    } else if (b == 0xDB && i + 1 < stream.size()) {
      // DB DC stands for C0 and DB DD for DB. The index moves past the second byte, so it is not
      // read again as data. Any second byte other than DC is taken as DD.
      cur.push_back(stream[++i] == 0xDC ? 0xC0 : 0xDB);
    } else {
      // Ordinary bytes arrive here, and so does a DB that is the very last byte of the stream: its
      // partner has not arrived, so it is kept unchanged.
      cur.push_back(b);
    }
  }
  // When the stream ends with an END, `cur` was just cleared and the tail is empty. Otherwise it
  // holds the decoded start of an unfinished frame.
  if (tail) *tail = cur;
  return frames;
}

// A packet as "address types value", decoded by liblo, the receiving side of OSC here.
std::string describe(Bytes packet) {
  // The packet is taken by value because liblo's deserialiser wants a pointer to writable data.
  int err = 0;
  lo_message m = lo_message_deserialise(packet.data(), packet.size(), &err);
  if (m == nullptr) return "undecodable";
  // An OSC message starts with its address as a NUL-terminated string, so the packet can be read
  // as a C string up to there. This happens only after liblo has accepted the packet, so the
  // terminator is known to exist.
  std::string out = reinterpret_cast<const char*>(packet.data());
  // liblo returns the types without their leading comma, so index i in this string belongs to
  // argv[i]. A tempo of 128 becomes "/bpm f 128".
  const std::string types = lo_message_get_types(m);
  out += " " + types;
  lo_arg** argv = lo_message_get_argv(m);
  for (std::size_t i = 0; i < types.size(); ++i) {
    // snprintf cuts longer text to fit, so a string argument shows at most 62 characters after the
    // blank. %g prints six significant digits, which turns the float nearest to 0.225 back into
    // "0.225" for the comparisons.
    char buf[64];
    if (types[i] == 'f') std::snprintf(buf, sizeof buf, " %g", argv[i]->f);
    if (types[i] == 'i') std::snprintf(buf, sizeof buf, " %d", argv[i]->i);
    // liblo keeps the string inside the argument itself and `s` is its first character, hence the
    // address-of.
    if (types[i] == 's') std::snprintf(buf, sizeof buf, " %s", &argv[i]->s);
    // The buffer is filled only for these three types. Any other type prints " ?", so the unfilled
    // buffer is not read.
    out += (types[i] == 'f' || types[i] == 'i' || types[i] == 's') ? buf : " ?";
  }
  // The argument pointers lead into the message, so it is freed only after the last one has been
  // printed. The types were copied into a std::string earlier.
  lo_message_free(m);
  return out;
}

// The receiving end of one target: datagrams over UDP, SLIP frames over TCP.
class Peer {
 public:
  // Opens the receiving socket at once, so that port() can go into a target record before the
  // sender exists. Over TCP the connection itself is accepted later, by the first packets() or
  // drain() that finds one waiting.
  explicit Peer(bool tcp) : tcp_(tcp) {
    if (tcp) {
      listener_.emplace();
      port_ = listener_->port();
    } else {
      udp_ = bind_loopback(SOCK_DGRAM);
      port_ = bound_port(udp_.get());
    }
  }
  std::uint16_t port() const { return port_; }
  // Messages that arrived within `quiet_ms` of each other.
  std::vector<std::string> drain(int quiet_ms = 100) {
    std::vector<std::string> out;
    for (const Bytes& p : packets(quiet_ms)) out.push_back(describe(p));
    return out;
  }
  // Collects until nothing has arrived for `quiet_ms`, so a call costs at least that long unless
  // the stream ends or fails. The wait is also what shows that no surplus message followed the
  // expected ones.
  std::vector<Bytes> packets(int quiet_ms = 100) {
    std::vector<Bytes> out;
    if (!tcp_) {
      std::uint8_t buf[2048];
      while (readable(udp_.get(), quiet_ms)) {
        const long n = test::receive_some(udp_.get(), buf, sizeof buf);
        // Only an error ends the loop. A datagram of length zero is kept as an empty packet, so it
        // shows up in a comparison instead of passing unseen.
        if (n < 0) break;
        out.emplace_back(buf, buf + n);
      }
      return out;
    }
    // The first connection is kept for the life of the Peer. One that the sender opens later,
    // after a failure, stays in the listener's queue, so tests about reconnecting use a
    // TcpListener directly.
    if (!conn_.valid()) conn_ = listener_->accept(quiet_ms);
    if (!conn_.valid()) return out;
    // The bytes of an unfinished last frame are dropped here, because no tail is asked for. A test
    // that cares about them calls slip_frames itself.
    return slip_frames(read_stream(conn_.get(), SIZE_MAX, quiet_ms));
  }
  // Only for a TCP peer: over UDP the optional is empty and must not be dereferenced.
  TcpListener& listener() { return *listener_; }

 private:
  bool tcp_;
  std::optional<TcpListener> listener_;
  Fd udp_, conn_;
  std::uint16_t port_ = 0;
};

// --- reports -----------------------------------------------------------------------------------

// Collects the sender's reports. Held by shared_ptr in the callbacks, so a reconnect thread that
// outlives a test's sender still has somewhere to report.
class Recorder {
 public:
  // The thread id tells a report made inside the constructor, on the test's thread, from one made
  // by the reconnect thread.
  struct Status {
    std::string label;
    bool connected;
    std::thread::id thread;
  };

  static std::shared_ptr<Recorder> make() { return std::make_shared<Recorder>(); }

  // There is no notify here because the tests read take_sends() straight after a send. They rely
  // on the callback having run by the time the send returns.
  static OscSender::SendCallback on_send(const std::shared_ptr<Recorder>& r) {
    return [r](const std::string& label) {
      std::lock_guard lock(r->mutex_);
      r->sends_.push_back(label);
    };
  }
  static OscSender::TcpStatusCallback on_status(const std::shared_ptr<Recorder>& r) {
    return [r](const std::string& label, bool connected) {
      std::lock_guard lock(r->mutex_);
      // The id is taken inside the callback, so it names the thread that reports and not the one
      // that later reads the list.
      r->statuses_.push_back({label, connected, std::this_thread::get_id()});
      r->cv_.notify_all();
    };
  }

  // Empties the list as it reads it, so each check covers only the sends since the previous one.
  std::vector<std::string> take_sends() {
    std::lock_guard lock(mutex_);
    return std::exchange(sends_, {});
  }
  // Leaves out the thread ids so that the result can be compared with a literal list. The statuses
  // are never cleared, so a test always compares the full history.
  std::vector<std::pair<std::string, bool>> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, bool>> out;
    for (const Status& s : statuses_) out.emplace_back(s.label, s.connected);
    return out;
  }
  // at() throws for an index not reported yet, so wait for the report first.
  Status status(std::size_t i) {
    std::lock_guard lock(mutex_);
    return statuses_.at(i);
  }
  std::size_t status_count() {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }
  // Waits in real time until at least n reports exist in total, counted from the start of the test
  // and not from this call. It returns false on time-out. More than n also passes, so tests that
  // need an exact number compare the list or the count afterwards.
  bool wait_statuses(std::size_t n, double timeout_secs = 3.0) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_secs),
                        [&] { return statuses_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> sends_;
  std::vector<Status> statuses_;
};

// A name resolver that holds every lookup until released, like a host name whose name server
// cannot be reached; then it answers with 127.0.0.1 and the port asked for. Held by shared_ptr
// in the helper threads that call it, which outlive the lookups that gave up on them.
class HeldResolver {
 public:
  // Released on its own after this, so a sender that waits for a lookup fails the test
  // instead of hanging it.
  static constexpr double HOLD_LIMIT_SECS = 10.0;

  static std::shared_ptr<HeldResolver> make() { return std::make_shared<HeldResolver>(); }
  static net::Resolver resolver(const std::shared_ptr<HeldResolver>& h) {
    // The lambda owns a reference to the resolver, so a helper thread still waiting in here after
    // the test has returned uses live members.
    return [h](const std::string& host, std::uint16_t port, net::Transport transport) {
      std::unique_lock lock(h->mutex_);
      // Recorded before the wait, so asked() also shows lookups that are still held. The wait
      // gives up the mutex, which lets several lookups be held at the same time.
      h->asked_.push_back(host);
      h->cv_.wait_for(lock, std::chrono::duration<double>(HOLD_LIMIT_SECS),
                      [&] { return h->released_; });
      ++h->answered_;
      h->cv_.notify_all();
      // The mutex is still held while the answer is built. A test let through by wait_answered()
      // therefore finds that the answers it counted have been completed.
      return net::resolve("127.0.0.1", port, transport);
    };
  }

  // Stays in force: released_ is not set back, so lookups that start later are answered without a
  // wait.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool wait_answered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(3), [&] { return answered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> asked_;
  std::size_t answered_ = 0;
};

// A clock shared with reconnect threads that may outlive the test body's locals.
Clock shared_clock(const std::shared_ptr<test::FakeClock>& c) {
  // The copy of the shared_ptr in the lambda keeps the clock alive for as long as some copy of the
  // returned function exists.
  return [c] { return c->now(); };
}

using Override = std::pair<std::string, json::Value>;

// A full record for 127.0.0.1 with `overrides` set; a value of null removes the key.
json::Object target(const std::string& name, bool tcp, std::uint16_t port,
                    std::vector<Override> overrides = {}) {
  // Starts from the full defaults, so a test names only what differs. The overrides are applied
  // last and so win over the name, address, port and protocol set here.
  json::Object r = OscTarget::defaults();
  r.set(OscTarget::NAME, name);
  r.set(OscTarget::IP, "127.0.0.1");
  r.set(OscTarget::PORT, json::Number::whole(port));
  r.set(OscTarget::PROTOCOL, tcp ? "tcp" : "udp");
  for (auto& [key, value] : overrides) {
    // Null serves as the sign for "remove this key", which lets a test tell an absent key from one
    // with a wrong value. A stored null can therefore not be made with this helper.
    if (value.is_null()) {
      r.erase(key);
    } else {
      r.set(key, std::move(value));
    }
  }
  return r;
}

json::Value real(double v) {
  return json::Number::real(v);
}

// --- wire format -------------------------------------------------------------------------------

Bytes ended(const Bytes& packet) {
  // Fills everything with END and copies the packet into the middle, so the first and last byte
  // remain as delimiters. A 16-byte packet gives an 18-byte frame. This holds only for packets
  // without C0 or DB; the two that contain one have their escaped frame written out in the cases.
  Bytes f(packet.size() + 2, 0xC0);
  std::copy(packet.begin(), packet.end(), f.begin() + 1);
  return f;
}

// Sends each message to one UDP and one TCP target with the same paths and compares raw bytes, so
// an error in the decoding helpers cannot hide one in the sender.
TEST(OscSenderWire, EachMessageIsOneOscPacketPerDatagramAndOneSlipFrameOnTcp) {
  // The address is padded with NULs to 8 bytes, the type tag ",f" to 4, and the value follows as a
  // big-endian float: 128 is 0x43000000.
  const Bytes BPM_128 = {'/', 'b', 'p', 'm', 0, 0, 0, 0, ',', 'f', 0, 0, 0x43, 0x00, 0x00, 0x00};
  // 128.75 is 0x4300C000 and 438.0 is 0x43DB0000: bytes that SLIP must escape.
  const Bytes BPM_128_75 = {'/', 'b', 'p', 'm', 0, 0, 0, 0, ',', 'f', 0, 0, 0x43, 0x00, 0xC0, 0};
  const Bytes BPM_438 = {'/', 'b', 'p', 'm', 0, 0, 0, 0, ',', 'f', 0, 0, 0x43, 0xDB, 0x00, 0x00};
  const Bytes BEAT = {'/', 'b', 'e', 'a', 't', 0, 0, 0, ',', 'i', 0, 0, 0, 0, 0, 1};
  const Bytes RESYNC = {'/', 'r', 'e', 's', 'y', 'n', 'c', 0, ',', 'i', 0, 0, 0, 0, 0, 1};
  // A string is padded with NULs to a multiple of four, at least one; 0.75 is 0x3F400000.
  const Bytes STATE_HELD = {'/', 's', 't', 'a', 't', 'e', 0, 0, ',', 's',
                            0,   0,   'h', 'e', 'l', 'd', 0, 0, 0,   0};
  const Bytes STATE_LOCKED = {'/', 's', 't', 'a', 't', 'e', 0,   0,   ',', 's',
                              0,   0,   'l', 'o', 'c', 'k', 'e', 'd', 0,   0};
  const Bytes CONF_075 = {'/', 'c', 'o', 'n', 'f', 0, 0, 0, ',', 'f', 0, 0, 0x3F, 0x40, 0, 0};
  struct Case {
    const char* what;
    std::function<void(OscSender&)> send;
    Bytes packet;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"bpm 128", [](OscSender& s) { s.send_bpm(128.0); }, BPM_128, ended(BPM_128)},
      {"beat", [](OscSender& s) { s.send_beat(); }, BEAT, ended(BEAT)},
      {"resync", [](OscSender& s) { s.send_resync(); }, RESYNC, ended(RESYNC)},
      {"bpm 128.75, END inside",
       [](OscSender& s) { s.send_bpm(128.75); },
       BPM_128_75,
       {0xC0, '/', 'b', 'p', 'm', 0, 0, 0, 0, ',', 'f', 0, 0, 0x43, 0x00, 0xDB, 0xDC, 0, 0xC0}},
      {"bpm 438, ESC inside",
       [](OscSender& s) { s.send_bpm(438.0); },
       BPM_438,
       {0xC0, '/', 'b', 'p', 'm', 0, 0, 0, 0, ',', 'f', 0, 0, 0x43, 0xDB, 0xDD, 0, 0, 0xC0}},
      {"state held", [](OscSender& s) { s.send_state("held"); }, STATE_HELD, ended(STATE_HELD)},
      {"state locked", [](OscSender& s) { s.send_state("locked"); }, STATE_LOCKED,
       ended(STATE_LOCKED)},
      {"confidence 0.75", [](OscSender& s) { s.send_confidence(0.75); }, CONF_075, ended(CONF_075)},
  };

  // Created before the sender, whose records need their ports.
  Peer udp(false), tcp(true);
  auto rec = Recorder::make();
  // State and confidence have no address by default and are then not sent, so both paths are set
  // here.
  const std::vector<Override> reports = {{OscTarget::STATE_PATH, "/state"},
                                         {OscTarget::CONF_PATH, "/conf"}};
  OscSender sender(
      json::Array{target("u", false, udp.port(), reports), target("t", true, tcp.port(), reports)},
      Recorder::on_send(rec), Recorder::on_status(rec));
  // The constructor has already connected, so the connection is waiting. It is accepted here and
  // not through Peer because the test compares the escaped bytes, which packets() would decode.
  Fd conn = tcp.listener().accept();
  ASSERT_TRUE(conn.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send(sender);
    EXPECT_EQ(udp.packets(), std::vector<Bytes>{c.packet});
    // Reads just the length of the expected frame. A surplus byte would shift the next comparison,
    // and after the last case the readable() check catches it.
    EXPECT_EQ(read_stream(conn.get(), c.frame.size(), 1000), c.frame);
    EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"u", "t"}));
  }
  EXPECT_FALSE(readable(conn.get(), 50)) << "bytes beyond the frames";
}

// --- targets, order, flags and labels ----------------------------------------------------------

TEST(OscSender, ServesUdpTargetsBeforeTcpInRecordOrderAndNeverOpensDisabledOnes) {
  // TCP and UDP records are mixed on purpose: the records begin with T1, yet the sends have to
  // come out as U1, U2, T1, T2.
  Peer t1(true), u1(false), ux(false), tx(true), t2(true), u2(false);
  auto rec = Recorder::make();
  json::Array targets = {
      target("T1", true, t1.port()),
      target("U1", false, u1.port()),
      target("UX", false, ux.port(), {{OscTarget::ENABLED, false}}),
      target("TX", true, tx.port(), {{OscTarget::ENABLED, false}}),
      target("T2", true, t2.port(), {{OscTarget::IP, "localhost"}}),
      target("U2", false, u2.port()),
  };
  OscSender sender(targets, Recorder::on_send(rec), Recorder::on_status(rec));
  // Read right after construction with no wait, since the first connects are finished by then. UDP
  // targets and the disabled TCP target produce no status at all.
  EXPECT_EQ(rec->statuses(),
            (std::vector<std::pair<std::string, bool>>{{"T1", true}, {"T2", true}}));
  for (auto send : {&OscSender::send_beat, &OscSender::send_resync}) {
    (sender.*send)();
    EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"U1", "U2", "T1", "T2"}));
  }
  // With both TCP targets connected a tick has nothing to retry. The count of two statuses at the
  // end of the test confirms it.
  sender.tick();
  // Two messages each, the beat and the resync. T2 is reached through "localhost", which covers a
  // name as well as a numeric address.
  EXPECT_EQ(t1.drain().size(), 2u);
  EXPECT_EQ(t2.drain().size(), 2u);
  EXPECT_TRUE(ux.drain().empty());
  // Asked at the listener, because a connection opened by mistake would wait in its queue even if
  // nothing had been sent over it.
  EXPECT_FALSE(tx.listener().has_pending(100)) << "a disabled TCP target was connected";
  EXPECT_EQ(rec->status_count(), 2u);
}

// One sender serves all the cases together, so each case also shows that its settings do not leak
// into the neighbouring targets.
TEST(OscSender, FlagsPathsAndAbsentKeysDecideWhatEachTargetGets) {
  struct Case {
    const char* name;
    bool tcp;
    std::vector<Override> overrides;
    std::vector<std::string> expected;  // after send_bpm(128), send_beat(), send_resync()
  };
  // A default-constructed Value is null, which target() takes as the order to remove the key.
  const json::Value ABSENT;
  const std::vector<Override> MINIMAL = {
      {OscTarget::NAME, ABSENT},          {OscTarget::BPM_PATH, ABSENT},
      {OscTarget::BEAT_PATH, ABSENT},     {OscTarget::SEND_BPM, ABSENT},
      {OscTarget::SEND_BEAT, ABSENT},     {OscTarget::SEND_RESYNC, ABSENT},
      {OscTarget::RESYNC_PATH, ABSENT},   {OscTarget::ENABLED, ABSENT},
      {OscTarget::BPM_NORMALIZE, ABSENT}, {OscTarget::BPM_NORM_MIN, ABSENT},
      {OscTarget::BPM_NORM_MAX, ABSENT},
  };
  const std::vector<std::string> ALL = {"/bpm f 128", "/beat i 1", "/resync i 1"};
  // The normalised value is (bpm - min) / (max - min). With the default range of 20 to 500, 128
  // gives 108 / 480 = 0.225. With the range turned round, from 200 down to 100, it gives -72 /
  // -100 = 0.72.
  const std::vector<Case> cases = {
      {"udp only ip, port, protocol", false, MINIMAL, ALL},
      {"tcp only ip, port, protocol", true, MINIMAL, ALL},
      {"udp no beat", false, {{OscTarget::SEND_BEAT, false}}, {"/bpm f 128", "/resync i 1"}},
      {"tcp no bpm, no resync",
       true,
       {{OscTarget::SEND_BPM, false}, {OscTarget::SEND_RESYNC, false}},
       {"/beat i 1"}},
      {"udp own paths",
       false,
       {{OscTarget::BPM_PATH, "/deck/1/tempo"},
        {OscTarget::BEAT_PATH, "/deck/1/beat"},
        {OscTarget::RESYNC_PATH, "/deck/1/sync"}},
       {"/deck/1/tempo f 128", "/deck/1/beat i 1", "/deck/1/sync i 1"}},
      {"tcp normalised with defaults",
       true,
       {{OscTarget::BPM_NORMALIZE, true},
        {OscTarget::BPM_NORM_MIN, ABSENT},
        {OscTarget::BPM_NORM_MAX, ABSENT}},
       {"/bpm f 0.225", "/beat i 1", "/resync i 1"}},
      {"udp normalised downward",
       false,
       {{OscTarget::BPM_NORMALIZE, true},
        {OscTarget::BPM_NORM_MIN, real(200.0)},
        {OscTarget::BPM_NORM_MAX, real(100.0)}},
       {"/bpm f 0.72", "/beat i 1", "/resync i 1"}},
      {"udp flags of another kind count as absent",
       false,
       {{OscTarget::SEND_BEAT, json::Number::whole(0)}, {OscTarget::ENABLED, "no"}},
       ALL},
      // An empty address is off: nothing with an empty address, and no failure over TCP.
      {"udp empty bpm path", false, {{OscTarget::BPM_PATH, ""}}, {"/beat i 1", "/resync i 1"}},
      {"tcp empty beat path", true, {{OscTarget::BEAT_PATH, ""}}, {"/bpm f 128", "/resync i 1"}},
      {"tcp empty resync path", true, {{OscTarget::RESYNC_PATH, ""}}, {"/bpm f 128", "/beat i 1"}},
      {"udp every path empty",
       false,
       {{OscTarget::BPM_PATH, ""}, {OscTarget::BEAT_PATH, ""}, {OscTarget::RESYNC_PATH, ""}},
       {}},
  };

  // peers[i] belongs to cases[i]; both loops rely on this shared order.
  std::vector<std::unique_ptr<Peer>> peers;
  json::Array targets;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<Peer>(c.tcp));
    targets.push_back(target(c.name, c.tcp, peers.back()->port(), c.overrides));
  }
  auto rec = Recorder::make();
  OscSender sender(targets, Recorder::on_send(rec), Recorder::on_status(rec));
  sender.send_bpm(128.0);
  sender.send_beat();
  sender.send_resync();

  // The total is compared with the reported sends, so a message that is switched off must be
  // missing from the reports as well as from the socket.
  std::size_t expected_sends = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(peers[i]->drain(), cases[i].expected);
    expected_sends += cases[i].expected.size();
  }
  EXPECT_EQ(rec->take_sends().size(), expected_sends);
  // A flag or an empty path only leaves a message out. If it counted as a failure, a TCP target
  // would show a second status with `connected` false.
  for (const auto& [label, connected] : rec->statuses()) EXPECT_TRUE(connected) << label;
}

TEST(OscSender, StateAndConfidenceGoOnlyToValidAddressesAndTheConfidenceIsClampedOrDropped) {
  struct Case {
    const char* name;
    bool tcp;
    std::vector<Override> overrides;
    std::vector<std::string> expected;
  };
  // A path that is missing, empty, of another type or not a valid OSC address switches that
  // message off. "/a b" contains a blank and "/conf*" a pattern character, and neither may appear
  // in the address of a message.
  const std::vector<Case> cases = {
      {"udp both",
       false,
       {{OscTarget::STATE_PATH, "/korvane/state"}, {OscTarget::CONF_PATH, "/korvane/conf"}},
       {"/korvane/state s free", "/korvane/conf f 0.75", "/korvane/conf f 1", "/korvane/conf f 0"}},
      {"tcp state only", true, {{OscTarget::STATE_PATH, "/st"}}, {"/st s free"}},
      {"udp neither", false, {}, {}},
      {"udp empty and not a string",
       false,
       {{OscTarget::STATE_PATH, ""}, {OscTarget::CONF_PATH, json::Number::whole(1)}},
       {}},
      {"tcp addresses that are not OSC addresses are off, not failures",
       true,
       {{OscTarget::STATE_PATH, "/a b"}, {OscTarget::CONF_PATH, "/conf*"}},
       {}},
      {"udp disabled", false, {{OscTarget::STATE_PATH, "/s"}, {OscTarget::ENABLED, false}}, {}},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  json::Array targets;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<Peer>(c.tcp));
    targets.push_back(target(c.name, c.tcp, peers.back()->port(), c.overrides));
  }
  auto rec = Recorder::make();
  OscSender sender(targets, Recorder::on_send(rec), Recorder::on_status(rec));
  sender.send_state("free");
  // 0.75 passes unchanged, 1.5 is clamped to 1 and -0.25 to 0. NaN and infinity are dropped, so
  // infinity does not become 1. Five calls therefore give three messages on the one target with a
  // valid confidence path.
  for (const double conf : {0.75, 1.5, -0.25, std::nan(""), HUGE_VAL}) sender.send_confidence(conf);

  std::size_t expected_sends = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(peers[i]->drain(), cases[i].expected);
    expected_sends += cases[i].expected.size();
  }
  EXPECT_EQ(rec->take_sends().size(), expected_sends);
  // Both TCP targets still connected: nothing they were not sent counted as a failure.
  EXPECT_EQ(rec->statuses().size(), 2u);
  for (const auto& [label, connected] : rec->statuses()) EXPECT_TRUE(connected) << label;
}

TEST(TargetLabel, TrimsTheNameElseTakesTheIpAsStoredElseADash) {
  struct Case {
    json::Value record;
    std::string label;
  };
  // Builds a record from just the given members, without the defaults, so that a missing name or
  // ip is really missing.
  const auto rec = [](std::vector<Override> members) {
    json::Object o;
    for (auto& [k, v] : members) o.set(k, std::move(v));
    return json::Value(std::move(o));
  };
  // The name is trimmed, including Unicode blanks, and counts only if something remains. The ip
  // then stands in exactly as stored: it keeps its blanks, an empty one gives an empty label, and
  // the number 7 gives "7". The dash appears only when there is no ip, or when the value is not a
  // record.
  const std::vector<Case> cases = {
      {rec({{"name", "  Stage  "}, {"ip", "10.0.0.5"}}), "Stage"},
      {rec({{"name", "\t Stage Left\r\n"}}), "Stage Left"},
      {rec({{"name", "\u00a0Lights\u3000\u2009"}}), "Lights"},
      {rec({{"name", "Caf\u00e9"}}), "Caf\u00e9"},
      {rec({{"name", "   "}, {"ip", " 10.0.0.5 "}}), " 10.0.0.5 "},
      {rec({{"name", ""}, {"ip", ""}}), ""},
      {rec({{"name", ""}}), "\u2014"},
      {rec({{"ip", "192.168.1.20"}}), "192.168.1.20"},
      {rec({{"name", json::Number::whole(3)}, {"ip", "host"}}), "host"},
      {rec({{"ip", json::Number::whole(7)}}), "7"},
      {rec({}), "\u2014"},
      {json::Value("not a record"), "\u2014"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_label(c.record), c.label) << json::write(c.record);
  }
}

// Labels are not unique keys. Two records whose trimmed names agree produce equal reports, and a
// callback cannot tell them apart by label.
TEST(OscSender, TargetsWithTheSameLabelReportTheSameLabel) {
  Peer a(false), b(false);
  auto rec = Recorder::make();
  OscSender sender(
      json::Array{target("Lights", false, a.port()), target("  Lights ", false, b.port())},
      Recorder::on_send(rec), nullptr);
  sender.send_beat();
  EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"Lights", "Lights"}));
}

// --- the BPM value -----------------------------------------------------------------------------

TEST(OscSenderBpmValue, NormalisesClampsOrRefusesWhatIsNotAFiniteFloat) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<Override> norm;  // empty: not normalised
    double bpm;
    std::optional<float> value;
  };
  const std::vector<Override> DEFAULTS = {{OscTarget::BPM_NORMALIZE, true}};
  const std::vector<Override> DOWN = {{OscTarget::BPM_NORMALIZE, true},
                                      {OscTarget::BPM_NORM_MIN, real(200.0)},
                                      {OscTarget::BPM_NORM_MAX, real(100.0)}};
  // With min equal to max the formula would divide by zero, so even 120, which lies exactly on
  // both bounds, is refused.
  const std::vector<Override> EMPTY = {{OscTarget::BPM_NORMALIZE, true},
                                       {OscTarget::BPM_NORM_MIN, real(120.0)},
                                       {OscTarget::BPM_NORM_MAX, json::Number::whole(120)}};
  // Bounds of the wrong type count as absent and the default range applies, so 128 again gives
  // 0.225. The text "60" is not converted to a number.
  const std::vector<Override> MISTYPED = {{OscTarget::BPM_NORMALIZE, true},
                                          {OscTarget::BPM_NORM_MIN, "60"},
                                          {OscTarget::BPM_NORM_MAX, false}};
  const std::vector<Override> WHOLE = {{OscTarget::BPM_NORMALIZE, true},
                                       {OscTarget::BPM_NORM_MIN, json::Number::whole(60)},
                                       {OscTarget::BPM_NORM_MAX, json::Number::whole(180)}};
  // For the range from 200 down to 100, 120 gives -80 / -100 = 0.8, while 250 gives -0.5 and is
  // clamped to 0, and 90 gives 1.1 and is clamped to 1. 1e300 is a finite double but does not fit
  // a float, so it is refused, as NaN and infinity are. Infinity is refused with normalising on
  // too, instead of being clamped to 1.
  const std::vector<Case> cases = {
      {{}, 128.0, 128.0f},
      {{}, 87.3, 87.3f},
      {{{OscTarget::BPM_NORMALIZE, false}}, 600.0, 600.0f},
      {DEFAULTS, 128.0, 0.225f},
      {DEFAULTS, 10.0, 0.0f},
      {DEFAULTS, 600.0, 1.0f},
      {DEFAULTS, 20.0, 0.0f},
      {DEFAULTS, 500.0, 1.0f},
      {DOWN, 150.0, 0.5f},
      {DOWN, 120.0, 0.8f},
      {DOWN, 250.0, 0.0f},
      {DOWN, 90.0, 1.0f},
      {WHOLE, 120.0, 0.5f},
      {MISTYPED, 128.0, 0.225f},
      {EMPTY, 128.0, std::nullopt},
      {EMPTY, 120.0, std::nullopt},
      {{}, NaN, std::nullopt},
      {{}, INF, std::nullopt},
      {{}, -INF, std::nullopt},
      {{}, 1e300, std::nullopt},
      {DEFAULTS, NaN, std::nullopt},
      {DEFAULTS, INF, std::nullopt},
      {{{OscTarget::BPM_NORMALIZE, true}, {OscTarget::BPM_NORM_MAX, real(INF)}},
       128.0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    json::Object record = OscTarget::defaults();
    for (const auto& [k, v] : c.norm) record.set(k, v);
    const auto got = OscSender::_bpm_value(c.bpm, TargetRecord::parse(record));
    SCOPED_TRACE(json::write(record) + " bpm " + std::to_string(c.bpm));
    // Fatal on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_FLOAT_EQ(*got, *c.value);
    }
  }
}

// --- failures ----------------------------------------------------------------------------------

TEST(OscSender, UnopenableTargetsAreDroppedSilentlyOverUdpAndFailOverTcp) {
  const json::Value ABSENT;
  struct Bad {
    const char* what;
    std::vector<Override> overrides;
  };
  // The huge port does not fit 64 bits, so it has to be kept as digits. The address with a NUL is
  // 11 bytes long, but read as a C string it would be the valid 127.0.0.1. "127.1" is a short form
  // that system parsers commonly read as the same address.
  const std::vector<Bad> bad = {
      {"port 0", {{OscTarget::PORT, json::Number::whole(0)}}},
      {"port 65536", {{OscTarget::PORT, json::Number::whole(65536)}}},
      {"port -1", {{OscTarget::PORT, json::Number::whole(-1)}}},
      {"port 8000.5", {{OscTarget::PORT, real(8000.5)}}},
      {"port text", {{OscTarget::PORT, "8000"}}},
      {"port huge", {{OscTarget::PORT, json::Number::whole_digits("123456789012345678901")}}},
      {"no port", {{OscTarget::PORT, ABSENT}}},
      {"no ip", {{OscTarget::IP, ABSENT}}},
      {"ip a number", {{OscTarget::IP, json::Number::whole(127)}}},
      {"ip empty", {{OscTarget::IP, ""}}},
      {"ip with NUL", {{OscTarget::IP, std::string("127.0.0.1\0x", 11)}}},
      // Malformed addresses and names: the system's parser or a name lookup would read some of
      // them as another address.
      {"ip an empty label", {{OscTarget::IP, "studio..local"}}},
      {"ip a name with a blank", {{OscTarget::IP, "my desk"}}},
      {"ip with a blank", {{OscTarget::IP, "127.0.0.1 "}}},
      {"ip short form", {{OscTarget::IP, "127.1"}}},
      {"ip hexadecimal", {{OscTarget::IP, "0x7f.0.0.1"}}},
      {"ip leading zero", {{OscTarget::IP, "127.0.0.01"}}},
      {"ip part over 255", {{OscTarget::IP, "127.0.0.256"}}},
      {"ip five parts", {{OscTarget::IP, "127.0.0.1.1"}}},
  };
  Peer good(false);
  TcpListener unused;  // a real port for the bad records that keep theirs
  json::Array targets = {target("good", false, good.port())};
  std::vector<std::pair<std::string, bool>> expected_statuses;
  for (const Bad& b : bad) {
    // Each bad record is added once per protocol. Only the TCP one is expected in the statuses, as
    // a failure; the UDP one must leave no trace.
    for (bool tcp : {false, true}) {
      const std::string name = std::string(tcp ? "tcp " : "udp ") + b.what;
      targets.push_back(target(name, tcp, unused.port(), b.overrides));
      if (tcp) expected_statuses.emplace_back(name, false);
    }
  }
  // Would answer any name with the listening port; it must never be asked.
  auto asked = std::make_shared<std::atomic<int>>(0);
  net::Resolver resolver = [asked](const std::string&, std::uint16_t port, net::Transport t) {
    ++*asked;
    return net::resolve("127.0.0.1", port, t);
  };
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>();
  // The fake clock stands still until the test advances it, so no retry falls due while the first
  // checks run.
  OscSender sender(targets, Recorder::on_send(rec), Recorder::on_status(rec), shared_clock(clock),
                   resolver);
  EXPECT_EQ(rec->statuses(), expected_statuses);
  sender.send_bpm(128.0);
  sender.send_beat();
  sender.send_resync();
  // One entry for each of the three messages, all from the good target: the bad ones neither
  // receive anything nor stop the others from being served.
  EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"good", "good", "good"}));
  EXPECT_EQ(good.drain().size(), 3u);
  EXPECT_FALSE(unused.has_pending(50));

  // Failed TCP targets keep being retried, each attempt reported.
  clock->advance(OscSender::TCP_RETRY_SECS);
  sender.tick();
  // Twice the number of TCP records: one failure each from the constructor and one each from the
  // retry.
  ASSERT_TRUE(rec->wait_statuses(2 * expected_statuses.size()));
  for (const auto& [label, connected] : rec->statuses()) EXPECT_FALSE(connected) << label;
  EXPECT_FALSE(unused.has_pending(50));
  // Checked after the retry, so it covers both the first attempts and the repeated ones.
  EXPECT_EQ(asked->load(), 0);

  // A well-formed host name is looked up and sent to, as a stored file may rely on.
  json::Array named = {target("named", false, good.port(), {{OscTarget::IP, "desk.local"}})};
  OscSender by_name(named, Recorder::on_send(rec), Recorder::on_status(rec), shared_clock(clock),
                    resolver);
  by_name.send_beat();
  // The good peer was drained above, so this single datagram is the beat sent through the
  // looked-up name.
  EXPECT_EQ(good.drain().size(), 1u);
  EXPECT_GE(asked->load(), 1);
}

TEST(OscSender, TakesDottedQuadsIpv6LiteralsAndWellFormedHostNamesOnly) {
  const struct {
    const char* host;
    bool usable;
  } cases[] = {
      {"127.0.0.1", true},   {"0.0.0.0", true},   {"255.255.255.255", true}, {"192.168.1.20", true},
      {"::1", true},         {"fe80::1", true},   {"localhost", true},       {"", false},
      {" 127.0.0.1", false}, {"127.0.0", false},  {"127.0.0.1.", false},     {"1.2.3.4.5", false},
      {"256.1.1.1", false},  {"01.2.3.4", false}, {"1234.1.1.1", false},     {"1..2.3", false},
      {"-1.2.3.4", false},   {"::g", false},      {"desk", true},            {"LOCALHOST", true},
      {"desk.local", true},  {"fx-2.stage", true}, {"localhost.", true},     {"desk .local", false},
      {"-desk", false},      {"desk-", false},    {"desk..local", false},    {"desk_1", true},
      {"desk.local..", false}, {".", false},      {".desk", false},          {"my_pc", true},
      {"my desk", false},    {"1.2.3.4a", true},  {"host.123", false},       {"\xc3\xa9.local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::usable_host(c.host), c.usable) << c.host;

  // target_opens() has to agree with the host rule and also look at the port. A malformed host and
  // port 0 are tried separately, so each has to be enough on its own.
  json::Object record = target("t", false, 9000);
  EXPECT_TRUE(target_opens(TargetRecord::parse(record)));
  record.set(OscTarget::IP, "desk..local");
  EXPECT_FALSE(target_opens(TargetRecord::parse(record)));
  record = target("t", false, 0);
  EXPECT_FALSE(target_opens(TargetRecord::parse(record)));
}

TEST(OscSender, AValueOrAddressThatCannotBeSentSkipsUdpAndFailsTcp) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<Override> overrides;
    double bpm;
  };
  const std::vector<Case> cases = {
      {"empty normalisation range",
       {{OscTarget::BPM_NORMALIZE, true},
        {OscTarget::BPM_NORM_MIN, real(100.0)},
        {OscTarget::BPM_NORM_MAX, real(100.0)}},
       128.0},
      {"BPM not a number", {}, NaN},
      {"address with a NUL byte", {{OscTarget::BPM_PATH, std::string("/b\0pm", 5)}}, 128.0},
  };
  // Each case gets new peers and a new sender, because the TCP target is down at the end of a
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer udp(false), tcp(true);
    auto rec = Recorder::make();
    OscSender sender(json::Array{target("u", false, udp.port(), c.overrides),
                                 target("t", true, tcp.port(), c.overrides)},
                     Recorder::on_send(rec), Recorder::on_status(rec));
    sender.send_bpm(c.bpm);
    // The second send must not report the failure again: the TCP target is already down and is
    // skipped, which keeps the statuses at one true and one false.
    sender.send_bpm(c.bpm);
    // Shows the difference between the protocols. UDP has no connection to lose, so the target
    // still gets the beat. The TCP target has failed and misses it, although the beat itself could
    // be sent.
    sender.send_beat();
    EXPECT_EQ(udp.drain(), std::vector<std::string>{"/beat i 1"});
    EXPECT_TRUE(tcp.drain().empty());
    EXPECT_EQ(rec->take_sends(), std::vector<std::string>{"u"});
    EXPECT_EQ(rec->statuses(),
              (std::vector<std::pair<std::string, bool>>{{"t", true}, {"t", false}}));
  }
}

// --- TCP connection state ----------------------------------------------------------------------

TEST(OscSenderTcp, TargetDownAtStartIsRetriedEvery15sOnABackgroundThreadUntilItListens) {
  TcpListener down(/*listening=*/false);
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  OscSender sender(json::Array{target("stage", true, down.port())}, Recorder::on_send(rec),
                   Recorder::on_status(rec), shared_clock(clock));
  ASSERT_EQ(rec->statuses(), (std::vector<std::pair<std::string, bool>>{{"stage", false}}));
  // The first attempt is made and reported inside the constructor, on the caller's thread. Only
  // the retries move to another one.
  EXPECT_EQ(rec->status(0).thread, std::this_thread::get_id());
  sender.send_beat();
  EXPECT_TRUE(rec->take_sends().empty());

  const auto tick_at = [&](double t) {
    clock->set(t);
    sender.tick();
  };
  // A retry would report from another thread, so the absence of one can be judged only after some
  // real time has passed.
  const auto no_new_report = [&](std::size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return rec->status_count() == count;
  };

  tick_at(1014.99);
  EXPECT_TRUE(no_new_report(1)) << "retried before 15 s";
  tick_at(1015.0);
  ASSERT_TRUE(rec->wait_statuses(2));
  EXPECT_EQ(rec->statuses().back(), std::make_pair(std::string("stage"), false));
  EXPECT_NE(rec->status(1).thread, std::this_thread::get_id());
  // The attempt at 1015 started a new period that ends at 1030, so neither this tick nor the one
  // at 1029.99 may start another.
  tick_at(1015.0);
  tick_at(1029.99);
  EXPECT_TRUE(no_new_report(2)) << "the next retry comes 15 s after the failed one";

  down.listen();
  tick_at(1030.0);
  ASSERT_TRUE(rec->wait_statuses(3));
  EXPECT_EQ(rec->statuses().back(), std::make_pair(std::string("stage"), true));
  Fd conn = down.accept();
  ASSERT_TRUE(conn.valid());
  sender.send_beat();
  EXPECT_EQ(rec->take_sends(), std::vector<std::string>{"stage"});
  // A beat is a 16-byte packet between two ENDs, which makes 18 bytes.
  EXPECT_EQ(slip_frames(read_stream(conn.get(), 18, 1000)).size(), 1u);
  // Well past 1045, when another retry would be due if the target were still down.
  tick_at(1100.0);
  EXPECT_TRUE(no_new_report(3)) << "a connected target is not retried";
}

TEST(OscSenderTcp, PeerThatClosesIsReportedOnceAndSkippedUntilARetrySucceeds) {
  TcpListener listener;
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  OscSender sender(json::Array{target("desk", true, listener.port())}, Recorder::on_send(rec),
                   Recorder::on_status(rec), shared_clock(clock));
  Fd conn = listener.accept();
  ASSERT_TRUE(conn.valid());
  sender.send_beat();
  EXPECT_EQ(rec->take_sends(), std::vector<std::string>{"desk"});
  // Hangs up from the receiver's side, with no word to the sender, which can learn of it only
  // through its own sends.
  conn.reset();

  // The close reaches the sender a moment later; sends go on until it notices.
  const auto t0 = Clk::now();
  while (rec->status_count() < 2 && seconds_since(t0) < 3.0) {
    // The first write after the close usually succeeds, because the system only buffers it; a
    // later one fails once the peer's reset has arrived. The number of sends needed is open, hence
    // the loop with a limit of three seconds.
    sender.send_beat();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(rec->statuses(),
            (std::vector<std::pair<std::string, bool>>{{"desk", true}, {"desk", false}}));
  // Throws away the sends that were still reported before the close was noticed. Their number
  // varies from run to run.
  rec->take_sends();
  for (int i = 0; i < 5; ++i) {
    sender.send_bpm(120.0);
    sender.send_beat();
  }
  EXPECT_TRUE(rec->take_sends().empty());
  EXPECT_EQ(rec->status_count(), 2u);

  clock->advance(OscSender::TCP_RETRY_SECS);
  sender.tick();
  ASSERT_TRUE(rec->wait_statuses(3));
  EXPECT_EQ(rec->statuses().back(), std::make_pair(std::string("desk"), true));
  Fd again = listener.accept();
  ASSERT_TRUE(again.valid());
  sender.send_resync();
  EXPECT_EQ(rec->take_sends(), std::vector<std::string>{"desk"});
  std::vector<std::string> got;
  // Only the resync may appear on the new connection. The tempos and beats sent while the target
  // was down are lost, not queued and replayed.
  for (const Bytes& f : slip_frames(read_stream(again.get(), SIZE_MAX, 200))) {
    got.push_back(describe(f));
  }
  EXPECT_EQ(got, std::vector<std::string>{"/resync i 1"});
}

TEST(OscSenderTcp, PeerThatStopsReadingNeverBlocksASendAndLeavesOnlyWholeFrames) {
  // A blocking write would never return, and one that waits for room would take its wait; a
  // send that returns at once still takes up to some 90 ms when a loaded machine (sanitizers,
  // parallel tests) preempts it, and TSan makes every send some ten times slower.
#if defined(__SANITIZE_THREAD__)
  constexpr double MAX_SEND_SECS = 0.5;
#else
  constexpr double MAX_SEND_SECS = 0.25;
#endif
  // Ends the loop if the sender never gives up on the full connection; the status check below then
  // fails instead of the test running on.
  constexpr int MAX_SENDS = 20'000'000;
  // The small receive buffer fills after fewer sends, so the stall is reached sooner.
  TcpListener listener(/*listening=*/true, /*rcvbuf_bytes=*/4096);
  auto rec = Recorder::make();
  OscSender sender(json::Array{target("sink", true, listener.port())}, Recorder::on_send(rec),
                   Recorder::on_status(rec));
  Fd conn = listener.accept();
  ASSERT_TRUE(conn.valid());

  double worst = 0.0;
  int sends = 0;
  while (rec->status_count() < 2 && sends < MAX_SENDS) {
    const auto t0 = Clk::now();
    // The value contains C0, so the frame carries an escape sequence and a cut or doubled byte is
    // easier to notice.
    sender.send_bpm(128.75);
    worst = std::max(worst, seconds_since(t0));
    ++sends;
  }
  ASSERT_EQ(rec->statuses(),
            (std::vector<std::pair<std::string, bool>>{{"sink", true}, {"sink", false}}));
  RecordProperty("sends_until_failed", sends);
  RecordProperty("worst_send_us", static_cast<int>(worst * 1e6));
  EXPECT_LT(worst, MAX_SEND_SECS);
  const std::size_t delivered = rec->take_sends().size();
  // Every send but the last was reported. The last one met the full buffer, failed the target and
  // must not count as delivered.
  EXPECT_EQ(delivered, static_cast<std::size_t>(sends - 1));
  for (int i = 0; i < 100; ++i) sender.send_bpm(128.75);
  EXPECT_EQ(rec->status_count(), 2u);
  EXPECT_TRUE(rec->take_sends().empty());

  // The stream holds every delivered message whole; a frame cut short by the full buffer may
  // only be the very last bytes before the connection ends.
  Bytes tail;
  // Reading starts only now, after the sender gave up, and goes on until the stream ends or stays
  // silent for two seconds.
  const std::vector<Bytes> frames = slip_frames(read_stream(conn.get(), SIZE_MAX, 2000), &tail);
  ASSERT_EQ(frames.size(), delivered);
  const Bytes expected = frames.front();
  EXPECT_EQ(describe(expected), "/bpm f 128.75");
  for (const Bytes& f : frames) {
    // Stops at the first difference, as there can be a very large number of frames and each would
    // add a failure of its own.
    if (f != expected) {
      ADD_FAILURE() << "a frame differs";
      break;
    }
  }
  // The part of a cut frame must be a beginning of the expected packet, so nothing foreign was
  // written after the last whole frame.
  EXPECT_LE(tail.size(), expected.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), expected.begin()));
}

TEST(OscSenderTcp, ConnectGivesUpAfterTheTimeoutAndARetryReportsAfterTheSenderIsGone) {
  SilentListener full;
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  auto t0 = Clk::now();
  auto sender = std::make_unique<OscSender>(json::Array{target("far", true, full.port())},
                                            Recorder::on_send(rec), Recorder::on_status(rec),
                                            shared_clock(clock));
  const double construct_secs = seconds_since(t0);
  RecordProperty("connect_timeout_ms", static_cast<int>(construct_secs * 1000));
  // The attempt is expected to last about one second. The lower bound shows that the listener
  // really left it hanging, the upper one that the sender stopped waiting.
  EXPECT_GE(construct_secs, 0.9);
  EXPECT_LE(construct_secs, 1.6);
  ASSERT_EQ(rec->statuses(), (std::vector<std::pair<std::string, bool>>{{"far", false}}));

  clock->advance(OscSender::TCP_RETRY_SECS);
  t0 = Clk::now();
  sender->tick();
  // The due attempt runs on the reconnect thread. If tick() made it itself, the caller would stand
  // still for about a second.
  EXPECT_LT(seconds_since(t0), 0.1) << "tick waited for the connection attempt";
  // Destroys the sender while the retry is still in flight. The report has to arrive all the same,
  // which is why the recorder and the clock are shared and not locals that the thread refers to.
  sender.reset();
  ASSERT_TRUE(rec->wait_statuses(2, 5.0));
  const double retry_secs = seconds_since(t0);
  EXPECT_GE(retry_secs, 0.9);
  EXPECT_LE(retry_secs, 1.6);
  EXPECT_EQ(rec->statuses().back(), std::make_pair(std::string("far"), false));
}

// A sender swapped in mid-run: its first connects go to the reconnect thread, so neither a
// target that never answers nor one that listens holds the constructor, and each is reported
// from that thread once its attempt ends.
TEST(OscSenderTcp, FirstConnectsInTheBackgroundNeverHoldTheConstructorAndAreReportedLater) {
  // "far" needs its full time-out while "desk" answers at once, so a constructor that waited for
  // either attempt to end would show in the first case as about a second.
  SilentListener full;
  Peer desk(true), vj(false);
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  const auto t0 = Clk::now();
  OscSender sender(json::Array{target("far", true, full.port()), target("desk", true, desk.port()),
                               target("vj", false, vj.port())},
                   Recorder::on_send(rec), Recorder::on_status(rec), shared_clock(clock), {},
                   OscSender::FirstConnect::kInBackground);
  const double construct_secs = seconds_since(t0);
  RecordProperty("construct_ms", static_cast<int>(construct_secs * 1000));
  EXPECT_LT(construct_secs, 0.1);

  ASSERT_TRUE(rec->wait_statuses(2, 5.0));
  std::vector<std::pair<std::string, bool>> got = rec->statuses();
  // The attempts end in no fixed order, so the reports are sorted before the comparison. With
  // connects inside the constructor, the order of the records can be checked instead.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"desk", true}, {"far", false}}));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(rec->status(i).thread, std::this_thread::get_id());

  sender.send_bpm(128.0);
  // The UDP target comes first although it is the last record, as with a sender that connects in
  // its constructor.
  EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"vj", "desk"}));
  EXPECT_EQ(desk.drain(), (std::vector<std::string>{"/bpm f 128"}));
  EXPECT_EQ(vj.drain(), (std::vector<std::string>{"/bpm f 128"}));

  // The failed one is retried as usual, a retry period after its first attempt.
  sender.tick();
  // The clock has not moved since construction, so the tick above finds nothing due. The real
  // pause gives a mistaken retry time to report.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec->status_count(), 2u) << "retried before its time";
  clock->advance(OscSender::TCP_RETRY_SECS);
  sender.tick();
  ASSERT_TRUE(rec->wait_statuses(3, 5.0));
  EXPECT_EQ(rec->statuses().back(), std::make_pair(std::string("far"), false));
}

// One after another, ten silent targets would take about ten seconds. A start within 1.2 s is
// possible only if the attempts wait side by side.
TEST(OscSenderTcp, TargetsThatNeverAnswerShareOneTimeoutAtStart) {
  constexpr int SILENT_TARGETS = 10;
  constexpr double MAX_START_SECS = 1.2;
  std::vector<std::unique_ptr<SilentListener>> silent;
  Peer desk(true), vj(false);
  json::Array targets;
  std::vector<std::pair<std::string, bool>> expected;
  for (int i = 0; i < SILENT_TARGETS; ++i) {
    silent.push_back(std::make_unique<SilentListener>());
    const std::string name = "off " + std::to_string(i);
    targets.push_back(target(name, true, silent.back()->port()));
    expected.emplace_back(name, false);
    // Puts the two working targets after the sixth silent one. "desk" connects long before its
    // neighbours time out, so the comparison below shows that the reports follow the records and
    // not the order in which attempts end.
    if (i == SILENT_TARGETS / 2) {
      targets.push_back(target("desk", true, desk.port()));
      expected.emplace_back("desk", true);
      targets.push_back(target("vj", false, vj.port()));
    }
  }
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  const auto t0 = Clk::now();
  OscSender sender(targets, Recorder::on_send(rec), Recorder::on_status(rec), shared_clock(clock));
  const double start_secs = seconds_since(t0);
  RecordProperty("start_ms", static_cast<int>(start_secs * 1000));
  EXPECT_GE(start_secs, 0.9) << "the silent targets were not waited for";
  EXPECT_LE(start_secs, MAX_START_SECS);
  ASSERT_EQ(rec->statuses(), expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rec->status(i).thread, std::this_thread::get_id()) << expected[i].first;
  }

  sender.send_beat();
  sender.send_bpm(128.0);
  EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"vj", "desk", "vj", "desk"}));
  EXPECT_EQ(desk.drain(), (std::vector<std::string>{"/beat i 1", "/bpm f 128"}));
  EXPECT_EQ(vj.drain(), (std::vector<std::string>{"/beat i 1", "/bpm f 128"}));

  // Each silent target is retried, side by side on the reconnect thread; the connected one is not.
  clock->advance(OscSender::TCP_RETRY_SECS);
  sender.tick();
  // Eleven reports from the start, ten silent targets and "desk", plus ten from the retry make 21.
  // The pause afterwards lets a surplus one arrive before the exact count is checked.
  ASSERT_TRUE(rec->wait_statuses(expected.size() + SILENT_TARGETS, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto all = rec->statuses();
  ASSERT_EQ(all.size(), expected.size() + SILENT_TARGETS);
  // Everything after the first eleven reports belongs to the retry. It is compared as a sorted
  // set, and "desk" must not be in it.
  std::vector<std::pair<std::string, bool>> retried(all.begin() + expected.size(), all.end());
  std::sort(retried.begin(), retried.end());
  std::vector<std::pair<std::string, bool>> failed;
  for (const auto& e : expected) {
    if (!e.second) failed.push_back(e);
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(retried, failed);
}

// Entries of a /proc/self folder: the process's threads ("task") or open descriptors ("fd"). On
// Windows the process's threads, and its open handles for the descriptors (a socket is one).
std::size_t proc_entries(const char* folder) {
#ifdef _WIN32
  if (std::string(folder) == "fd") {
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return handles;
  }
  std::size_t n = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 t{};
  // The system checks this size to know the structure's version, so it has to be set before
  // Thread32First.
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t)) {
    // The snapshot lists the threads of the whole system, so those of other processes are filtered
    // out.
    if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snapshot);
  return n;
#else
  std::size_t n = 0;
  // While "fd" is listed, the iterator's own directory handle is open and is counted too. It is
  // part of both the baseline and the later counts.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::string("/proc/self/") + folder)) {
    ++n;
  }
  return n;
#endif
}

// The names of the process's threads (core/thread_name.h names the program's own).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
#ifdef _WIN32
  // Looked up as the program does: older Windows have no thread descriptions.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Null where the system lacks the function. The names then stay empty, but there is still one
  // entry per thread.
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t)) {
    if (t.th32OwnerProcessID != GetCurrentProcessId()) continue;
    std::string name;
    // Null if the thread ended after the snapshot was taken. It still gets an empty name, and
    // nothing is queried or closed for it.
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, t.th32ThreadID);
    PWSTR description = nullptr;
    if (thread && get_description && SUCCEEDED(get_description(thread, &description))) {
      for (const wchar_t* c = description; c && *c; ++c) name += static_cast<char>(*c);
      // The description is allocated by the system for the caller, who has to release it with
      // LocalFree.
      LocalFree(description);
    }
    if (thread) CloseHandle(thread);
    names.push_back(name);
  }
  CloseHandle(snapshot);
#else
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and this line leaves the stream unopened and the name
    // empty. Linux keeps at most 15 characters here, enough for the 12 of "kv-tcp-retry".
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
#endif
  return names;
}

TEST(OscSenderTcp, ManyTargetsDownCostOneReconnectThreadAndBoundedSocketsAcrossRetries) {
  constexpr std::size_t DOWN = 200;
  constexpr int ROUNDS = 3;
  // The reconnect thread, and a helper a sanitizer may start on its own.
  constexpr std::size_t EXTRA_THREADS = 2;
  // The attempts side by side, and the directory handle that counts them.
  constexpr std::size_t EXTRA_FDS = OscSender::TCP_CONNECTS_AT_ONCE + 2;
  // Bound but not listening: each refuses at once until it listens, and the port stays ours.
  std::vector<std::unique_ptr<TcpListener>> down;
  json::Array targets;
  for (std::size_t i = 0; i < DOWN; ++i) {
    down.push_back(std::make_unique<TcpListener>(/*listening=*/false));
    targets.push_back(target("t" + std::to_string(i), true, down.back()->port()));
  }
  // Reports wait while the gate is closed, so the attempts of a round that run side by side
  // are all in flight together when the test counts.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::size_t reports = 0;
    std::size_t waiting = 0;
    std::vector<std::pair<std::string, bool>> last;
  };
  auto gate = std::make_shared<Gate>();
  auto on_status = [gate](const std::string& label, bool connected) {
    std::unique_lock lock(gate->mutex);
    ++gate->waiting;
    gate->cv.notify_all();
    // Holds the reporting thread inside the callback. The wait releases the mutex, so the test can
    // read the counters and open the gate meanwhile.
    gate->cv.wait(lock, [&] { return gate->open; });
    --gate->waiting;
    ++gate->reports;
    gate->last.emplace_back(label, connected);
    gate->cv.notify_all();
  };
  const auto reports = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->reports;
  };
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  auto rec = Recorder::make();
  // The gate has to be open here: the constructor reports the first 200 failures on this very
  // thread and would wait forever at a closed one.
  auto sender =
      std::make_unique<OscSender>(targets, Recorder::on_send(rec), on_status, shared_clock(clock));
  ASSERT_EQ(reports(), DOWN);
  // A sanitizer's runtime starts a helper thread of its own with the process's first thread;
  // started here, it is part of the baseline. So is the thread with which GoogleTest on Windows
  // watches a thread that keeps a trace (the rounds' SCOPED_TRACE, on this one).
  std::thread([] {}).join();
  { SCOPED_TRACE("baseline"); }
  // The baseline is taken with all targets down but before the first retry, so whatever the
  // retries add shows up as the difference.
  const std::size_t threads_before = proc_entries("task");
  const std::size_t fds_before = proc_entries("fd");
  std::size_t threads_most = threads_before;
  long retry_threads_most = 0;
  std::size_t fds_most = fds_before;

  for (int round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE(round);
    if (round == ROUNDS) down[DOWN / 2]->listen();  // one receiver comes up
    {
      // Closed before the tick, so no report of the new round can slip through before the counting
      // starts.
      std::lock_guard lock(gate->mutex);
      gate->open = false;
      gate->last.clear();
    }
    clock->advance(OscSender::TCP_RETRY_SECS);
    sender->tick();
    // As many attempts as run at once are held, or time is up.
    const auto t0 = Clk::now();
    for (;;) {
      // The maxima are sampled without holding the gate's mutex, so callbacks can keep arriving
      // while threads and descriptors are counted.
      threads_most = std::max(threads_most, proc_entries("task"));
      const std::vector<std::string> names = thread_names();
      retry_threads_most =
          std::max(retry_threads_most,
                   static_cast<long>(std::count(names.begin(), names.end(), "kv-tcp-retry")));
      fds_most = std::max(fds_most, proc_entries("fd"));
      std::unique_lock lock(gate->mutex);
      // Leaves early only if all 200 reports are held together. With fewer attempts running side
      // by side, the one-second limit ends the sampling.
      if (gate->waiting >= DOWN || seconds_since(t0) > 1.0) break;
      gate->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->cv.notify_all();
    }
    // The constructor supplied the first 200 reports, so the total is 400 after round 1, 600 after
    // round 2 and 800 after round 3.
    ASSERT_TRUE(test::eventually([&] { return reports() == DOWN * (round + 1); },
                                 std::chrono::seconds(20)));
    std::lock_guard lock(gate->mutex);
    ASSERT_EQ(gate->last.size(), DOWN);
    // With exactly 200 entries and each of the 200 labels found, every target was reported once.
    // Only t100 may be up, and only in the last round.
    for (std::size_t i = 0; i < DOWN; ++i) {
      const bool up = round == ROUNDS && i == DOWN / 2;
      const auto it = std::find(gate->last.begin(), gate->last.end(),
                                std::make_pair("t" + std::to_string(i), up));
      EXPECT_NE(it, gate->last.end()) << "t" << i << " not reported " << (up ? "up" : "down");
    }
  }
  RecordProperty("threads_before", static_cast<int>(threads_before));
  RecordProperty("threads_most", static_cast<int>(threads_most));
  RecordProperty("fds_before", static_cast<int>(fds_before));
  RecordProperty("fds_most", static_cast<int>(fds_most));
  EXPECT_LE(threads_most, threads_before + EXTRA_THREADS);
  // Counted by name, so a helper thread of a sanitizer cannot be mistaken for a second reconnect
  // thread.
  EXPECT_EQ(retry_threads_most, 1) << "the reconnect thread, by its name";
  EXPECT_LE(fds_most, fds_before + EXTRA_FDS);

  // The target that came up gets the messages; the reconnect thread ends with the sender.
  Fd conn = down[DOWN / 2]->accept();
  ASSERT_TRUE(conn.valid());
  sender->send_beat();
  EXPECT_EQ(rec->take_sends(), std::vector<std::string>{"t" + std::to_string(DOWN / 2)});
  EXPECT_EQ(describe(slip_frames(read_stream(conn.get(), 18, 1000)).at(0)), "/beat i 1");
  sender.reset();
  // The thread may end a little after the destructor returns, so the count is polled until it is
  // back at the baseline or below.
  EXPECT_TRUE(test::eventually([&] { return proc_entries("task") < threads_before + 1; }))
      << proc_entries("task") << " threads, " << threads_before << " before";
}

// Uses one TCP and one UDP target with a name whose lookup is held, beside two with numeric
// addresses that must work as usual.
TEST(OscSenderTcp, NameLookupsThatNeverReturnFailWithinTheTimeoutAndTheirLateAnswersAreDropped) {
  constexpr double MAX_START_SECS = 1.2;
  auto held = HeldResolver::make();
  TcpListener late_tcp;  // where the held lookups point once they answer
  Peer late_udp(false), desk(true), vj(false);
  const json::Array targets = {
      target("named desk", true, late_tcp.port(), {{OscTarget::IP, "localhost"}}),
      target("named vj", false, late_udp.port(), {{OscTarget::IP, "localhost"}}),
      target("desk", true, desk.port()),
      target("vj", false, vj.port()),
  };
  auto rec = Recorder::make();
  auto clock = std::make_shared<test::FakeClock>(1000.0);
  auto t0 = Clk::now();
  OscSender sender(targets, Recorder::on_send(rec), Recorder::on_status(rec), shared_clock(clock),
                   HeldResolver::resolver(held));
  const double start_secs = seconds_since(t0);
  RecordProperty("start_ms", static_cast<int>(start_secs * 1000));
  EXPECT_GE(start_secs, 0.9) << "the lookups were not waited for";
  EXPECT_LE(start_secs, MAX_START_SECS);
  // Two lookups for four targets: numeric addresses do not go through the resolver. Both were
  // asked within one time-out, so they were held side by side.
  EXPECT_EQ(held->asked(), (std::vector<std::string>{"localhost", "localhost"}));
  // The named UDP target failed as well, but without a status, since only TCP targets report one.
  ASSERT_EQ(rec->statuses(),
            (std::vector<std::pair<std::string, bool>>{{"named desk", false}, {"desk", true}}));
  sender.send_beat();
  EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"vj", "desk"}));
  EXPECT_EQ(desk.drain(), std::vector<std::string>{"/beat i 1"});
  EXPECT_EQ(vj.drain(), std::vector<std::string>{"/beat i 1"});

  // A retry's lookup is held as well and gives up on the same bound, so the target stays
  // retryable instead of hanging in its reconnect thread.
  clock->advance(OscSender::TCP_RETRY_SECS);
  t0 = Clk::now();
  sender.tick();
  ASSERT_TRUE(rec->wait_statuses(3, 5.0));
  const double retry_secs = seconds_since(t0);
  EXPECT_GE(retry_secs, 0.9);
  EXPECT_LE(retry_secs, MAX_START_SECS);
  EXPECT_EQ(rec->statuses().back(), std::make_pair(std::string("named desk"), false));
  // One more than before: the retry looks up the TCP name again, while the UDP target was dropped
  // at the start and is not tried again.
  EXPECT_EQ(held->asked().size(), 3u);

  // The answers that come now lead nowhere: no connection, no datagram, no report.
  held->release();
  // All three held lookups have to finish first; otherwise the checks below could pass only
  // because the answers were still on their way.
  ASSERT_TRUE(held->wait_answered(3));
  // Sent after the late answers, so a UDP target revived by one of them would appear in the sends
  // and at late_udp.
  sender.send_beat();
  EXPECT_EQ(rec->take_sends(), (std::vector<std::string>{"vj", "desk"}));
  EXPECT_FALSE(late_tcp.has_pending(200));
  EXPECT_TRUE(late_udp.drain().empty());
  EXPECT_EQ(rec->status_count(), 3u);
}

}  // namespace
}  // namespace korvane
