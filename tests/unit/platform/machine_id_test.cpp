/*
 * Checks how the client arrives at its machine id: from the text of a Windows registry query, from
 * system id files, from its own file, and through the value cached in the application state. The
 * tests on files share a fixture whose paths lie in a temporary directory, so a test first writes
 * the sources it needs and then calls compute_machine_id. A system id is expected back only as a
 * keyed hash, while the client's own file gives its text as it stands, apart from surrounding
 * whitespace. When no source is usable, a new id is generated and must be on disk afterwards.
 */
#include "platform/machine_id.h"
#include "state/machine_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_file;

// Both kinds of id pass: a hash cut to 16 bytes and a UUID without hyphens each give 32 digits.
// Upper case fails, so this also checks that ids are normalized.
bool is_id(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A GUID of 36 characters loses its 4 hyphens and becomes 32 lower-case digits. A token needs both
// the length and the hyphens: 3F25-04E0 has only 9 characters, and the 36-character token has no
// hyphen, so neither counts. The token must also come after the name on its line.
TEST(RegMachineGuid, TakesTheGuidTokenOfTheValueLine) {
  const std::string guid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"usual output",
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    " + guid + "\r\n\r\n",
       "3f2504e04f8911d39a0c0305e82c3301"},
      {"braces", "    MachineGuid    REG_SZ    {" + guid + "}", "3f2504e04f8911d39a0c0305e82c3301"},
      {"last line without line break", "x\n    MachineGuid\tREG_SZ\t" + guid, "3f2504e04f8911d39a0c0305e82c3301"},
      {"only short tokens", "    MachineGuid    REG_SZ    3F25-04E0\r\n", std::nullopt},
      {"long token without hyphen", "    MachineGuid    REG_SZ    3F2504E04F8911D39A0C0305E82C3301AAAA", std::nullopt},
      {"no value line", "ERROR: The system was unable to find the specified registry key or value.\r\n",
       std::nullopt},
      {"a later line qualifies", "MachineGuid short\nMachineGuid REG_SZ " + guid, "3f2504e04f8911d39a0c0305e82c3301"},
      {"guid before the name does not count", guid + " MachineGuid REG_SZ", std::nullopt},
      {"invalid bytes elsewhere", "\xC3\x28\xFF garbage\r\n    MachineGuid    REG_SZ    " + guid,
       "3f2504e04f8911d39a0c0305e82c3301"},
      {"no-break space separates", "MachineGuid\xC2\xA0REG_SZ\xC2\xA0" + guid, "3f2504e04f8911d39a0c0305e82c3301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::parse_reg_machine_guid(c.output), c.want);
  }
}

TEST(AppSpecificMachineId, IsTheKeyedHashNeverTheRawId) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  // HMAC-SHA256(key = "com.velmorastic.supply-client", message = raw), first 16 bytes.
  EXPECT_EQ(platform::app_specific_machine_id(raw), "c5892db17bc1b640693fe9eca46661fe");
  // Case is folded before hashing, otherwise two spellings of one system id would count as two
  // machines.
  EXPECT_EQ(platform::app_specific_machine_id("0123456789ABCDEF0123456789ABCDEF"), platform::app_specific_machine_id(raw));
  EXPECT_NE(platform::app_specific_machine_id("1123456789abcdef0123456789abcdef"), platform::app_specific_machine_id(raw));
}

class MachineIdSourcesTest : public ::testing::Test {
 protected:
  // The inner list holds the system files in order of preference, and the last path is the
  // client's own file. Nothing is created here, so a source a test does not write is simply
  // missing.
  platform::MachineIdSources sources() const {
    return {{dir / "etc-machine-id", dir / "dbus-machine-id"}, dir / "roaming" / "machine_id"};
  }
  TempDir dir;
};

TEST_F(MachineIdSourcesTest, PrefersTheFirstUsableSystemFile) {
  // This word is not a hex id, so the search has to move on to the second system file instead of
  // hashing it.
  write_file(dir / "etc-machine-id", "uninitialized\n");
  // Mixed case and the line break must both be normalized away: the result below equals the hash
  // of the plain lower-case id in the test above.
  write_file(dir / "dbus-machine-id", "0123456789ABCDEF0123456789abcdef\n");
  write_file(dir / "roaming" / "machine_id", "own-id");
  EXPECT_EQ(platform::compute_machine_id(sources()), "c5892db17bc1b640693fe9eca46661fe");
  // A usable system file wins, and the client's own file must not be overwritten with the derived
  // id.
  EXPECT_EQ(read_file(dir / "roaming" / "machine_id"), "own-id");
}

TEST_F(MachineIdSourcesTest, FallsBackToTheClientsOwnFile) {
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> want;  // none: a new id is generated and written
  } cases[] = {
      {"hand-edited with CRLF", "abc\r\n", "abc"},
      {"only spaces", "    ", std::nullopt},
      {"not UTF-8", "\xFF\xFE", std::nullopt},
  };
  // No system file is written in this test, so each case falls through to the client's own file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "roaming" / "machine_id", c.content);
    const auto id = platform::compute_machine_id(sources());
    if (c.want) {
      EXPECT_EQ(id, *c.want);
      // Trimming applies to the returned id only: the file still holds "abc\r\n" after "abc" was
      // returned.
      EXPECT_EQ(read_file(dir / "roaming" / "machine_id"), c.content);
    } else {
      EXPECT_TRUE(is_id(id)) << id;
      // The generated id replaces the unusable content, without a line break, so that the next
      // start finds it again.
      EXPECT_EQ(read_file(dir / "roaming" / "machine_id"), id);
    }
  }
}

TEST_F(MachineIdSourcesTest, FirstStartsAgreeOnOneGeneratedId) {
  for (int round = 0; round < 5; ++round) {
    // Removing the whole folder makes each round a first start, in which the racing calls also
    // have to create the folder.
    std::filesystem::remove_all(dir / "roaming");
    // Sized before the threads start: each thread writes its own element, and no reallocation can
    // move an element under it.
    std::vector<std::string> ids(8);
    std::vector<std::thread> starts;
    // The loop variable is itself a reference to one element, so the captured reference stays
    // valid after the loop has moved on.
    for (auto& id : ids) starts.emplace_back([&] { id = platform::compute_machine_id(sources()); });
    for (auto& s : starts) s.join();
    const std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_TRUE(is_id(ids[0])) << ids[0];
    // Version 4 UUID digits.
    EXPECT_EQ(ids[0][12], '4');
    EXPECT_EQ(read_file(dir / "roaming" / "machine_id"), ids[0]);
    // A later start must read the stored id rather than generate another one.
    EXPECT_EQ(platform::compute_machine_id(sources()), ids[0]);
  }
}

TEST(GetMachineId, CachesTheIdInTheState) {
  TestApp t;
  EXPECT_FALSE(t.state().machine_id.get());
  const auto id = state::get_machine_id(t.app());
  EXPECT_TRUE(is_id(id)) << id;
  EXPECT_EQ(t.state().machine_id.get(), id);
  if (std::filesystem::exists("/etc/machine-id")) {
    // The id handed out must not be the host's raw id, which would appear in this file as plain
    // text.
    EXPECT_EQ(read_file("/etc/machine-id").find(id), std::string::npos);
  }
  // Once a value is in the state it is returned unchanged, even if it does not look like a
  // computed id.
  t.state().machine_id.set("sent-with-register");
  EXPECT_EQ(state::get_machine_id(t.app()), "sent-with-register");
}

}  // namespace
