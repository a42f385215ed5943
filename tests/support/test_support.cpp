#include "support/test_support.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/analysis/fft_wisdom.h"
#include "support/test_sockets.h"

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace korvane::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = base / ("korvane-test-" + std::to_string(rd()));
    std::error_code ec;
    // True only when this call made the folder: a name already taken gives false without an error,
    // and the next attempt draws another number. So two test processes never share a folder.
    if (std::filesystem::create_directories(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  // Every call here takes an error code, since a destructor must not throw; a failed step of the
  // walk just ends the loop.
  std::error_code ec;
  // Tests may make folders read-only to provoke write failures; undo that before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A folder gets its permissions back before the iterator moves on, which is when it is opened
    // and entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  // An empty file sets the fail bit of `ss`, as nothing was inserted, but str() still gives the
  // empty string.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // Binary mode keeps Windows from turning "\n" into "\r\n"; an existing file is emptied first.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Asks `done` before looking at the clock, so it is called at least once, even with a timeout of
// zero. The timeout is checked only between calls: a slow `done` can overrun it, and a true answer
// that comes late still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

UdpReceiver::UdpReceiver() {
  // Non-blocking on Windows, whose recv has no per-call flag for it.
#ifdef _WIN32
  const SocketHandle s = open_socket(SOCK_DGRAM, /*non_blocking=*/true);
#else
  const SocketHandle s = ::socket(AF_INET, SOCK_DGRAM, 0);
#endif
  // Kept as an integer wide enough for a Windows SOCKET as well as a file descriptor, and cast
  // back at each use.
  fd_ = static_cast<std::intptr_t>(s);
  // Also false for a socket that could not be opened, so this one check covers both failures.
  if (!bind_loopback(s)) throw std::runtime_error("cannot bind a UDP receiver on 127.0.0.1");
  // The bind asked for port 0, so the system chose a free one; it has to be read back.
  port_ = bound_port(s);
}

UdpReceiver::~UdpReceiver() {
  close_socket(static_cast<SocketHandle>(fd_));
}

namespace {

#ifdef _WIN32
constexpr int NOWAIT = 0;
#else
constexpr int NOWAIT = MSG_DONTWAIT;
#endif

// Never waits: with nothing queued it returns a negative number, which is what ends the loops of
// take() and take_packets().
long receive_now(std::intptr_t fd, char* buf, std::size_t size) {
  return static_cast<long>(
      ::recv(static_cast<SocketHandle>(fd), buf, static_cast<int>(size), NOWAIT));
}

}  // namespace

std::vector<std::string> UdpReceiver::take() {
  std::vector<std::string> got;
  char buf[512];
  for (;;) {
    const long n = receive_now(fd_, buf, sizeof buf);
    if (n <= 0) return got;
    // Keeps only the text before the packet's first zero byte: "/beat\0\0\0,\0\0\0" gives "/beat".
    // The length bounds the search, because recv puts no terminator after the data.
    got.emplace_back(buf, strnlen(buf, static_cast<std::size_t>(n)));
  }
}

std::optional<std::string> UdpReceiver::receive_packet(std::chrono::milliseconds timeout) {
  // A negative timeout would make poll wait without end, so it is raised to 0, which only looks.
  if (!socket_readable(static_cast<SocketHandle>(fd_),
                       static_cast<int>(std::max<long long>(timeout.count(), 0)))) {
    return std::nullopt;
  }
  char buf[1500];
  const long n = receive_now(fd_, buf, sizeof buf);
  // A zero is a real, empty datagram and is returned as an empty string, not as a timeout. The
  // read does not block either, as a socket reported readable may still have nothing to give.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> UdpReceiver::take_packets() {
  std::vector<std::string> got;
  char buf[1500];
  for (;;) {
    const long n = receive_now(fd_, buf, sizeof buf);
    if (n <= 0) return got;
    // The whole packet, zero bytes included, where take() cuts at the first one.
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as set and gives "", not the fallback.
  return v ? std::string(v) : fallback;
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  // The C runtime's copy and the process's own (which started programs inherit) together.
  _putenv_s(name, value ? value : "");
#else
  // Null removes the variable. An empty string sets an empty variable here, while on Windows
  // _putenv_s removes the variable for an empty value too.
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

bool under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports this function; Windows' own does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::filesystem::path wisdom_dir_in(const std::filesystem::path& cache_home) {
#ifdef _WIN32
  const auto dir = fft_wisdom_dir(cache_home.c_str());
#else
  const auto dir = fft_wisdom_dir(cache_home.c_str(), nullptr);
#endif
  if (!dir) throw std::runtime_error("no wisdom folder in " + cache_home.string());
  return *dir;
}

namespace {

// This process's environment with each "NAME=value" of `env` in place of that variable.
template <typename Char>
std::vector<std::basic_string<Char>> merged_environment(
    const std::vector<std::basic_string<Char>>& current,
    const std::vector<std::basic_string<Char>>& env) {
  // The caller's entries go in first and unchanged; the current variables follow, less those they
  // replace.
  std::vector<std::basic_string<Char>> out = env;
  for (const auto& var : current) {
    // The name keeps its "=", so "PATH=" does not match "PATHEXT=...". The search starts at 1
    // because Windows holds entries such as "=C:=C:\dir", whose names begin with "="; that one
    // gives "=C:=".
    const auto name = var.substr(0, var.find('=', 1) + 1);
    bool replaced = false;
    for (const auto& mine : env) {
#ifdef _WIN32
      // Windows' variable names ignore case.
      replaced =
          replaced || (mine.size() >= name.size() &&
                       CompareStringOrdinal(mine.data(), static_cast<int>(name.size()), name.data(),
                                            static_cast<int>(name.size()), TRUE) == CSTR_EQUAL);
#else
      replaced = replaced || mine.rfind(name, 0) == 0;
#endif
    }
    if (!replaced) out.push_back(var);
  }
  return out;
}

}  // namespace

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& s) {
  // MultiByteToWideChar treats a length of 0 as an error. Below, the first call measures and the
  // second fills.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted_argument(const std::wstring& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows whether they need doubling. A bare
  // quote gets 0 * 2 + 1 = 1 before it, a quote after one backslash gets 3, and in a\b c the
  // single one stays single.
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

std::filesystem::path self_path() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf);
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& err_log) {
  ProgramRun run;
  std::wstring command;
  for (const std::string& a : argv)
    command += (command.empty() ? L"" : L" ") + quoted_argument(widen(a));

  std::vector<std::wstring> current;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a row of zero-terminated strings that ends with an empty one; the block built
    // below has the same form.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) current.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::wstring> mine;
  for (const std::string& e : env) mine.push_back(widen(e));
  std::wstring block;
  for (const std::wstring& e : merged_environment(current, mine)) block += e + L'\0';
  block += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return run;
  // Inheritance was switched on for both ends of the pipe; the reading end stays with this
  // process.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE err = CreateFileW(err_log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out_write;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable data(). The environment is
  // in wide characters, which it must be told by flag.
  const BOOL started =
      err != INVALID_HANDLE_VALUE && CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                                    CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                                    block.data(), nullptr, &si, &pi);
  // Only the child holds the pipe's writing end now, so the reads below end with it.
  CloseHandle(out_write);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) {
    CloseHandle(out_read);
    return run;
  }
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(out_read, buf, sizeof buf, &got, nullptr) && got > 0) run.out.append(buf, got);
  CloseHandle(out_read);
  // Waiting comes after the output is drained: a program that fills the pipe blocks until somebody
  // reads, and would never end.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code)) run.status = static_cast<int>(code);
  run.pid = static_cast<long>(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

#else

namespace {

std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> current;
  for (char** e = environ; *e; ++e) current.emplace_back(*e);
  return merged_environment(current, env);
}

// The pointers lead into `strings`, which must outlive them unchanged; callers therefore keep the
// vectors in named locals until the spawn is done. The closing null is the end mark that argv and
// envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::filesystem::path self_path() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& err_log) {
  ProgramRun run;
  int out[2];
  // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not, so standard output
  // is the program's one hold on the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input sees the end at once instead of waiting on the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  // Looks the program up in PATH and returns the error number itself, 0 for success.
  const int failed = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // This process's writing end had to be closed first: while it is open, read would never report
  // the end of the output.
  if (failed == 0) {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n > 0) {
        run.out.append(buf, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(out[0]);
  if (failed != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.pid = static_cast<long>(pid);
  return run;
}

int spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& log) {
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot start " + argv.at(0));
  return pid;
}

#endif

}  // namespace korvane::test
