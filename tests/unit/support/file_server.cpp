/*
 * Serves in-memory files over HTTP so that downloads can be tested with resumes and scripted
 * faults. LoopbackServer passes each raw request to answer, which parses it, finds the file,
 * applies a status fault, works out the range and then builds the head and the body pieces. files_
 * is guarded by mutex_; the request log stays raw in the server and is parsed again when asked
 * for.
 */
#include "support/file_server.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

namespace testing_support {

namespace {

FileServer::Seen parse_request(const std::string& raw) {
  FileServer::Seen seen;
  std::istringstream in(raw);
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> seen.method >> seen.path;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The blank line ends the headers, so a body is not read as more of them.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Lower-cased so that lookups such as "if-range" match however the client spells the name; a
    // repeated header keeps its last value.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    seen.headers[name] = value;
  }
  return seen;
}

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " X\r\n"; }

}  // namespace

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps by definition, so the same size and seed repeat the same bytes. The
  // output starts at bit 16 because the low bits of such a generator have short cycles.
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

FileServer::FileServer() : server_([this](const std::string& raw) { return answer(raw); }) {}

void FileServer::put(const std::string& name, File file) {
  std::lock_guard lock{mutex_};
  files_[name] = std::move(file);
}

// Hands out a reference that bypasses mutex_, which is why changes must not overlap a request.
FileServer::Faults& FileServer::faults() { return faults_; }

std::vector<FileServer::Seen> FileServer::requests() const {
  std::vector<Seen> out;
  for (const auto& raw : server_.requests()) out.push_back(parse_request(raw));
  return out;
}

std::vector<FileServer::Seen> FileServer::gets() const {
  std::vector<Seen> out;
  for (auto& r : requests()) {
    if (r.method == "GET") out.push_back(std::move(r));
  }
  return out;
}

RawReply FileServer::answer(const std::string& raw) {
  const Seen req = parse_request(raw);
  std::lock_guard lock{mutex_};
  const std::string prefix = "/files/";
  auto it = req.path.rfind(prefix, 0) == 0 ? files_.find(req.path.substr(prefix.size())) : files_.end();
  if (it == files_.end()) return LoopbackServer::reply(404, "no such file");
  const File& file = it->second;
  const bool get = req.method == "GET";

  if (get && faults_.get_status && (faults_.status_for.empty() || faults_.status_for == it->first)) {
    // The exchange clears the fault as it is used, so a retry gets the real file.
    const int status = *std::exchange(faults_.get_status, std::nullopt);
    return LoopbackServer::reply(status, "scripted");
  }

  std::size_t start = 0;
  int status = 200;
  std::string extra;
  auto range = req.headers.find("range");
  if (range != req.headers.end() && !faults_.ignore_range && range->second.rfind("bytes=", 0) == 0) {
    auto if_range = req.headers.find("if-range");
    // Without If-Range the range applies; with it, a validator that no longer matches leads to a
    // full 200 reply.
    const bool holds = if_range == req.headers.end() || if_range->second == file.etag ||
                       if_range->second == file.last_modified;
    if (holds) {
      start = std::stoull(range->second.substr(6));
      if (start >= file.content.size()) {
        return RawReply{{status_line(416) + "Content-Range: bytes */" + std::to_string(file.content.size()) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
                        {},
                        true};
      }
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(file.content.size() - 1) + "/" +
              std::to_string(file.content.size()) + "\r\n";
    }
  }
  const std::string body = file.content.substr(start);
  std::string head = status_line(status) + extra;
  const std::string etag = !get && faults_.head_etag ? *faults_.head_etag : file.etag;
  head += "ETag: " + etag + "\r\nLast-Modified: " + file.last_modified + "\r\nAccept-Ranges: bytes\r\n";
  // Counted from the uncut body, so a cut below leaves the client short of the promised length.
  if (!faults_.no_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!get) return RawReply{{head}, {}, true};

  std::string sent = body;
  if (faults_.cut_after) sent = body.substr(0, std::min(body.size(), *std::exchange(faults_.cut_after, std::nullopt)));
  // The head goes out with the first piece, so the pauses fall between body pieces.
  RawReply reply{{head}, faults_.piece_pause, true};
  // A piece_size of 4 splits 10 bytes into 4, 4 and 2; zero sends them together.
  const std::size_t step = faults_.piece_size ? faults_.piece_size : std::max<std::size_t>(sent.size(), 1);
  for (std::size_t at = 0; at < sent.size(); at += step) {
    if (at == 0) reply.pieces[0] += sent.substr(0, step);
    else reply.pieces.push_back(sent.substr(at, step));
  }
  return reply;
}

}  // namespace testing_support
