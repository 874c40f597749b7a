/*
 * Runs the transfer of single files against a local server and checks what stays behind: target,
 * partial file, sidecar, lock, registered control and progress events. A transfer probes the
 * address with HEAD, streams the GET into the partial file and moves that into place once
 * complete. Failures and pauses keep the partial file and a sidecar, from which a later run
 * continues with a range request. The server's scripted faults refuse, cut, slow or strip its
 * answers, and looped cases use a fresh folder each so that their files don't mix.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/registry.h"
#include "model/download.h"
#include "model/download_lock.h"
#include "model/download_sidecar.h"
#include "state/app_state.h"
#include "support/file_server.h"
#include "support/gguf_writer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using model::DownloadControl;
using model::ModelFileDownload;
using nlohmann::json;

struct FileDownload : ::testing::Test {
  TestApp t;
  TempDir models;
  FileServer server;

  // The partial and sidecar paths come from the same functions that the download commands' files
  // follow, so they must be derived again whenever a test moves the target. expected_size is left
  // unset; tests about the catalog's size fill it in.
  ModelFileDownload file(const std::string& name, bool read_arch = false) {
    ModelFileDownload f;
    f.model_name = "m";
    f.file_name = name;
    f.download_url = server.url(name);
    f.target = models / name;
    f.part = model::download_part_path(f.target);
    f.meta = model::download_meta_path(f.target);
    f.label = "文件 1/1：" + name;
    f.read_arch = read_arch;
    return f;
  }
  // Blocks until the transfer has ended. Tests that must act during a transfer start it through
  // std::async.
  core::Result<std::string> run(const ModelFileDownload& f) { return model::download_model_file_blocking(t.app(), f); }

  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : t.events()) {
      if (e.name == "model-download-progress") out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["stage"]);
    return out;
  }
  // Writes a partial file and its sidecar as an interrupted download leaves them.
  void leave_partial(const ModelFileDownload& f, const std::string& bytes, std::optional<std::string> etag,
                     std::optional<std::string> last_modified = std::nullopt) {
    write_file(f.part, bytes);
    // No total size is stored here. A test that needs one reads the record back, sets it and
    // writes it again.
    model::ModelDownloadMeta meta;
    meta.model_name = f.model_name;
    meta.gguf_filename = f.file_name;
    meta.download_url = f.download_url;
    meta.target_file = f.target.string();
    meta.part_file = f.part.string();
    meta.downloaded_bytes = bytes.size();
    meta.etag = std::move(etag);
    meta.last_modified = std::move(last_modified);
    meta.status = "failed";
    ASSERT_TRUE(model::write_download_meta(f.meta, meta));
  }
};

TEST_F(FileDownload, FreshDownloadStreamsThrottledProgressAndMovesIntoPlace) {
  const std::string content = GgufWriter().llama("llama", 8, 512, 8, 4).bytes() + pattern_bytes(300000);
  server.put("a.gguf", {content});
  // The server sends more than 300 pieces, while whole percents allow at most 100 steps, so the
  // throttling has events to hold back.
  server.faults().piece_size = 1000;
  auto f = file("a.gguf", /*read_arch=*/true);

  auto result = run(f);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, f.target.string());
  EXPECT_EQ(read_file(f.target), content);
  EXPECT_FALSE(fs::exists(f.part));
  EXPECT_FALSE(fs::exists(f.meta));

  const auto events = progress();
  // Start, at least one step and done: with fewer events the loop below would check nothing.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["stage"], "downloading");
  EXPECT_EQ(events.front()["percent"], 0);
  EXPECT_EQ(events.front()["canResume"], false);
  int last = 0;
  // Leaves out the first and last event, which are checked separately. Writing i + 1 < size()
  // avoids a subtraction that would wrap around on an empty unsigned size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["stage"], "downloading");
    EXPECT_GT(events[i]["percent"].get<int>(), last);  // one event per whole-percent rise
    last = events[i]["percent"];
    EXPECT_EQ(events[i]["totalBytes"], content.size());
    EXPECT_EQ(events[i]["message"], "文件 1/1：a.gguf");
    EXPECT_EQ(events[i]["canResume"], true);
  }
  // One start event, at most one for each percent from 1 to 100, and one done event: 1 + 100 + 1 =
  // 102.
  EXPECT_LE(events.size(), 102u);
  const json& done = events.back();
  EXPECT_EQ(done["stage"], "done");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["downloadedBytes"], content.size());
  EXPECT_TRUE(done["message"].is_null());

  const auto arch = t.state().model_arch_cache.get();
  ASSERT_EQ(arch.count("m"), 1u);
  EXPECT_EQ(arch.at("m").block_count, 8u);
  // The control must be gone once the transfer ends, or the model would go on counting as running
  // and refuse further downloads.
  EXPECT_TRUE(t.state().model_downloads.get().empty());

  // Both requests carry the download user agent and ask for the bytes as they are.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.headers.at("user-agent").rfind("Mozilla/5.0 (Macintosh", 0), 0u);
    EXPECT_EQ(r.headers.at("accept-encoding"), "identity");
    // With no partial file there is nothing to continue, so neither request may ask for a range.
    EXPECT_EQ(r.headers.count("range"), 0u);
  }
  EXPECT_EQ(server.requests().front().method, "HEAD");
}

