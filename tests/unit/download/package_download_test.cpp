/*
 * Downloads packages from a loopback HTTP server whose handler plays a whole, cut, ranged or
 * refused answer, then checks the file, the digest and the requests that were made. In the fixture
 * serve() has to come first, since url() asks the server for its address; download() then fetches
 * into destination by way of a partial file in root. Small files beside the partial one record the
 * URL and the validators of its bytes, and tests write these by hand to stage an earlier,
 * interrupted download. The plain tests at the end cover the URL rule and the digest comparison.
 */
#include "download/package_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/timing.h"
#include "download/package_platform.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace {

using testing_support::boxed;

namespace fs = std::filesystem;
using engine::EngineKind;
using testing_support::LogCapture;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::read_file;
using testing_support::TestApp;
using testing_support::write_file;

// Matches the name exactly, capitals included. The leading line break keeps "Range" from being
// found inside "If-Range". An absent header gives an empty string, so comparing with "" is how the
// tests check that one was not sent.
std::string header_value(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The 4 covers the line break before the name and the colon and blank after it.
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::optional<std::size_t> range_start(const std::string& request) {
  const std::string range = header_value(request, "Range");
  if (!range.starts_with("bytes=")) return std::nullopt;
  // stoull stops at the dash, so "bytes=40960-" gives 40960.
  return std::stoull(range.substr(6));
}

// Letters in steps of seven, "ahovc…", repeating after 26 bytes. A resume at the wrong offset
// therefore changes the content, unless it is off by a multiple of 26, and then the length gives
// it away.
std::string content_of(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) s += static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The body in small pieces, so progress is reported piece by piece.
RawReply in_pieces(const std::string& head, const std::string& body, std::size_t piece = 512) {
  RawReply r;
  r.pieces.push_back(head);
  for (std::size_t at = 0; at < body.size(); at += piece) r.pieces.push_back(body.substr(at, piece));
  return r;
}

// Without a length no Content-Length is sent, and the closing connection marks the end of the
// body. Lines passed as extra must bring their own line endings, as they go in unchanged before
// the blank line.
std::string head_of(int status, std::optional<std::size_t> length, const std::string& extra = "") {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra;
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  return h + "\r\n";
}

class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_short_waits();
    events.attach(t.app());
    fs::create_directories(root);
  }

  // A later call replaces the server, and url() then answers for the new one.
  void serve(std::function<RawReply(const std::string&)> handler) {
    server = std::make_unique<LoopbackServer>(std::move(handler));
  }
  std::string url() const { return server->url("/pkg/llama.zip"); }

  // Answers the file's SHA-256, taken on the way.
  core::Result<std::string> download(int low = 0, int high = 88) {
    return *t.run(boxed(download::download_package_file(t.app(), EngineKind::llama, url(), destination, root, low, high)));
  }

  // The overall percents of the "downloading" events.
  std::vector<int> percents() const {
    // Also checks stage, engine type and the absence of a path on each event, so calling it is a
    // test in itself.
    std::vector<int> out;
    for (const auto& p : events.payloads("download-progress")) {
      EXPECT_EQ(p["stage"], "downloading");
      EXPECT_EQ(p["engineType"], "llama_cpp");
      EXPECT_FALSE(p.contains("path"));
      out.push_back(p["percent"].get<int>());
    }
    return out;
  }

  TestApp t;
  testing_support::EventRecorder events;
  LogCapture logs;
  std::unique_ptr<LoopbackServer> server;
  // These paths follow the names the downloader makes from engine type and file name. The partial
  // file lies in root, not in the scratch folder of the destination, so it does not depend on that
  // folder being kept between attempts.
  const fs::path root = t.home() / "bin";
  const fs::path destination = root / "_extract_tmp_llama_cpp" / "llama.zip";
  const fs::path partial = root / "llama_cpp.llama.zip.part";
  const fs::path url_file = root / "llama_cpp.llama.zip.part.url";
};

TEST_F(PackageDownloadTest, DownloadsWithTheDownloadAgentAndCleansUp) {
  const std::string body = content_of(100 * 1024);
  serve([&](const std::string&) { return in_pieces(head_of(200, body.size()), body); });
  // The finished download has to replace a file already at the destination.
  write_file(destination, "an older file in the way");

  auto done = download();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(*done, testing_support::sha256_hex(body));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(url_file));
  const auto request = server->requests().at(0);
  EXPECT_EQ(header_value(request, "User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/124.0.0.0 Safari/537.36");
  // No credentials go to the package host. Without Range the file is asked for from byte zero, and
  // without Accept-Encoding no compressed form is requested, so the bytes written are those of the
  // package.
  EXPECT_EQ(header_value(request, "Authorization"), "");
  EXPECT_EQ(header_value(request, "Range"), "");
  EXPECT_EQ(header_value(request, "Accept-Encoding"), "");
  const auto p = percents();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_EQ(p.back(), 88);
  // One event for each whole percent from 0 to 100 at most. The body arrives in 200 pieces of 512
  // bytes, so an event per piece would exceed this.
  EXPECT_LE(p.size(), 101u);
  EXPECT_TRUE(logs.contains("download complete: "));
}

