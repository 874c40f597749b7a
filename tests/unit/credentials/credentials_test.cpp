/*
 * Checks how login tokens pass between the three slots in memory and the sealed auth file on disk.
 * A test fills the slots, saves, and then reads the file directly or restores it into a second App
 * on the same folders. Failures are made with real files: a changed byte, a removed key, an
 * ordinary file where a folder should be. Log lines and events are checked too, for what they say
 * and for tokens they must not contain.
 */
#include "credentials/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/data_protection.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using credentials::AuthData;
using testing_support::LogCapture;
using testing_support::TestApp;

// Gives the permission bits alone, or 0 if stat fails, so a missing file does not pass a
// comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string file_bytes(const fs::path& p) { return testing_support::read_file(p); }

// Changes memory only; the file follows when a save is called.
void fill_slots(state::AppState& s, const AuthData& d) {
  s.jwt.set(d.jwt);
  s.node_token.set(d.node_token);
  s.refresh_token.set(d.refresh_token);
}

// The slots are read one after another and not as one snapshot, so call it when no other thread is
// writing them.
AuthData slots(state::AppState& s) { return AuthData{s.jwt.get(), s.node_token.get(), s.refresh_token.get()}; }

// A second App on the same folders: the client started again.
struct Restart {
  // Runtime, settings and folders come from the first App, but the state is new, so tokens can
  // reach it only through the file.
  explicit Restart(TestApp& first) : app(first.runtime(), first.app().settings(), first.app().folders()) {}
  state::App app;
};

// The three values share the word "secret", so a single search for it in a file or a log line
// finds a leak of any of them.
const AuthData tokens{"jwt-secret-A", "node-secret-N", "refresh-secret-R"};

TEST(AuthFile, EmptiedRecordIsFiveLines) {
  // The comparison is exact: an absent token is written as null and not left out, and no newline
  // follows the last brace.
  EXPECT_EQ(credentials::to_file_text(AuthData{}),
            "{\n  \"jwt\": null,\n  \"node_token\": null,\n  \"refresh_token\": null\n}");
  EXPECT_EQ(credentials::to_file_text(AuthData{"a", std::nullopt, "c"}),
            "{\n  \"jwt\": \"a\",\n  \"node_token\": null,\n  \"refresh_token\": \"c\"\n}");
}

TEST(AuthFile, NoFileStartsLoggedOutAndCreatesNothing) {
  TestApp t;
  LogCapture logs;
  credentials::restore_login(t.app());
  EXPECT_FALSE(credentials::has_jwt(t.app()));
  EXPECT_EQ(slots(t.state()), AuthData{});
  EXPECT_TRUE(logs.contains("登录态恢复: 无凭据"));
  EXPECT_FALSE(fs::exists(credentials::auth_file_path(t.app())));
}

TEST(AuthFile, SavedSealedAndRestoredAfterRestart) {
  TestApp t;
  LogCapture logs;
  fill_slots(t.state(), tokens);
  credentials::persist_credentials(t.app());

  const fs::path file = credentials::auth_file_path(t.app());
  // The record and the key that opens it are both for the owner alone, since sealing protects
  // little if others can read the key.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(platform::protection_key_path(t.app().folders().local)), 0600u);
  const std::string bytes = file_bytes(file);
  EXPECT_TRUE(platform::is_protected(bytes));
  for (const auto& secret : {*tokens.jwt, *tokens.node_token, *tokens.refresh_token}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left behind";
  }

  Restart again(t);
  credentials::restore_login(again.app);
  EXPECT_EQ(slots(again.app.state()), tokens);
  EXPECT_TRUE(logs.contains("登录态恢复: 有凭据"));
  // The log tells whether a login was found, but must not show a token.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(AuthFile, LegacyPlainFileIsReadThenSealedAtNextSave) {
  TestApp t;
  const fs::path file = credentials::auth_file_path(t.app());
  // Starts from the opposite of a saved file: plain text, and readable by others after the chmod.
  // Restoring has to accept it, and the save further down has to put both right.
  testing_support::write_file(file, credentials::to_file_text(tokens));
  ::chmod(file.c_str(), 0644);

  credentials::restore_login(t.app());
  EXPECT_EQ(slots(t.state()), tokens);

  // One token changes before the save, so the last check shows that the file takes the new jwt and
  // carries the other two over.
  t.state().jwt.set("jwt-secret-B");
  credentials::persist_credentials(t.app());
  const std::string bytes = file_bytes(file);
  EXPECT_TRUE(platform::is_protected(bytes));
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(credentials::read_auth_file(t.app()), (AuthData{"jwt-secret-B", tokens.node_token, tokens.refresh_token}));
}