// Without a catalog size, a target that exists counts as complete whatever it holds. The leftover
// sidecar is removed, so the model no longer shows up as resumable.
TEST_F(FileDownload, PresentTargetIsDoneWithoutARequest) {
  auto f = file("a.gguf", true);
  write_file(f.target, "12345");
  write_file(f.meta, "stale");
  auto result = run(f);
  ASSERT_TRUE(result);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(f.meta));
  ASSERT_EQ(progress().size(), 1u);
  const json done = progress()[0];
  EXPECT_EQ(done["stage"], "done");
  // No request was made, so both counts can only come from the five bytes on disk.
  EXPECT_EQ(done["downloadedBytes"], 5);
  EXPECT_EQ(done["totalBytes"], 5);
  // read_arch was set, yet a target that was already there does not have its header read.
  EXPECT_TRUE(t.state().model_arch_cache.get().empty());
}

TEST_F(FileDownload, ResumeSendsRangeAndIfRangeAndAppends) {
  const std::string content = pattern_bytes(10000);
  server.put("a.gguf", {content, "\"e1\""});
  auto f = file("a.gguf");
  // The partial file holds the true first 3000 bytes and the tag matches the server's, so the
  // answer is a 206 with the remaining 7000.
  leave_partial(f, content.substr(0, 3000), "\"e1\"");

  auto result = run(f);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read_file(f.target), content);
  const auto get = server.gets().at(0);
  // Byte positions start at 0: the 3000 bytes on disk are 0 to 2999, so the next one wanted is
  // 3000.
  EXPECT_EQ(get.headers.at("range"), "bytes=3000-");
  EXPECT_EQ(get.headers.at("if-range"), "\"e1\"");
  const auto events = progress();
  EXPECT_EQ(events.front()["stage"], "resuming");
  EXPECT_TRUE(events.front()["percent"].is_null());
  EXPECT_EQ(events.front()["downloadedBytes"], 3000);
  EXPECT_EQ(events.front()["canResume"], true);
  EXPECT_EQ(events[1]["stage"], "resuming");
  EXPECT_EQ(events[1]["totalBytes"], 10000);  // partial size + the 206's length
  EXPECT_EQ(events.back()["stage"], "done");
}

