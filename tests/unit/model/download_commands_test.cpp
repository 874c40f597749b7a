/*
 * Exercises the commands that start, resume, pause, cancel and query model downloads, against a
 * temporary models folder and a local file server. The fixture writes the folder into the app's
 * config, runs a command's task to its end and lets the test look at the returned result, the
 * recorded progress events and the files on disk. Interrupted downloads are staged by writing a
 * partial file with its sidecar, so most cases on resume, cancel and state need no transfer. A
 * running download is staged by registering a control under the model's name.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "model/download_commands.h"
#include "model/download_sidecar.h"
#include "state/app_state.h"
#include "support/file_server.h"
#include "support/gguf_writer.h"
#include "support/test_support.h"

namespace {

using testing_support::boxed;

namespace fs = std::filesystem;
using namespace testing_support;
using model::DownloadFileArg;
using model::ModelDownloadMeta;
using nlohmann::json;

struct DownloadCommands : ::testing::Test {
  TestApp t;
  // The task is moved in, so it can be run once. The outer dereference takes the command's own
  // result out of the box, which leaves a failed Result intact for the test to inspect.
  template <class T>
  T run(core::Task<T> task) {
    return *t.run(boxed(std::move(task)));
  }
  TempDir home;
  // Derived from `home`, so it must stay declared after it: members are initialised in declaration
  // order. The folder itself is not created here; leave() or a download that stores a file makes
  // it.
  fs::path models = home.path() / "models";
  FileServer server;

  void SetUp() override { configure(models.string()); }
  void configure(const std::string& dir) {
    // An empty string counts as no folder configured, which several tests rely on.
    t.state().config.with([&](auto& c) { c.modelsDir = dir; });
  }
  // Rebuilt from the event log on each call, so a test can call it again after more commands have
  // run and see the events added since.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : t.events()) {
      if (e.name == "model-download-progress") out.push_back(e.payload);
    }
    return out;
  }
  core::Result<std::string> download(std::vector<DownloadFileArg> files, const std::string& name = "m") {
    return run(model::download_model(t.app(), name, std::move(files), std::nullopt));
  }
  core::Result<std::string> resume(const std::string& name = "m") {
    return run(model::resume_model_download(t.app(), name));
  }
  core::Result<void> cancel(const std::string& name = "m") {
    return run(model::cancel_model_download(t.app(), name));
  }
  // Without a name the query covers all models. A failed query is recorded as a test failure and
  // yields a null json, whose size() is 0, so the caller's size checks fail instead of
  // dereferencing a result that holds no value.
  json state(std::optional<std::string> name = std::nullopt) {
    auto r = run(model::get_model_download_state(t.app(), std::move(name)));
    EXPECT_TRUE(r);
    return r ? json(*r) : json();
  }
  // The file name doubles as the name on the server, so a test must put() its content under that
  // same name.
  DownloadFileArg arg(const std::string& role, const std::string& name) { return {role, name, server.url(name)}; }

  // A sidecar as an interrupted download of `file` leaves it (with its partial file).
  void leave(const std::string& model_name, const std::string& file, const std::string& status,
             std::uint64_t downloaded, std::uint64_t total, std::int64_t updated_at = 100) {
    fs::create_directories(models);
    ModelDownloadMeta m;
    m.model_name = model_name;
    m.gguf_filename = file;
    m.download_url = server.url(file);
    m.target_file = (models / file).string();
    m.part_file = (models / (file + ".part")).string();
    m.expected_total_bytes = total;
    m.downloaded_bytes = downloaded;
    m.status = status;
    m.updated_at = updated_at;
    // The message repeats the status, which lets a test check that both came from one sidecar.
    m.message = status;
    // Writes as many bytes as the record claims, so sidecar and disk agree.
    write_file(models / (file + ".part"), pattern_bytes(downloaded));
    // ASSERT_TRUE returns from this helper only; the calling test still runs on after a failed
    // write.
    ASSERT_TRUE(model::write_download_meta(models / (file + ".download.json"), m));
  }
};

// With an empty list the command succeeds before it looks at the folder setting, returns an empty
// path and sends a single event: 100 percent of 0 bytes.
TEST_F(DownloadCommands, NoFilesIsDoneAtOnceEvenWithoutAModelsFolder) {
  configure("");
  auto r = download({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["stage"], "done");
  EXPECT_EQ(progress()[0]["percent"], 100);
  EXPECT_EQ(progress()[0]["totalBytes"], 0);
  // With files, the folder is required.
  auto refused = download({arg("main", "a.gguf")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "请先在设置中配置模型目录");
}

TEST_F(DownloadCommands, FileNamesThatCouldLeaveTheFolderAreRefusedBeforeAnyRequest) {
  server.put("ok.gguf", {"abc"});
  // Backslash and drive-letter forms are refused on every platform, even where they are ordinary
  // file name characters. The last entry passes its length because a plain C string would end at
  // the zero byte and arrive as the harmless name "a".
  const std::string bad_names[] = {"../x.gguf", "..\\x.gguf", "/etc/x.gguf", "C:\\x.gguf", "c:x.gguf",
                                   "sub/x.gguf", "..", ".", "", std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    SCOPED_TRACE(bad);
    auto r = download({arg("main", "ok.gguf"), {"vae", bad, server.url("ok.gguf")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "非法的模型文件名: " + bad);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(models / "ok.gguf"));
  // Names that merely contain dots or colons are fine.
  server.put("a..b:c.gguf", {"xyz"});
  ASSERT_TRUE(download({arg("main", "a..b:c.gguf")}));
  EXPECT_EQ(read_file(models / "a..b:c.gguf"), "xyz");
}

TEST_F(DownloadCommands, FilesComeInOrderWithLabelsAndOnlyTheMainRoleReadsItsHeader) {
  const std::string gguf = GgufWriter().llama("llama", 4, 64, 4, 2).bytes();
  server.put("a.gguf", {gguf});
  server.put("b.gguf", {gguf});
  server.put("c.gguf", {gguf});
  auto r = download({arg("Main", "a.gguf"), arg("vae", "b.gguf"), arg("main", "c.gguf")});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (models / "c.gguf").string());
  std::vector<std::string> labels;
  for (const auto& p : progress()) {
    // Later downloading events of a file carry a percent above 0, so this filter yields one label
    // per file, in the order of the transfers.
    if (p["stage"] == "downloading" && p["percent"] == 0) labels.push_back(p["message"]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"文件 1/3：a.gguf", "文件 2/3：b.gguf", "文件 3/3：c.gguf"}));
  const auto arch = t.state().model_arch_cache.get();
  ASSERT_EQ(arch.count("m"), 1u);  // from c.gguf, the one with role "main"
  EXPECT_EQ(arch.at("m").block_count, 4u);

  // A second call fetches nothing: every target is present.
  const auto before = server.requests().size();
  ASSERT_TRUE(download({arg("main", "a.gguf"), arg("vae", "b.gguf")}));
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(DownloadCommands, ASecondFileThatFailsKeepsTheFirstAndResumeFetchesOnlyIt) {
  server.put("a.gguf", {pattern_bytes(3000, 1)});
  server.put("b.gguf", {pattern_bytes(4000, 2)});
  // The 404 is limited to b.gguf, so a.gguf completes first. The fault is not cleared before the
  // resume below, which relies on the server answering normally after this one scripted status.
  server.faults().get_status = 404;
  server.faults().status_for = "b.gguf";
  auto r = download({arg("main", "a.gguf"), arg("vae", "b.gguf")});
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the very start, so this is a prefix check. The rest of
  // the message holds the address, which changes with the server's port.
  EXPECT_EQ(r.error().text.rfind("下载地址不可用: 服务器返回错误状态 404", 0), 0u) << r.error().text;
  EXPECT_EQ(read_file(models / "a.gguf"), pattern_bytes(3000, 1));
  EXPECT_FALSE(fs::exists(models / "b.gguf"));
  // The finished a.gguf has left no sidecar, so the model's one entry speaks for b.gguf alone.
  const auto st = state();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["stage"], "failed");

  const auto before = server.requests().size();
  auto resumed = resume();
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(*resumed, (models / "b.gguf").string());
  EXPECT_EQ(read_file(models / "b.gguf"), pattern_bytes(4000, 2));
  // Keeps the loop below from passing because it had no request to look at.
  ASSERT_GT(server.requests().size(), before);
  for (std::size_t i = before; i < server.requests().size(); ++i) {
    EXPECT_EQ(server.requests()[i].path, "/files/b.gguf");
  }
  EXPECT_EQ(state(), json::array());
}

TEST_F(DownloadCommands, ResumeSkipsFinishedTargetsForeignModelsAndOutsidePaths) {
  leave("m", "x.gguf", "paused", 10, 100);
  write_file(models / "x.gguf", "done");  // finished meanwhile
  leave("other", "y.gguf", "paused", 10, 100);
  // A sidecar whose paths point outside the models folder.
  const fs::path outside = home.path() / "outside.gguf";
  // Starts from a complete, readable record and changes the owner and both paths. As the model
  // name now matches, the location is what has to exclude it.
  ModelDownloadMeta evil = *model::read_download_meta(models / "y.gguf.download.json");
  evil.model_name = "m";
  evil.target_file = outside.string();
  evil.part_file = (home.path() / "outside.gguf.part").string();
  ASSERT_TRUE(model::write_download_meta(models / "evil.gguf.download.json", evil));

  auto r = resume();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未找到可续传任务，请重新点击下载");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(models / "x.gguf.download.json"));  // left in place

  // An unset folder and one that can't be read give different errors.
  configure("");
  EXPECT_EQ(resume().error().text, "请先在设置中配置模型目录");
  configure((home.path() / "missing").string());
  EXPECT_EQ(resume().error().text.rfind("读取模型目录失败: ", 0), 0u);
}

// For m the sums are 30 + 50 = 80 of 100 + 300 = 400 bytes, so 20 percent, and the later of the
// two times, 200, is reported. Three more entries must not count: a record whose name goes on
// after the suffix, a directory with the right suffix and a text that is no record.
TEST_F(DownloadCommands, StateSumsTheSidecarsOfEachModel) {
  leave("m", "a.gguf", "failed", 30, 100, 100);
  leave("m", "b.gguf", "paused", 50, 300, 200);
  leave("z", "c.gguf", "downloading", 5, 0, 50);
  write_file(models / "model.download.json.bak", model::download_meta_text(*model::read_download_meta(
                                                     models / "c.gguf.download.json")));
  fs::create_directory(models / "x.download.json");
  write_file(models / "broken.download.json", "{");

  const auto all = state();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& e : all) {
    if (e["modelName"] == "m") {
      EXPECT_EQ(e["downloadedBytes"], 80);
      EXPECT_EQ(e["totalBytes"], 400);
      EXPECT_EQ(e["percent"], 20);
      EXPECT_EQ(e["canResume"], true);
      EXPECT_EQ(e["updatedAt"], 200);
      // Directory order is unspecified, so either sidecar of m may come first. The test accepts
      // both stages but demands that the message fits the stage chosen.
      EXPECT_TRUE(e["stage"] == "failed" || e["stage"] == "paused");
      EXPECT_EQ(e["message"], e["stage"]);  // both from the first sidecar listed
    } else {
      // No transfer of z runs: its "downloading" was left by a process that died.
      EXPECT_EQ(e["modelName"], "z");
      // A total of 0 means the size is unknown, and the percent is then null, not 0.
      EXPECT_TRUE(e["percent"].is_null());
      EXPECT_EQ(e["stage"], "paused");
      EXPECT_EQ(e["canResume"], true);
    }
  }
  EXPECT_EQ(state("z").size(), 1u);
  EXPECT_EQ(state("nobody"), json::array());
  // Unlike resume and cancel, the query treats a missing or unset folder as having no downloads
  // and does not fail.
  configure((home.path() / "missing").string());
  EXPECT_EQ(state(), json::array());
  configure("");
  EXPECT_EQ(state(), json::array());
}

TEST_F(DownloadCommands, OnlyARunningTransferReadsAsDownloading) {
  leave("z", "c.gguf", "downloading", 5, 0, 50);
  // A control in this map, keyed by model name, is what marks a transfer as running. Registering
  // one by hand makes the stored "downloading" count as live without any transfer.
  t.state().model_downloads.with([](auto& controls) { controls["z"] = std::make_shared<model::DownloadControl>(); });
  auto running = state("z");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["stage"], "downloading");
  EXPECT_EQ(running[0]["canResume"], false);

  t.state().model_downloads.with([](auto& controls) { controls.clear(); });
  auto left = state("z");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["stage"], "paused");
  EXPECT_EQ(left[0]["canResume"], true);
  EXPECT_EQ(model::read_download_meta(models / "c.gguf.download.json")->status, "downloading");  // reading only
}

// 300 of 100 bytes would come to 300 percent; the summary caps it. The record is handed over
// directly, with no file on disk.
TEST_F(DownloadCommands, StatePercentNeverExceedsAHundred) {
  ModelDownloadMeta a;
  a.model_name = "m";
  a.downloaded_bytes = 300;
  a.expected_total_bytes = 100;
  a.status = "failed";
  const auto entries = model::summarize_downloads({{"a", a}}, std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].percent, 100);
}

// Pause needs a running transfer and fails without one, while cancel also clears what earlier
// downloads left in the folder.
TEST_F(DownloadCommands, PauseAndCancelWithoutARunningDownload) {
  auto paused = run(model::pause_model_download(t.app(), "m"));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text, "该模型当前没有进行中的下载任务");

  leave("m", "a.gguf", "paused", 10, 100);
  leave("m", "b.gguf", "failed", 10, 100);
  leave("other", "c.gguf", "paused", 10, 100);
  // A sidecar of m whose partial path lies outside: only the sidecar goes.
  const fs::path outside = home.path() / "keep.bin";
  write_file(outside, "precious");
  ModelDownloadMeta evil = *model::read_download_meta(models / "a.gguf.download.json");
  evil.part_file = outside.string();
  ASSERT_TRUE(model::write_download_meta(models / "evil.gguf.download.json", evil));
  // It has no sidecar, so no record leads cancel to it.
  write_file(models / "done.gguf", "finished");

  ASSERT_TRUE(cancel());
  // Paused and failed downloads are cleared alike, partial file and sidecar together.
  for (const char* gone : {"a.gguf.part", "a.gguf.download.json", "b.gguf.part", "b.gguf.download.json",
                           "evil.gguf.download.json"}) {
    EXPECT_FALSE(fs::exists(models / gone)) << gone;
  }
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_TRUE(fs::exists(models / "c.gguf.part"));
  EXPECT_TRUE(fs::exists(models / "done.gguf"));
  // One event for the whole model, although three sidecars were removed.
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["stage"], "cancelled");
  EXPECT_EQ(progress()[0]["downloadedBytes"], 0);

  // The first cancel removed all sidecars of m, so a second one has nothing to work on.
  EXPECT_EQ(cancel().error().text, "未找到可取消的下载任务");
  configure((home.path() / "missing").string());
  EXPECT_EQ(cancel().error().text, "读取模型目录失败");
  configure("");
  EXPECT_EQ(cancel().error().text, "请先在设置中配置模型目录");
}

// The control is registered by hand, so m counts as running although no transfer exists to react.
// New starts and resumes are refused, while pause and cancel only set the flag, which the test
// reads through its own pointer. A cancel after a pause replaces the earlier request.
TEST_F(DownloadCommands, ARunningDownloadTakesPauseAndCancelAndRefusesASecondStart) {
  auto control = model::register_download_control(t.state(), "m");
  EXPECT_EQ(download({arg("main", "a.gguf")}).error().text, "该模型已有进行中的下载任务，请勿重复下载");
  EXPECT_EQ(resume().error().text, "该模型已有进行中的下载任务，请勿重复下载");
  ASSERT_TRUE(run(model::pause_model_download(t.app(), "m")));
  EXPECT_EQ(control->flag.load(), model::DownloadControl::pause);
  ASSERT_TRUE(cancel());
  EXPECT_EQ(control->flag.load(), model::DownloadControl::cancel);
  EXPECT_TRUE(progress().empty());  // the running download reports, not the command
  EXPECT_TRUE(server.requests().empty());
}

// The array form assigns values by position, so reordering the struct's fields would put, for
// instance, the address into the role. This test pins the order.
TEST(DownloadFileArgFields, FieldsInDeclaredOrder) {
  const auto read = core::json::decode_value<model::DownloadFileArg>(nlohmann::json::array({"main", "a.gguf", "http://x/a"}));
  ASSERT_TRUE(read) << read.error().reason;
  const auto& a = *read;
  EXPECT_EQ(std::tie(a.role, a.filename, a.downloadUrl), std::make_tuple("main", "a.gguf", "http://x/a"));
}

}  // namespace