// Plain file contents and what start-up makes of them.
TEST(AuthFile, RestoreTable) {
  // The logged word depends on the jwt alone: a refresh or node token without one is put in its
  // slot but counts as no login, while an empty jwt string counts as one. A file that is refused
  // yields nothing at all, so in the row with node_token 5 the valid jwt "a" is dropped too.
  const struct {
    const char* name;
    // A std::string because one row starts with a zero byte, which would end a C string at once;
    // the 7 there counts three control bytes and the four letters of junk.
    std::string content;
    AuthData want;
    const char* word;
  } cases[] = {
      {"refresh token without jwt", R"({"jwt":null,"node_token":null,"refresh_token":"r"})",
       {std::nullopt, std::nullopt, "r"}, "无凭据"},
      {"extra key ignored", R"({"jwt":"a","other":[1,{"x":null}]})", {"a", std::nullopt, std::nullopt}, "有凭据"},
      {"missing keys", R"({"node_token":"n"})", {std::nullopt, "n", std::nullopt}, "无凭据"},
      {"empty jwt counts", R"({"jwt":""})", {"", std::nullopt, std::nullopt}, "有凭据"},
      {"trailing text", R"({"jwt":"a"} x)", {}, "无凭据"},
      {"trailing whitespace", "{\"jwt\":\"a\"}\n\n", {"a", std::nullopt, std::nullopt}, "有凭据"},
      {"key twice", R"({"jwt":"a","jwt":"b"})", {}, "无凭据"},
      {"wrong type", R"({"jwt":"a","node_token":5})", {}, "无凭据"},
      {"array form", R"(["a","n","r"])", {}, "无凭据"},
      {"not UTF-8", "{\"jwt\":\"\xff\"}", {}, "无凭据"},
      {"empty file", "", {}, "无凭据"},
      {"garbage bytes", std::string("\x00\x01\x02junk", 7), {}, "无凭据"},
      {"sealed header, truncated body", "VMXSEAL1f\x01\x02", {}, "无凭据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each row, so that no file or slot is left over from the row before.
    TestApp t;
    LogCapture logs;
    testing_support::write_file(credentials::auth_file_path(t.app()), c.content);
    credentials::restore_login(t.app());
    EXPECT_EQ(slots(t.state()), c.want);
    EXPECT_TRUE(logs.contains(std::string("登录态恢复: ") + c.word));
    EXPECT_EQ(file_bytes(credentials::auth_file_path(t.app())), c.content);  // left untouched until the next save
  }
}

TEST(AuthFile, SealedFileThatDoesNotOpenStartsLoggedOut) {
  TestApp t;
  fill_slots(t.state(), tokens);
  credentials::persist_credentials(t.app());
  const fs::path file = credentials::auth_file_path(t.app());
  const fs::path key = platform::protection_key_path(t.app().folders().local);

  std::string tampered = file_bytes(file);
  // One changed bit in the last byte has to be noticed, and must not lead to altered tokens.
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);
  testing_support::write_file(file, tampered);
  Restart flipped(t);
  credentials::restore_login(flipped.app);
  EXPECT_EQ(slots(flipped.app.state()), AuthData{});

  // The first app still has its tokens in memory, so this puts a sound file back. The missing key
  // is then the only cause of the next failure.
  credentials::persist_credentials(t.app());
  fs::remove(key);
  Restart keyless(t);
  credentials::restore_login(keyless.app);
  EXPECT_EQ(slots(keyless.app.state()), AuthData{});

  // The next save makes a new key and a readable file again.
  fill_slots(keyless.app.state(), tokens);
  credentials::persist_credentials(keyless.app);
  EXPECT_EQ(credentials::read_auth_file(keyless.app), tokens);
}