// If-Range with an outdated tag makes the server send the whole file instead of the requested
// part. The old bytes must then be dropped; appending would give 3000 old bytes followed by 8000
// new ones.
TEST_F(FileDownload, ResumeOfAChangedFileRestartsFromZero) {
  const std::string fresh = pattern_bytes(8000, 2);
  server.put("a.gguf", {fresh, "\"e2\""});
  auto f = file("a.gguf");
  leave_partial(f, pattern_bytes(3000, 1), "\"e1\"");  // bytes of the old content

  auto result = run(f);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read_file(f.target), fresh);
  EXPECT_EQ(server.gets().at(0).headers.at("if-range"), "\"e1\"");
  const auto st = stages();
  EXPECT_EQ(st.front(), "resuming");
  EXPECT_EQ(st.at(1), "downloading");  // the restart reports plain downloading
  // 8000 and not 11000: the count starts again from 0 along with the file.
  EXPECT_EQ(progress().back()["downloadedBytes"], 8000);
}

// If-Range accepts a tag or a date. The sidecar has no tag here, so the date must be sent exactly
// as it was stored, even though the server knows a tag as well.
TEST_F(FileDownload, ResumeWithoutETagUsesTheLastModifiedDate) {
  const std::string content = pattern_bytes(5000);
  server.put("a.gguf", {content, "\"e1\"", "Tue, 02 Jan 2024 00:00:00 GMT"});
  auto f = file("a.gguf");
  leave_partial(f, content.substr(0, 1000), std::nullopt, "Tue, 02 Jan 2024 00:00:00 GMT");
  ASSERT_TRUE(run(f));
  EXPECT_EQ(server.gets().at(0).headers.at("if-range"), "Tue, 02 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(read_file(f.target), content);
}

TEST_F(FileDownload, FailuresKeepThePartialAndLeaveAFailedSidecar) {
  const std::string content = pattern_bytes(6000);
  // text_start is compared as a prefix because the address in the message contains the server's
  // changing port. The 204 case shows that a success status other than the expected ones does not
  // continue a partial file.
  const struct {
    const char* name;
    std::size_t partial;        // bytes already there
    std::optional<int> status;  // scripted GET status
    std::optional<std::size_t> cut;
    std::string text_start;
  } cases[] = {
      {"404", 0, 404, {}, "下载地址不可用: 服务器返回错误状态 404 X（http://127.0.0.1:"},
      {"503", 0, 503, {}, "下载地址不可用: 服务器返回错误状态 503 X（"},
      {"resume answered 204", 100, 204, {}, "服务器不支持断点续传，请取消后重新下载"},
      {"body cut short", 0, {}, 2500, "下载流异常: 传输中断，数据未接收完整"},
      {"resumed body cut short", 1000, {}, 2000, "下载流异常: 传输中断，数据未接收完整"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    TempDir dir;
    server.put("a.gguf", {content});
    // Both faults are assigned for each case, so an empty optional also clears what the case
    // before had set.
    server.faults().get_status = c.status;
    server.faults().cut_after = c.cut;
    auto f = file("a.gguf");
    f.target = dir / "a.gguf";
    f.part = model::download_part_path(f.target);
    f.meta = model::download_meta_path(f.target);
    // Only the partial file is laid down, without a sidecar, so these resumes rest on its length
    // alone.
    if (c.partial) write_file(f.part, content.substr(0, c.partial));

    auto result = model::download_model_file_blocking(app.app(), f);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind(c.text_start, 0), 0u) << result.error().text;
    EXPECT_FALSE(fs::exists(f.target));  // never moved into place
    const auto meta = model::read_download_meta(f.meta);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, "failed");
    // Result, sidecar and final event must all carry the same text.
    EXPECT_EQ(meta->message, result.error().text);
    const auto part_size = core::file_size(f.part).value_or(0);
    // What was there plus what arrived: 1000 + 2000 = 3000 for the resumed body that was cut
    // short. For the plain 404 it is 0 + 0, which also holds if no partial file was made.
    EXPECT_EQ(part_size, c.partial + c.cut.value_or(0));
    const auto events = app.events();
    ASSERT_FALSE(events.empty());
    const json& last = events.back().payload;
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["message"], result.error().text);
    EXPECT_EQ(last["downloadedBytes"], part_size);
    // The error event says false even in the cases where a partial file remains on disk.
    EXPECT_EQ(last["canResume"], false);
    EXPECT_TRUE(app.state().model_downloads.get().empty());
  }
}

