/*
 * Runs a real bridge on a loopback port and talks to it over a raw socket, to check that a command
 * gets its answer in two hard cases: while the bridge is being stopped, and when the answer is too
 * big to send. The page object completes the upgrade and the exchange of proofs in its
 * constructor; after that a test sends invoke frames and reads until the answer arrives. On the
 * other side the bridge passes each command to the handler given to start, together with a
 * function that takes the answer.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/bridge_proof.h"

namespace {

using namespace std::chrono_literals;

// A page's side of the bridge, written by hand: the upgrade, the proofs,
// masked text frames out, the server's unmasked frames in.
class RawPage {
 public:
  // Goes through the whole handshake, each step needing the one before. Failure is only noted in
  // the flags, so a test has to check upgraded() before it sends anything.
  RawPage(std::uint16_t port, const std::string& token) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Without a limit, a bridge that never replies would hang the test; with it, recv fails after
    // 5 seconds and reading stops.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The same text, port included, goes into the Host header, the origin and both proofs, so the
    // two sides must agree on it exactly.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string nonce(64, '7');
    send_all("GET /bridge HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Protocol: velmorastic-bridge, nonce." + nonce + "\r\n\r\n");
    // The body is empty because fill does the work: it appends to pending_ until the blank line
    // that ends the headers is there.
    while (pending_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const auto end = pending_.find("\r\n\r\n");
    upgraded_ = end != std::string::npos && pending_.rfind("HTTP/1.1 101", 0) == 0;
    // Only the headers are removed. The first frame may have arrived in the same read, and its
    // bytes must stay for next_text.
    if (end != std::string::npos) pending_.erase(0, end + 4);
    if (upgraded_) welcomed_ = prove(token, host, nonce);
  }
  ~RawPage() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  bool upgraded() const { return connected_ && upgraded_ && welcomed_; }

  // Writes one final text frame. Up to 125 bytes the length fits into the second byte beside the
  // mask bit; above that, 126 announces two length bytes, high byte first, so 300 is sent as 0x01
  // 0x2c. The text must not exceed 65535 bytes.
  void send_text(const std::string& text) {
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    // WebSocket requires frames from the client to be masked. The four bytes go ahead of the
    // payload, so a fixed mask works as well as a random one.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    send_all(frame);
  }

  // The next text frame; nothing once the connection ends or stays silent.
  std::optional<std::string> next_text() {
    // Frames other than text and close, such as a ping, are taken off the buffer and skipped, so
    // the caller sees only text.
    for (;;) {
      if (!have(2)) return std::nullopt;
      const auto opcode = static_cast<unsigned char>(pending_[0]) & 0x0f;
      std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f;
      std::size_t head = 2;
      // The value 126 means that the real length is in the next two bytes, and the payload then
      // starts at byte 4 instead of 2.
      if (length == 126) {
        if (!have(4)) return std::nullopt;
        length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
        head = 4;
      }
      // A read can end in the middle of a frame or bring several, so nothing is removed until this
      // one is complete, and later bytes stay for the next call.
      if (!have(head + length)) return std::nullopt;
      std::string payload = pending_.substr(head, length);
      pending_.erase(0, head + length);
      if (opcode == 0x8) return std::nullopt;
      if (opcode == 0x1) return payload;
    }
  }

 private:
  // The server proves itself first: its challenge carries its nonce and its proof. Only if that
  // proof is right does the page send its own, so an unknown server learns nothing made from the
  // token. The bridge confirms with a welcome frame.
  bool prove(const std::string& token, const std::string& host, const std::string& nonce) {
    auto challenge = next_text();
    if (!challenge) return false;
    auto frame = nlohmann::json::parse(*challenge);
    const std::string server_nonce = frame.value("nonce", "");
    if (frame.value("proof", "") != shell::bridge_proof(shell::ProofRole::server, token, host, nonce, server_nonce)) {
      return false;
    }
    send_text(nlohmann::json{{"type", "proof"},
                             {"proof", shell::bridge_proof(shell::ProofRole::page, token, host, nonce, server_nonce)}}
                  .dump());
    auto welcome = next_text();
    return welcome && nlohmann::json::parse(*welcome).value("type", "") == "welcome";
  }

  // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
  // into an error instead of a signal that would end the test program. The error is not reported
  // here; it shows later as a missing reply.
  void send_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  bool fill() {
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero means that the other side closed, a negative value an error or the time limit; callers
    // treat both as the end.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  bool have(std::size_t bytes) {
    while (pending_.size() < bytes) {
      if (!fill()) return false;
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool upgraded_ = false;
  bool welcomed_ = false;
  std::string pending_;
};

// A command that ends the client (a restart) stops the bridge on another
// thread before its answer is given; the page still gets that answer.
TEST(BridgeStop, AnAnswerGivenWhileTheBridgeStopsStillReachesThePage) {
  const std::string token(64, 'a');
  // Port 0 lets the system pick a free port, which the page then asks the bridge for.
  auto listening = shell::Bridge::listen(0, token);
  ASSERT_TRUE(listening) << listening.error().text;
  std::unique_ptr<shell::Bridge> bridge = std::move(*listening);
  // Declared outside the handler, so that the test can join it after the handler has returned.
  std::thread stopper;
  bridge->start([&](std::string_view name, const nlohmann::json&, shell::AnswerFn answer) {
    if (name != "app_relaunch") return false;
    stopper = std::thread([&bridge] { bridge->stop(); });
    std::this_thread::sleep_for(100ms);  // the stop has begun by now
    answer(true, nullptr);
    return true;
  });

  RawPage page{bridge->port(), token};
  ASSERT_TRUE(page.upgraded());
  page.send_text(R"({"type":"invoke","id":7,"name":"app_relaunch","args":{}})");
  std::optional<nlohmann::json> answer;
  // Skips frames that are not answers. The loop also ends when the connection does, leaving answer
  // empty for the check below.
  while (auto text = page.next_text()) {
    auto frame = nlohmann::json::parse(*text);
    if (frame.value("type", "") == "answer") {
      answer = std::move(frame);
      break;
    }
  }
  // Joined before the bridge is destroyed, since that thread is still using it. If the command
  // never reached the handler there is no thread, and join would throw.
  if (stopper.joinable()) stopper.join();
  bridge.reset();
  ASSERT_TRUE(answer.has_value()) << "the connection ended without the answer";
  EXPECT_EQ(*answer, (nlohmann::json{{"type", "answer"}, {"id", 7}, {"ok", true}, {"value", nullptr}}));
}

// An answer too big for the bridge's outbox is one failed command, not a
// lost page: the page gets an error answer and its next command works.
TEST(BridgeAnswers, AnAnswerOverTheLimitBecomesAnErrorAndThePageStays) {
  const std::string token(64, 'a');
  auto listening = shell::Bridge::listen(0, token);
  ASSERT_TRUE(listening) << listening.error().text;
  std::unique_ptr<shell::Bridge> bridge = std::move(*listening);
  bridge->start([](std::string_view name, const nlohmann::json&, shell::AnswerFn answer) {
    // 17 MiB of text is 17825792 bytes, above the 16 MiB limit of 16777216. The JSON around it
    // adds 45 bytes, which gives the 17825837 in the message expected below.
    if (name == "huge") answer(true, std::string(17 * 1024 * 1024, 'x'));
    else if (name == "ping") answer(true, "pong");
    else return false;
    return true;
  });

  RawPage page{bridge->port(), token};
  ASSERT_TRUE(page.upgraded());
  const auto answer_to = [&page](int id, const std::string& name) -> std::optional<nlohmann::json> {
    page.send_text(R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","args":{}})");
    while (auto text = page.next_text()) {
      auto frame = nlohmann::json::parse(*text);
      // The default of -1 matches neither id used here, so an answer without an id is passed over.
      if (frame.value("type", "") == "answer" && frame.value("id", -1) == id) return frame;
    }
    return std::nullopt;
  };

  const auto huge = answer_to(1, "huge");
  ASSERT_TRUE(huge.has_value()) << "the connection ended without an answer";
  EXPECT_EQ(huge->at("ok"), false);
  EXPECT_EQ(huge->at("value"), "应答过大（17825837 字节，上限 16777216 字节），未送达页面");
  // Sent on the same connection, so a reply shows that the failed answer did not close it.
  const auto ping = answer_to(2, "ping");
  ASSERT_TRUE(ping.has_value()) << "the page was cut off";
  EXPECT_EQ(*ping, (nlohmann::json{{"type", "answer"}, {"id", 2}, {"ok", true}, {"value", "pong"}}));
}

}  // namespace