TEST(AuthFile, LogoutEmptiesWithoutEvent) {
  TestApp t;
  LogCapture logs;
  fill_slots(t.state(), tokens);
  credentials::persist_credentials(t.app());
  EXPECT_TRUE(credentials::clear_login(t.app()));
  EXPECT_EQ(slots(t.state()), AuthData{});
  EXPECT_EQ(credentials::read_auth_file(t.app()), AuthData{});
  // A logout the user asked for raises no event, unlike invalidate_login in the next test.
  EXPECT_TRUE(t.events().empty());
  EXPECT_TRUE(logs.contains("用户登出"));
}

TEST(AuthFile, InvalidationWritesTheFileBeforeTheEvent) {
  TestApp t;
  LogCapture logs;
  fill_slots(t.state(), tokens);
  credentials::persist_credentials(t.app());

  // These stay empty if the sink is not called, and then the comparison with AuthData{} fails. The
  // payload starts as a string for the same reason, as null has to come from the event.
  std::optional<AuthData> file_at_event;
  std::optional<AuthData> slots_at_event;
  nlohmann::json payload = "unset";
  // The sink reads file and slots at the moment of the event, so a listener that looks at either
  // must already find the login gone. The checks below do not wait, so the sink has to run before
  // invalidate_login returns.
  t.app().set_event_sink([&](std::string_view name, const nlohmann::json& p) {
    ASSERT_EQ(name, "auth-expired");
    file_at_event = credentials::read_auth_file(t.app());
    slots_at_event = slots(t.state());
    payload = p;
  });
  credentials::invalidate_login(t.app());
  EXPECT_EQ(file_at_event, AuthData{});
  EXPECT_EQ(slots_at_event, AuthData{});
  EXPECT_TRUE(payload.is_null());
  EXPECT_TRUE(logs.contains("登录态终态失效（refresh 缺失或被拒），清除凭据并通知前端下线"));
}

TEST(AuthFile, FailedSaveIsAWarningWithItsCauseAndKeepsTheSlots) {
  TestApp t;
  testing_support::LogCapture logs;
  // A file where the data folder should be: the folder cannot be made.
  const fs::path roaming = t.app().folders().roaming;
  // Only the parent is created; the data folder's own name is then taken by an ordinary file, and
  // the save fails with the system's text for that.
  fs::create_directories(roaming.parent_path());
  testing_support::write_file(roaming, "not a folder");
  fill_slots(t.state(), tokens);
  const auto saved = credentials::save_credentials(t.app());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Not a directory");
  EXPECT_TRUE(logs.contains("auth.json not saved: Not a directory"));
  credentials::write_auth_file(t.app(), tokens);
  // A failed write must not empty the slots, because the running client goes on using the login.
  EXPECT_EQ(slots(t.state()), tokens);
}

TEST(AuthFile, ALogoutThatCannotTouchTheFileSaysItIsNotKept) {
  TestApp t;
  // A file where the data folder should be: nothing below it can be written,
  // removed or emptied.
  const fs::path roaming = t.app().folders().roaming;
  fs::create_directories(roaming.parent_path());
  testing_support::write_file(roaming, "not a folder");
  fill_slots(t.state(), tokens);
  // The slots are emptied even when the file cannot be, so the returned error is about the file
  // alone: after a restart the old login would come back.
  const auto cleared = credentials::clear_login(t.app());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text, "退出登录未能保存，重启后将恢复原登录: Not a directory");
  EXPECT_EQ(slots(t.state()), AuthData{}) << "the running client is logged out all the same";
}

TEST(AuthFile, ConcurrentSavesLeaveTheLatestSlots) {
  TestApp t;
  std::vector<std::thread> writers;
  // Eight threads race on one slot and one file. If a save could read the slots, be overtaken by a
  // newer change and its save, and only then write, the file would end up with the older token.
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 8; ++i) {
        t.state().jwt.set("jwt-" + std::to_string(w) + "-" + std::to_string(i));
        credentials::persist_credentials(t.app());
      }
    });
  }
  // Which thread wins is left open; once all have joined, file and slots must agree.
  for (auto& th : writers) th.join();
  // Each change is followed by a save, so the file must hold the last one.
  EXPECT_EQ(credentials::read_auth_file(t.app()), slots(t.state()));
}

}  // namespace