TEST_F(FileDownload, AFailureBeforeAnySidecarStillRecordsOne) {
  auto f = file("a.gguf");
  // A loopback port where no server is expected, so the attempt ends before any answer could give
  // a size. That is why the sidecar's total stays 0.
  f.download_url = "http://127.0.0.1:1/a.gguf";
  auto result = run(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("下载失败: ", 0), 0u) << result.error().text;
  const auto meta = model::read_download_meta(f.meta);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "failed");
  EXPECT_EQ(meta->expected_total_bytes, 0u);
  EXPECT_EQ(meta->model_name, "m");
  EXPECT_EQ(meta->target_file, f.target.string());
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading", "error"}));
}

TEST_F(FileDownload, UnknownSizeReportsEveryFourMiB) {
  // 9 MiB passes the marks at 4 and 8 MiB and ends before 12, so two events fall between start and
  // done.
  const std::string content = pattern_bytes(9 * 1024 * 1024);
  server.put("a.gguf", {content});
  server.faults().no_length = true;
  server.faults().piece_size = 256 * 1024;
  auto f = file("a.gguf");
  ASSERT_TRUE(run(f));
  EXPECT_EQ(read_file(f.target), content);
  const auto events = progress();
  ASSERT_EQ(events.size(), 4u);  // start, 4 MiB, 8 MiB, done
  for (int i : {1, 2}) {
    EXPECT_TRUE(events[i]["percent"].is_null());
    EXPECT_EQ(events[i]["totalBytes"], 0);
    // Reported in the piece that crossed the boundary.
    const auto at = events[i]["downloadedBytes"].get<std::uint64_t>();
    // For i = 1 the accepted range is 4194304 up to but not including 4259840. The 64 KiB of slack
    // allow for a read that ends just past the mark.
    EXPECT_GE(at, i * 4u * 1024 * 1024);
    EXPECT_LT(at, i * 4u * 1024 * 1024 + 64 * 1024);
  }
  EXPECT_EQ(events[3]["totalBytes"], content.size());  // done reports the size found
}

TEST_F(FileDownload, PercentStopsAtAHundredWhenTheBodyOutgrowsTheProbe) {
  // HEAD says 1000 bytes; the GET announces nothing and sends 3000.
  server.put("a.gguf", {pattern_bytes(3000)});
  server.faults().no_length = true;
  server.faults().piece_size = 500;
  auto f = file("a.gguf");
  leave_partial(f, "", std::nullopt);  // sidecar only
  auto meta = *model::read_download_meta(f.meta);
  // Measured against this stored total, a body of 3000 bytes would come to 300 percent.
  meta.expected_total_bytes = 1000;
  ASSERT_TRUE(model::write_download_meta(f.meta, meta));
  ASSERT_TRUE(run(f));
  for (const auto& p : progress()) {
    // Events with an unknown total carry a null percent and are passed over.
    if (p["percent"].is_number()) {
      EXPECT_LE(p["percent"].get<int>(), 100);
    }
  }
}

