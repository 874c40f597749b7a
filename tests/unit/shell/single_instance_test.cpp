/*
 * Checks the lock and the local socket by which a second start finds the running one.
 * instance_address picks the socket's folder, claim takes the lock, serve receives later starts,
 * and hand_over delivers a command line and returns the receipt, with the page address if asked
 * for. The fixture redirects XDG_RUNTIME_DIR, so the tests stay apart from a client in use. A
 * claim has two layers: an outer error means that it failed, an empty inner value that another
 * instance holds the lock.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Points XDG_RUNTIME_DIR at a private folder for the test's lifetime.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0700 is what the XDG specification demands of a runtime folder.
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    // Stays empty when the variable was unset, so that TearDown removes it again rather than
    // leaving it set to an empty text.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  // The folder in the default argument is just text that tells one instance from another.
  shell::InstanceAddress address(const std::string& data = "/home/u/.config/app") {
    auto a = shell::instance_address(data);
    EXPECT_TRUE(a);
    return *a;
  }

  testing_support::TempDir dir;
  std::optional<std::string> saved;
};

TEST_F(SingleInstance, AddressLivesInTheRuntimeFolderPerDataFolder) {
  const auto a = address("/home/u/.config/app");
  EXPECT_EQ(a.socket.parent_path(), dir.path());
  EXPECT_NE(a.socket, address("/home/v/.config/app").socket);
  EXPECT_EQ(a.socket, address("/home/u/.config//app/").socket) << "the same folder spelled differently";
}

// Without a runtime folder the shared /tmp one is used, unless someone else
// made it first: then a private folder inside the data folder, so the lock
// still holds (a folder of another user would let a second client start).
TEST_F(SingleInstance, ASharedFolderThatIsNotOursPrivatelyIsPassedOver) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // A short stand-in for /tmp: the socket's whole path must fit sun_path.
  char short_tmp[] = "/tmp/vsi-XXXXXX";
  // mkdtemp replaces the X characters in place, so the array must be writable and holds the real
  // path from here on.
  ASSERT_NE(::mkdtemp(short_tmp), nullptr);
  // Cleans up also when an ASSERT leaves the test early. The error_code overload keeps the
  // destructor from throwing.
  struct RemoveAll {
    fs::path p;
    ~RemoveAll() { std::error_code ec; fs::remove_all(p, ec); }
  } tmp_guard{short_tmp};
  const fs::path data = dir.path() / "data";
  const fs::path shared = tmp_guard.p / ("velmorastic-" + std::to_string(::getuid()));

  // Asking for the address also creates the folder; no claim has been made yet.
  auto fresh = shell::instance_address(data, tmp_guard.p);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->socket.parent_path(), shared) << "made, private, when missing";
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);  // open to others
  std::vector<std::string> cases = {"open to others"};
  // Giving a folder to another user needs root, so this case is left out for ordinary users.
  if (::getuid() == 0) cases.push_back("another user's");
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    if (c == "another user's") {
      // Back to 0700, so that ownership is the one reason left to pass the folder over.
      fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace);
      ASSERT_EQ(::chown(shared.c_str(), 54321, 54321), 0);
    }
    auto a = shell::instance_address(data, tmp_guard.p);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->socket.parent_path(), data / "run");
    ASSERT_EQ(::stat((data / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Both claims live for one round of the loop, so the lock is free again when the next case
    // starts.
    auto first = shell::SingleInstance::claim(*a);
    ASSERT_TRUE(first && *first);
    // The address is worked out anew, as a second process would do it. It has to reach the same
    // fallback folder, or both claims would succeed.
    auto second = shell::SingleInstance::claim(*shell::instance_address(data, tmp_guard.p));
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "the lock holds";
  }
}

TEST_F(SingleInstance, SecondClaimFailsUntilTheFirstEnds) {
  const auto a = address();
  auto first = shell::SingleInstance::claim(a);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(a.socket.c_str(), &st), 0);
  // The socket itself is closed to other users too, not just its folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = shell::SingleInstance::claim(a);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Ending the instance must both free the lock and remove the socket file.
  first->reset();
  EXPECT_FALSE(fs::exists(a.socket));
  auto third = shell::SingleInstance::claim(a);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST_F(SingleInstance, ASecondStartHandsItsCommandLineOver) {
  const auto a = address();
  auto claimed = shell::SingleInstance::claim(a);
  ASSERT_TRUE(claimed && *claimed);
  // The handler's result is guarded and waited for, since hand_over returning does not by itself
  // show that the handler has run.
  std::mutex m;
  std::condition_variable cv;
  std::vector<shell::SecondStart> got;
  (*claimed)->serve([&](shell::SecondStart s) {
    std::lock_guard lock{m};
    got.push_back(std::move(s));
    cv.notify_all();
  });
  const shell::SecondStart start{{"/usr/bin/velmorastic", "velmorastic://cb?wechat_bind=success"}, "/home/u"};
  ASSERT_TRUE(shell::hand_over(a, start));
  std::unique_lock lock{m};
  // The predicate covers a start that arrived before the wait began; without it that notification
  // would be lost and the wait would run out.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].argv, start.argv);
  EXPECT_EQ(got[0].cwd, "/home/u");
}

TEST_F(SingleInstance, AStartThatAsksGetsThePageAddressBack) {
  const auto a = address();
  auto claimed = shell::SingleInstance::claim(a);
  ASSERT_TRUE(claimed && *claimed);
  std::atomic<bool> asked{false};
  (*claimed)->serve([&](shell::SecondStart s) { asked = s.asks_page; }, "http://127.0.0.1:8123/#token=t");
  shell::SecondStart start{{"velmorastic", "--headless"}, "/"};
  auto plain = shell::hand_over(a, start);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->page_url);
  // The flag is off by default, which is why the first start got no address although the instance
  // has one.
  start.asks_page = true;
  auto asking = shell::hand_over(a, start);
  ASSERT_TRUE(asking);
  EXPECT_EQ(asking->page_url, "http://127.0.0.1:8123/#token=t");
  // The instance is ended before the flag is read, so that its handler has finished by then. The
  // asking start came second, so its value is the one left.
  claimed->reset();
  EXPECT_TRUE(asked.load());
}

TEST_F(SingleInstance, AnInstanceWithoutAPageAnswersTheAskingStartWithTheReceiptAlone) {
  const auto a = address();
  auto claimed = shell::SingleInstance::claim(a);
  ASSERT_TRUE(claimed && *claimed);
  (*claimed)->serve([](shell::SecondStart) {});
  // The third value sets asks_page. Being handed over counts as success even without an address.
  auto handed = shell::hand_over(a, {{"velmorastic"}, "/", true});
  ASSERT_TRUE(handed);
  EXPECT_FALSE(handed->page_url);
}

TEST_F(SingleInstance, AStaleSocketFileIsReplaced) {
  const auto a = address();
  // What a crashed instance leaves: a socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, a.socket.c_str());
  // bind creates the socket file and close does not delete it. As listen is not called, a later
  // connect is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Handing over must fail here instead of taking the file's existence for a running instance.
  EXPECT_FALSE(shell::hand_over(a, {{"velmorastic"}, "/"}, std::chrono::milliseconds(200)));

  auto claimed = shell::SingleInstance::claim(a);
  ASSERT_TRUE(claimed && *claimed);
  (*claimed)->serve([](shell::SecondStart) {});
  EXPECT_TRUE(shell::hand_over(a, {{"velmorastic"}, "/"}));
}

TEST_F(SingleInstance, GarbageFromAPeerIsIgnored) {
  const auto a = address();
  auto claimed = shell::SingleInstance::claim(a);
  ASSERT_TRUE(claimed && *claimed);
  int calls = 0;
  (*claimed)->serve([&](shell::SecondStart) { ++calls; });
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, a.socket.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Valid JSON with the wrong type for argv, so parsing succeeds and the refusal has to come from
  // the check of the fields.
  const std::string junk = R"({"argv":"not a list"})";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[8];
  // A return of 0 is an orderly close by the peer; a receipt would give a positive count and an
  // error or reset -1.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "closed without a receipt";
  ::close(fd);
  // The instance still serves proper starts.
  EXPECT_TRUE(shell::hand_over(a, {{"velmorastic"}, "/"}));
  claimed->reset();
  // One call for the proper start, so the junk did not reach the handler.
  EXPECT_EQ(calls, 1);
}

}  // namespace