TEST_F(PackageDownloadTest, ResumesAPartialFileOfTheSameUrl) {
  const std::string body = content_of(100 * 1024);
  serve([&](const std::string& request) {
    const std::size_t from = range_start(request).value_or(0);
    // A first piece well under 1 % of the file, then the rest.
    const std::string rest = body.substr(from);
    return RawReply{{head_of(206, rest.size()), rest.substr(0, 100), rest.substr(100)}, std::chrono::milliseconds(50),
                    true};
  });
  // There are 40 KiB of the 100 KiB on disk and the URL matches. No validators are recorded, so
  // the matching URL alone is enough to resume.
  write_file(partial, body.substr(0, 40 * 1024));
  write_file(url_file, url());

  // With the band 0–100 the reported percent equals the percent of the file.
  auto done = download(0, 100);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(header_value(server->requests().at(0), "Range"), "bytes=40960-");
  EXPECT_EQ(read_file(destination), body);
  // The kept bytes count in the digest as well as the new ones.
  EXPECT_EQ(*done, testing_support::sha256_hex(body));
  // The first new piece brings the file to 40960 + 100 = 41060 of 102400 bytes, which is 40 %.
  // Progress counted from the new bytes alone would begin at 0.
  EXPECT_EQ(percents().front(), 40);
}

TEST_F(PackageDownloadTest, APartialFileOfAnotherUrlIsDiscarded) {
  const std::string body = content_of(4096);
  serve([&](const std::string&) { return in_pieces(head_of(200, body.size()), body); });
  // Kept bytes are unusable both when another URL is recorded and when none is, since their origin
  // cannot be shown in either case.
  for (const std::optional<std::string>& owner : {std::optional<std::string>("http://127.0.0.1:1/old.zip"),
                                                 std::optional<std::string>()}) {
    SCOPED_TRACE(owner.value_or("(no URL file)"));
    write_file(partial, "bytes of another build");
    fs::remove(url_file);
    if (owner) write_file(url_file, *owner);
    ASSERT_TRUE(download());
    // One server answers both rounds, so the latest request is the one to look at.
    EXPECT_EQ(header_value(server->requests().back(), "Range"), "");
    EXPECT_EQ(read_file(destination), body);
    EXPECT_TRUE(logs.contains("断点归属 URL 已变，弃断点全量重下: "));
  }
}

TEST_F(PackageDownloadTest, TheRecordBesideThePartialFileNamesTheVersionOfItsBytes) {
  const std::string body = content_of(8192);
  std::atomic<int> attempt{0};
  serve([&](const std::string& request) {
    // The server now has version "v2"; a range holds only for it.
    const bool same = header_value(request, "If-Range") == "\"v2\"";
    // A range asked for with the validator of another version is ignored and the whole file is
    // sent with 200, as If-Range demands. Appending v2 bytes to v1 bytes would give a file that is
    // neither.
    const std::size_t from = same ? range_start(request).value_or(0) : 0;
    const std::string head = from ? head_of(206, body.size() - from, "ETag: \"v2\"\r\n")
                                  : head_of(200, body.size(), "ETag: \"v2\"\r\n");
    // The first answer is cut after 1000 bytes.
    if (attempt++ == 0) return RawReply{{head, body.substr(from, 1000)}, {}, true};
    return RawReply{{head, body.substr(from)}, {}, true};
  });
  write_file(partial, "bytes of version one");
  write_file(url_file, url());
  // The quotes are part of the tag and have to come back unchanged in If-Range.
  write_file(root / "llama_cpp.llama.zip.part.validators", "etag \"v1\"\n");

  auto done = download();
  ASSERT_TRUE(done) << done.error().text;
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The staged text of version one is 20 bytes long, so the first request asks for byte 20
  // onwards.
  EXPECT_EQ(header_value(requests[0], "Range"), "bytes=20-");
  EXPECT_EQ(header_value(requests[0], "If-Range"), "\"v1\"");
  // The cut left 1000 bytes of v2, and the record beside them said so.
  EXPECT_EQ(header_value(requests[1], "Range"), "bytes=1000-");
  EXPECT_EQ(header_value(requests[1], "If-Range"), "\"v2\"");
  EXPECT_EQ(read_file(destination), body);
  // Neither the discarded bytes of version one nor the cut attempt's twice.
  EXPECT_EQ(*done, testing_support::sha256_hex(body));
  EXPECT_FALSE(fs::exists(root / "llama_cpp.llama.zip.part.validators"));
}