TEST_F(FileDownload, PauseAndCancelActAtTheNextPiece) {
  // 200 pieces with 5 ms between them take about a second, which leaves time to set the flag well
  // before the transfer could finish.
  const std::string content = pattern_bytes(200 * 1000);
  for (const auto flag : {DownloadControl::pause, DownloadControl::cancel}) {
    SCOPED_TRACE(int(flag));
    TestApp app;
    TempDir dir;
    server.put("a.gguf", {content});
    server.faults().piece_size = 1000;
    server.faults().piece_pause = 5ms;
    auto f = file("a.gguf");
    f.target = dir / "a.gguf";
    f.part = model::download_part_path(f.target);
    f.meta = model::download_meta_path(f.target);
    // The transfer gets its own thread while this one watches the partial file grow. Once 5000
    // bytes are there the transfer is under way, so its control is registered and at("m") below
    // finds it.
    auto running = std::async(std::launch::async, [&] { return model::download_model_file_blocking(app.app(), f); });
    while (core::file_size(f.part).value_or(0) < 5000) std::this_thread::sleep_for(2ms);
    app.state().model_downloads.with([&](auto& controls) { controls.at("m")->flag.store(flag); });
    auto result = running.get();
    ASSERT_FALSE(result);
    const json last = app.events().back().payload;
    if (flag == DownloadControl::pause) {
      EXPECT_EQ(result.error().text, "下载已暂停，可点击继续");
      const auto meta = model::read_download_meta(f.meta);
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->status, "paused");
      // The record must give the length actually on disk, since a later resume starts from there.
      EXPECT_EQ(meta->downloaded_bytes, core::file_size(f.part).value_or(0));
      EXPECT_LT(meta->downloaded_bytes, content.size());
      EXPECT_EQ(last["stage"], "paused");
      EXPECT_EQ(last["downloadedBytes"], meta->downloaded_bytes);
      EXPECT_EQ(last["canResume"], true);
    } else {
      EXPECT_EQ(result.error().text, "下载已取消");
      // Cancel removes both files, so nothing is left to resume; pause above keeps both.
      EXPECT_FALSE(fs::exists(f.part));
      EXPECT_FALSE(fs::exists(f.meta));
      EXPECT_EQ(last["stage"], "cancelled");
      EXPECT_EQ(last["downloadedBytes"], 0);
      EXPECT_EQ(last["canResume"], false);
    }
    EXPECT_FALSE(fs::exists(f.target));
    EXPECT_TRUE(app.state().model_downloads.get().empty());
    // Stopping on request returns a failed result but must not be announced as an error.
    for (const auto& e : app.events()) EXPECT_NE(e.payload["stage"], "error");
  }
  server.faults().piece_pause = 0ms;
}

TEST_F(FileDownload, AbandonedAtExitStopsAStalledTransferAndLeavesItResumable) {
  server.put("a.gguf", {pattern_bytes(2000)});
  server.faults().piece_size = 1000;
  server.faults().piece_pause = 2000ms;  // stalls after the first piece
  auto f = file("a.gguf");
  auto running = std::async(std::launch::async, [&] { return run(f); });
  while (core::file_size(f.part).value_or(0) == 0) std::this_thread::sleep_for(2ms);
  const auto asked = std::chrono::steady_clock::now();
  model::abandon_downloads(t.state());
  // The next piece is due 2000 ms after the first, so a transfer that checked for the request only
  // when data arrived would miss this 1800 ms limit. The wait for data itself has to be
  // interrupted.
  ASSERT_EQ(running.wait_for(1800ms), std::future_status::ready) << "still waiting for data";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1800ms);
  EXPECT_FALSE(running.get());
  // As a crash leaves it: still "downloading", no error reported.
  const auto meta = model::read_download_meta(f.meta);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "downloading");
  // Exactly the one piece that arrived before the stall, kept for a later resume.
  EXPECT_EQ(core::file_size(f.part), 1000u);
  for (const auto& st : stages()) EXPECT_NE(st, "error");
  EXPECT_TRUE(t.state().model_downloads.get().empty());
  server.faults().piece_pause = 0ms;
}

