// The one-instance guard with real lock files and real local sockets: each settings file has its
// own instance; a second claim of a held one hands over to its holder (who shows its window, or
// is closing and says so); a lock left by a process that is gone, or whose number another program
// now has, is taken over, also with the killed holder's socket file still in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"
#include "ui/single_instance.h"

extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstance::Role;

// A claim made on a thread of its own, as a second process would make it, while this thread's
// event loop lets the holder answer.
Role claim_elsewhere(const InstancePlace& place, std::chrono::milliseconds patience) {
  std::atomic<bool> done{false};
  Role role = Role::kFailed;
  std::thread t([&] {
    SingleInstance other(place);
    role = other.claim(patience);
    done = true;
  });
  while (!done) QTest::qWait(10);
  t.join();
  return role;
}

TEST(SingleInstance, EachSettingsFileHasItsOwnInstanceAndASecondClaimHandsOverToItsHolder) {
  test::TempDir dir;
  const InstancePlace place_a = instance_place_for(dir / "a" / "korvane.json");
  const InstancePlace place_b = instance_place_for(dir / "b" / "korvane.json");
  EXPECT_NE(place_a.lock_file, place_b.lock_file);
  EXPECT_NE(place_a.server_name, place_b.server_name);
  // The same file by another spelling is the same instance.
  EXPECT_EQ(instance_place_for(dir / "a" / ".." / "a" / "korvane.json").server_name,
            place_a.server_name);
  // Nobody but this user can enter the socket's folder.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(place_a.server_name).path()).constData(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto a = std::make_unique<SingleInstance>(place_a);
  SingleInstance b(place_b);
  ASSERT_EQ(a->claim(1000ms), Role::kFirst);
  ASSERT_EQ(b.claim(1000ms), Role::kFirst);
  int shown_a = 0, asked_b = 0;
  a->set_activate([&] {
    ++shown_a;
    return true;
  });
  b.set_activate([&] {  // closing: it cannot show its window
    ++asked_b;
    return false;
  });

  struct Case {
    const InstancePlace* place;
    Role want;
    const int* calls;
  };
  for (const Case& c :
       {Case{&place_a, Role::kHandedOver, &shown_a}, Case{&place_b, Role::kFailed, &asked_b}}) {
    SCOPED_TRACE(c.place->server_name.toStdString());
    const int before = *c.calls;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(claim_elsewhere(*c.place, 1500ms), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_GE(*c.calls, before + 1);
    if (c.want == Role::kHandedOver) {
      EXPECT_EQ(*c.calls, before + 1);
    }
  }

  // Its holder gone, the next claim is the first again.
  a.reset();
  SingleInstance again(place_a);
  EXPECT_EQ(again.claim(1000ms), Role::kFirst);
  again.set_activate([] { return true; });
  EXPECT_EQ(claim_elsewhere(place_a, 1500ms), Role::kHandedOver);
}

pid_t spawn(const char* prog, const char* arg) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>(arg), nullptr};
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(SingleInstance, ALockLeftByAProcessThatIsGoneIsTakenOver) {
  // The number of a process that has ended, and that of a process running another program (a
  // killed holder's number, given again).
  const pid_t ended = spawn("true", nullptr);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const pid_t other_program = spawn("sleep", "60");
  ASSERT_GT(other_program, 0);
  struct Case {
    const char* what;
    pid_t pid;
  };
  for (const Case& c : {Case{"ended", ended}, Case{"another program", other_program}}) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const InstancePlace place = instance_place_for(dir / "korvane.json");
    // What a killed holder leaves: its lock file, and its socket's file on Linux.
    test::write_file(
        place.lock_file.toStdString(),
        std::to_string(c.pid) + "\nkorvane\n" + QSysInfo::machineHostName().toStdString() + "\n");
    test::write_file(place.server_name.toStdString(), "");
    SingleInstance guard(place);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(guard.claim(3000ms), Role::kFirst);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    guard.set_activate([] { return true; });
    EXPECT_EQ(claim_elsewhere(place, 1500ms), Role::kHandedOver);
  }
  ::kill(other_program, SIGKILL);
  ::waitpid(other_program, nullptr, 0);
}

}  // namespace
}  // namespace korvane