TEST_F(PackageDownloadTest, A416WhileResumingStartsOverFromByteZero) {
  const std::string body = content_of(4096);
  serve([&](const std::string& request) {
    // Any request with a range is refused, so the download can succeed only if the retry drops it.
    if (range_start(request)) return LoopbackServer::reply(416, "");
    return in_pieces(head_of(200, body.size()), body);
  });
  write_file(partial, content_of(9000));  // longer than the file now is
  write_file(url_file, url());

  ASSERT_TRUE(download());
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(header_value(server->requests()[1], "Range"), "");
  EXPECT_EQ(read_file(destination), body);
  // The refused range counts as the first of the five attempts, and the 9000 bytes are those that
  // were kept before it.
  EXPECT_TRUE(logs.contains("下载中断（第 1/5 次，已下载 9000 字节）: 416 断点越界，弃断点重下"));
}

TEST_F(PackageDownloadTest, AServerIgnoringTheRangeGetsAFreshFile) {
  const std::string body = content_of(4096);
  serve([&](const std::string&) { return in_pieces(head_of(200, body.size()), body); });
  // Ten bytes, hence "bytes=10-" below. The answer is a 200 with the whole file, so both the
  // partial file and the running digest have to start again; appending would give 4106 bytes.
  write_file(partial, "stale head");
  write_file(url_file, url());
  auto done = download();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(header_value(server->requests().at(0), "Range"), "bytes=10-");
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(*done, testing_support::sha256_hex(body));
}

TEST_F(PackageDownloadTest, AClientOrServerErrorStatusIsNotRetried) {
  serve([&](const std::string&) { return LoopbackServer::reply(404, "gone"); });
  auto done = download();
  ASSERT_FALSE(done);
  // An answer with an error status is final, unlike a connection cut midway, which is tried again.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_NE(done.error().text.find("404 Not Found"), std::string::npos) << done.error().text;
  EXPECT_NE(done.error().text.find("/pkg/llama.zip"), std::string::npos) << done.error().text;
}