TEST_F(FileDownload, ASecondDownloadOfTheSameModelIsRefusedAndTouchesNothing) {
  // Holding the control stands in for a running transfer of m. Registering the same name again
  // gives back an empty pointer, and run() must turn down the download in the same situation.
  auto control = model::register_download_control(t.state(), "m");
  ASSERT_TRUE(control);
  EXPECT_FALSE(model::register_download_control(t.state(), "m"));
  server.put("a.gguf", {"abc"});
  auto result = run(file("a.gguf"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "该模型已有进行中的下载任务，请勿重复下载");
  EXPECT_TRUE(server.requests().empty());
  // file() only builds the description, so calling it again here writes nothing.
  EXPECT_FALSE(fs::exists(file("a.gguf").meta));
  EXPECT_TRUE(progress().empty());
  // Only the owner's control is removed.
  model::unregister_download_control(t.state(), "m", std::make_shared<DownloadControl>());
  // The entry survived because the control passed above was a different object. Removal compares
  // the object as well as the name, so one download's cleanup can't drop the entry of another.
  EXPECT_TRUE(model::download_running(t.state(), "m"));
  model::unregister_download_control(t.state(), "m", control);
  EXPECT_FALSE(model::download_running(t.state(), "m"));
}

// A partial file as long as the server's file or longer holds no bytes of
// it that a range could continue.
TEST_F(FileDownload, AResumeAnswered416StartsOverOnceFromZero) {
  const std::string content = pattern_bytes(6000);
  // The file's last byte is number 5999, so a range starting at 6000 or at 9000 lies wholly beyond
  // it, and the server answers 416 to both.
  for (const std::size_t partial : {6000u, 9000u}) {
    SCOPED_TRACE(partial);
    TestApp app;
    TempDir dir;
    server.put("a.gguf", {content, "\"e1\""});
    // The server's log runs on across both cases, so requests are counted and indexed from here.
    const auto before = server.gets().size();
    auto f = file("a.gguf");
    f.target = dir / "a.gguf";
    f.part = model::download_part_path(f.target);
    f.meta = model::download_meta_path(f.target);
    // Filler in place of the server's bytes, so any of it kept in the target would show in the
    // comparison.
    leave_partial(f, std::string(partial, 'z'), "\"e1\"");

    auto result = model::download_model_file_blocking(app.app(), f);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(f.target), content);
    const auto gets = server.gets();
    ASSERT_EQ(gets.size() - before, 2u);
    EXPECT_EQ(gets[before].headers.at("range"), "bytes=" + std::to_string(partial) + "-");
    // The second request must drop both headers. Sending the range again would bring the same 416.
    EXPECT_EQ(gets[before + 1].headers.count("range"), 0u);
    EXPECT_EQ(gets[before + 1].headers.count("if-range"), 0u);
    EXPECT_FALSE(fs::exists(f.part));
    EXPECT_FALSE(fs::exists(f.meta));
    std::vector<std::string> seen;
    for (const auto& e : app.events()) seen.push_back(e.payload["stage"]);
    EXPECT_EQ(seen.front(), "resuming");
    EXPECT_EQ(seen.at(1), "downloading");
    EXPECT_EQ(seen.back(), "done");
  }
}

// Where the catalog gives a size, a target of another size is not the file.
TEST_F(FileDownload, ATargetOfAnotherSizeThanTheCatalogsIsFetchedAgain) {
  const std::string content = pattern_bytes(6000);
  // An empty `range` expects one GET for the whole file; "none: done" marks the case that expects
  // no GET at all. A short target is continued only if a sidecar vouches for its bytes: 1000 bytes
  // on disk lead to "bytes=1000-". A target longer than the catalog's size is fetched anew even
  // with a sidecar.
  const struct {
    const char* name;
    std::string on_disk;
    bool vouching_sidecar;
    std::optional<std::string> range;  // of the one GET
  } cases[] = {
      {"shorter, no sidecar", content.substr(0, 1000), false, std::nullopt},
      {"empty", "", false, std::nullopt},
      {"longer", content + "tail", false, std::nullopt},
      {"shorter with a sidecar that vouches", content.substr(0, 1000), true, "bytes=1000-"},
      {"longer with a sidecar", content + "tail", true, std::nullopt},
      {"other bytes of the right size", std::string(6000, 'x'), false, "none: done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    TempDir dir;
    server.put("a.gguf", {content, "\"e1\""});
    const auto before = server.gets().size();
    auto f = file("a.gguf");
    f.target = dir / "a.gguf";
    f.part = model::download_part_path(f.target);
    f.meta = model::download_meta_path(f.target);
    f.expected_size = content.size();
    write_file(f.target, c.on_disk);
    if (c.vouching_sidecar) {
      // leave_partial() also creates an empty partial file. It is removed so that the target and
      // its record are all there is, with the record's total matching the catalog's 6000.
      leave_partial(f, "", "\"e1\"");
      fs::remove(f.part);
      auto meta = *model::read_download_meta(f.meta);
      meta.expected_total_bytes = content.size();
      ASSERT_TRUE(model::write_download_meta(f.meta, meta));
    }

    // For the vouched case the bytes in the target itself become the start of the download, since
    // no partial file exists.
    auto result = model::download_model_file_blocking(app.app(), f);
    ASSERT_TRUE(result) << result.error().text;
    const auto gets = server.gets();
    if (c.range == "none: done") {
      // The size is all the catalog tells; the content is the server's word.
      EXPECT_EQ(gets.size(), before);
      EXPECT_EQ(read_file(f.target), c.on_disk);
      continue;
    }
    EXPECT_EQ(read_file(f.target), content);
    ASSERT_EQ(gets.size() - before, 1u);
    const auto& get = gets[before];
    if (c.range) {
      EXPECT_EQ(get.headers.at("range"), *c.range);
      EXPECT_EQ(get.headers.at("if-range"), "\"e1\"");
    } else {
      EXPECT_EQ(get.headers.count("range"), 0u);
    }
    EXPECT_FALSE(fs::exists(f.part));
    EXPECT_FALSE(fs::exists(f.meta));
  }
}

TEST_F(FileDownload, AWrongSizeTargetThatALoadedModelUsesIsRefused) {
  server.put("a.gguf", {pattern_bytes(6000)});
  auto f = file("a.gguf");
  // The download runs for another model than the loaded one, so the refusal has to go by the file
  // that the instance lists and not by the model's name.
  f.model_name = "twin";
  f.expected_size = 6000;
  // 3 bytes against an expected 6000, so without the loaded model this target would be replaced.
  write_file(f.target, "old");
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "m";
  instance->files = {{"a.gguf", "main"}};
  engine::register_instance(t.app(), instance);

  auto result = run(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "文件 a.gguf 正被已加载的模型 m 使用，请先卸载该模型后再重新下载");
  EXPECT_EQ(read_file(f.target), "old");
  EXPECT_TRUE(server.requests().empty());
  // The refusal is announced by an error event alone, with no start event before it.
  EXPECT_EQ(stages(), std::vector<std::string>{"error"});
}

// One writer per file whichever model names it: the second download is
// refused and touches neither the partial file nor the sidecar of the first.
TEST_F(FileDownload, AFileAnotherDownloadWritesIsRefusedUnderAnyName) {
  server.put("a.gguf", {pattern_bytes(6000)});
  auto f = file("a.gguf");
  // A true first half, so the resume at the end makes the whole file.
  const std::string half = pattern_bytes(6000).substr(0, 3000);
  leave_partial(f, half, "\"v1\"");
  // Kept as raw text and not as a decoded record, so even a rewrite with a new time would be
  // noticed.
  const std::string sidecar = read_file(f.meta);
  {
    // The test holds the lock itself in place of another writer. Both names must be refused: m,
    // which the sidecar names, and twin, which it does not.
    auto held = model::DownloadLock::try_take(model::download_lock_path(f.target));
    ASSERT_TRUE(held && *held);
    for (const char* name : {"m", "twin"}) {
      SCOPED_TRACE(name);
      f.model_name = name;
      auto result = run(f);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, "文件 a.gguf 正在被另一个下载任务写入，请等待其完成后再试");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_file(f.part), half);
    EXPECT_EQ(read_file(f.meta), sidecar);
    // A refused download must not leave its control registered, or the model would count as
    // running.
    EXPECT_TRUE(t.state().model_downloads.get().empty());
    EXPECT_EQ(stages(), (std::vector<std::string>{"error", "error"}));
  }
  // Once the other writer is gone the file is this download's.
  auto result = run(f);
  // The name is still "twin" from the loop while the sidecar names m, so success does not depend
  // on the two matching.
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read_file(f.target), pattern_bytes(6000));
  EXPECT_FALSE(fs::exists(model::download_lock_path(f.target)));
}