TEST_F(PackageDownloadTest, ACutInEveryAttemptGivesFiveAttemptsThatResume) {
  const std::string body = content_of(64 * 1024);
  // Atomic because the handler need not run on the thread of the test.
  std::atomic<int> attempt{0};
  serve([&](const std::string& request) {
    const std::size_t from = range_start(request).value_or(0);
    ++attempt;
    // Announces the rest, sends 1 KiB of it and hangs up.
    const std::string head = from ? head_of(206, body.size() - from) : head_of(200, body.size());
    return RawReply{{head, body.substr(from, 1024)}, {}, true};
  });
  const auto started = std::chrono::steady_clock::now();
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().text.empty());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Each attempt keeps its 1024 bytes, so the requests start at 0, 1024, 2048, 3072 and 4096.
    // The first carries no range and is left out here.
    EXPECT_EQ(range_start(requests[i]), 1024 * i);
  }
  for (int i = 1; i <= 5; ++i) {
    // The logged size is what was on disk when the attempt began: 0 for the first, 4096 for the
    // fifth.
    EXPECT_TRUE(logs.contains("下载中断（第 " + std::to_string(i) + "/5 次，已下载 " + std::to_string(1024 * (i - 1)) + " 字节）"));
  }
  // Waits of 2, 4, 8 and 16 s, scaled down.
  EXPECT_GE(std::chrono::steady_clock::now() - started, core::scaled(std::chrono::milliseconds(30000)));
  // After the last failure the partial file and its URL stay behind, so a later call can go on
  // from byte 5120.
  EXPECT_EQ(fs::file_size(partial), 5u * 1024);
  EXPECT_EQ(read_file(url_file), url());
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(PackageDownloadTest, ProgressFollowsTheBand) {
  const std::string body = content_of(10000);
  // Half of the file in the band 44–88 is 44 + 44 / 2 = 66. A band without width has no progress
  // to show, and without a content length there is no total to take a percent of; both download
  // normally but send no events.
  const struct {
    const char* what;
    int low, high;
    bool length;
    std::optional<int> contains;  // none: no events at all
  } cases[] = {
      {"second of two files, half-way", 44, 88, true, 66},
      {"empty band", 0, 0, true, std::nullopt},
      {"no content length", 0, 88, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new app and recorder for each case keep the events apart; the paths still come from the
    // fixture.
    TestApp fresh;
    fs::create_directories(root);
    testing_support::EventRecorder seen;
    seen.attach(fresh.app());
    // Exactly half, a pause, then the rest: the half-way point is always seen.
    serve([&](const std::string&) {
      const std::string head = head_of(200, c.length ? std::optional<std::size_t>(body.size()) : std::nullopt);
      return RawReply{{head, body.substr(0, 5000), body.substr(5000)}, std::chrono::milliseconds(100), true};
    });
    auto done = *fresh.run(boxed(
        download::download_package_file(fresh.app(), EngineKind::llama, url(), destination, root, c.low, c.high)));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(destination), body);
    std::vector<int> got;
    for (const auto& p : seen.payloads("download-progress")) got.push_back(p["percent"].get<int>());
    if (c.contains) {
      EXPECT_NE(std::find(got.begin(), got.end(), *c.contains), got.end());
      EXPECT_GE(got.front(), c.low);
      // The last event lands exactly on the upper end of the band, which lets the next file's band
      // begin there without a jump.
      EXPECT_EQ(got.back(), c.high);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(DownloadUrl, OnlyHttpsOutsideLoopback) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cdn.example.com/pkg/llama.zip", true},
      {"HTTPS://cdn.example.com/a.zip", true},
      {"http://127.0.0.1:8080/pkg/a.zip", true},
      {"http://127.1.2.3/a.zip", true},
      {"http://localhost:9/a.zip", true},
      {"http://[::1]:9/a.zip", true},
      {"http://cdn.example.com/a.zip", false},
      {"http://127.0.0.1.example.com/a.zip", false},
      {"http://127.0.0.1@example.com/a.zip", false},
      {"http://example.com#@127.0.0.1/a.zip", false},
      {"ftp://127.0.0.1/a.zip", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(download::is_allowed_download_url(c.url), c.allowed);
  }
}

TEST(DownloadUrl, AnInsecureUrlIsRefusedBeforeAnyFileIsTouched) {
  TestApp t;
  // Not created here, as the fixture would do, so that its absence at the end shows the refusal
  // came before any folder was made.
  const fs::path root = t.home() / "bin";
  auto done = *t.run(boxed(download::download_package_file(t.app(), EngineKind::sd_cpp, "http://example.com/sd.zip",
                                                           root / "scratch" / "sd.zip", root, 0, 88)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "引擎包下载地址不安全：仅接受 https 地址");
  EXPECT_FALSE(fs::exists(root));
}

TEST(PackageSha256, ComparesADigestWithTheAnnouncedOne) {
  const std::string digest = testing_support::sha256_hex("package bytes");
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Capitals and surrounding blanks in the announced digest do not matter. Two empty strings are
  // equal but must still fail, because no digest on either side proves nothing about the bytes.
  const struct {
    const char* what;
    std::string actual, expected;
    bool matches;
  } cases[] = {
      {"same", digest, digest, true},
      {"announced in capitals, with blanks", digest, " " + upper + "\n", true},
      {"other bytes", testing_support::sha256_hex("other"), digest, false},
      {"nothing announced", digest, "", false},
      {"no digest taken", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = download::check_package_digest(c.actual, c.expected, "pkg.zip");
    EXPECT_EQ(static_cast<bool>(checked), c.matches);
    if (!checked) { EXPECT_EQ(checked.error().text, "引擎包校验失败：pkg.zip 的 sha256 与平台公布的不一致"); }
  }
}

TEST(PackageSha256, ComparesWithTheAnnouncedDigest) {
  testing_support::TempDir dir;
  // This variant reads the file and takes the digest itself; the name given last serves the error
  // message.
  write_file(dir / "pkg.zip", "package bytes");
  const std::string digest = testing_support::sha256_hex("package bytes");
  EXPECT_TRUE(download::check_package_sha256(dir / "pkg.zip", digest, "pkg.zip"));
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(download::check_package_sha256(dir / "pkg.zip", upper, "pkg.zip"));
  auto wrong = download::check_package_sha256(dir / "pkg.zip", testing_support::sha256_hex("other"), "pkg.zip");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "引擎包校验失败：pkg.zip 的 sha256 与平台公布的不一致");
  // An empty digest is a mismatch here as well, so a package whose policy announces none can be
  // installed only if this check is left out for it.
  EXPECT_FALSE(download::check_package_sha256(dir / "pkg.zip", "", "pkg.zip"));
}

}  // namespace