TEST_F(FileDownload, TwoDownloadsOfOneFileAtOnceLeaveTheServersBytes) {
  const std::string content = pattern_bytes(400000);
  server.put("a.gguf", {content});
  // 400000 bytes make 25 pieces with a pause of 2 ms each, roughly 50 ms in all, so the two
  // transfers are likely to overlap.
  server.faults().piece_size = 16384;
  server.faults().piece_pause = 2ms;
  auto first = file("a.gguf");
  auto second = file("a.gguf");
  second.model_name = "twin";
  auto a = std::async(std::launch::async, [&] { return run(first); });
  auto b = std::async(std::launch::async, [&] { return run(second); });
  const auto results = std::vector<core::Result<std::string>>{a.get(), b.get()};
  // One success is certain, two are possible: a download that starts after the other has finished
  // finds the target present and counts as done. Hence the check for at least one and not for
  // exactly one.
  int succeeded = 0;
  for (const auto& r : results) {
    if (r) ++succeeded;
    else EXPECT_EQ(r.error().text, "文件 a.gguf 正在被另一个下载任务写入，请等待其完成后再试");
  }
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(read_file(first.target), content);
  EXPECT_FALSE(fs::exists(first.part));
  server.faults().piece_pause = 0ms;
}

TEST_F(FileDownload, TheRecordKeepsOnlyPlainValidatorsOfTheAnswerThatBroughtTheBytes) {
  // A space inside the quotes is kept. A control byte or a non-ASCII byte makes the record drop
  // the whole tag; it is not stored in a trimmed form.
  const struct {
    const char* name;
    std::string etag;
    std::optional<std::string> stored;
  } cases[] = {
      {"plain", "\"x y\"", "\"x y\""},
      {"control byte", "\"a\x01\"", std::nullopt},
      {"non-ASCII byte", "\"\xc3\xa9\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    server.put("a.gguf", {pattern_bytes(100), c.etag});
    server.faults().head_etag = "\"probe\"";  // the probe never vouches for bytes on disk
    server.faults().cut_after = 40;           // the failed sidecar shows what was kept
    auto f = file("a.gguf");
    f.target = dir / "a.gguf";
    f.part = model::download_part_path(f.target);
    f.meta = model::download_meta_path(f.target);
    ASSERT_FALSE(run(f));
    // The body stops after 40 of its 100 bytes, so the download fails and its sidecar stays to be
    // read.
    EXPECT_EQ(core::file_size(f.part), 40u);
    const auto meta = model::read_download_meta(f.meta);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->etag, c.stored);
    // The date is kept even where the tag was dropped, so each validator is judged by itself and a
    // resume can still use the date.
    EXPECT_EQ(meta->last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(meta->expected_total_bytes, 100u);
  }
  server.faults().head_etag.reset();
}

// The percent is done * 100 / total in whole numbers, so 1 of 3 gives 100 / 3 = 33. The product
// stops at the largest 64-bit value when it would overflow: for ~0 of ~0 it stays at ~0, and
// dividing by the total gives 1. Results above 100 are cut to 100, and a total of 0 gives 0
// without dividing.
TEST(DownloadPercent, WholePercentSaturatesAndClamps) {
  const struct {
    std::uint64_t done, total;
    int want;
  } cases[] = {
      {0, 100, 0}, {99, 100, 99}, {1, 3, 33}, {100, 100, 100}, {300, 100, 100},
      {~0ull, ~0ull, 1}, {~0ull / 2, ~0ull, 1},  // the product saturates first, as specified
      {5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
    EXPECT_EQ(model::whole_percent(c.done, c.total), c.want);
  }
}

}  // namespace
