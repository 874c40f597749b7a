/*
 * Keeps one process per data folder and passes the command lines of later starts to it.
 * instance_address() settles the lock and socket paths; claim() takes the lock, and null from it
 * means another process holds it, which hand_over() can reach. The holder listens from claim() on,
 * but answers once serve() has started the thread that runs serve_loop() and answer(). A message
 * ends where its sender stops writing: JSON one way, "ok" and perhaps a page line back. The lock
 * decides who is first; the socket is just the way to reach the holder.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "shell/log.h"

namespace shell {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

auto single_instance_logger() { return core::logger("app_lib::single_instance"); }

// Tested after each append in read_all(), so 65536 bytes pass and one more refuses the message.
constexpr std::size_t max_message_bytes = 64 * 1024;
// One allowance for reading a message and sending its receipt. Connections are answered one after
// another, so it also bounds how long a silent peer keeps the next one waiting for its message.
constexpr int io_timeout_ms = 2000;

std::string errno_text(const char* step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// FNV-1a: stable across builds, unlike std::hash.
std::string folder_hash(const fs::path& folder) {
  // Spellings of one folder must give one name, or two starts would take different locks:
  // "/data/app/" and "/data/./app" both become "/data/app". This works on the text alone, so a
  // symbolic link counts as another folder. A lone "/" is kept.
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

// lstat() does not follow links, so a link to a folder fails the S_ISDIR test. With private_only,
// group and others may have no rights: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and does not.
bool is_own_folder(const fs::path& dir, bool private_only) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return !private_only || (st.st_mode & 077) == 0;
}

// A private folder of ours at `dir`, made when missing; false when it is
// someone else's, open to others or not a folder.
bool private_folder(const fs::path& dir) {
  // A folder that exists already is no failure here; the check after it judges old and new ones
  // alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_own_folder(dir, true);
}

struct RuntimeFolder {
  fs::path dir;
  bool shared = true;  // shared by the data folders of this user: names carry their hash
};

// Tries the session's runtime folder, then a per-user folder in the shared one, then the data
// folder. Starts for the same data folder must end up with the same choice, since locks in
// different folders do not exclude each other.
core::Result<RuntimeFolder> runtime_folder(const fs::path& data_folder, const fs::path& shared_tmp) {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v && fs::path(v).is_absolute()) {
    if (is_own_folder(v, false)) return RuntimeFolder{fs::path(v)};
  }
  const fs::path in_tmp = shared_tmp / fmt::format("velmorastic-{}", ::getuid());
  if (private_folder(in_tmp)) return RuntimeFolder{in_tmp};
  // Someone else made it first: a lock there would not hold.
  std::error_code ec;
  // The error code is not read: if the data folder cannot be made, making "run" inside it fails
  // and is reported.
  fs::create_directories(data_folder, ec);
  const fs::path own = data_folder / "run";
  if (!private_folder(own)) return core::Error{"unsafe folders " + in_tmp.string() + " and " + own.string()};
  // This folder serves a single data folder, so the names in it need no hash.
  return RuntimeFolder{own, false};
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, a path may
  // have 107.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Asks the kernel who is at the other end, so nothing the peer sends matters. Both sides use it,
// answer() on the second start and hand_over() on the running instance.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Waits until fd is readable/writable or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll() does not lengthen the wait.
    // Less than a millisecond left is cut to 0 and counts as over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or an error also wakes poll(); the send or recv that follows finds out which it
    // was.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has gone into an error return; a SIGPIPE would by default end
    // the process. A send may take part of the data, and the loop goes on with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes; nothing on a timeout or an oversized message.
std::optional<std::string> read_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_message_bytes) return std::nullopt;
  }
}

std::optional<SecondStart> parse_second_start(const std::string& text) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and fails the
  // next test.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto argv = j.find("argv");
  auto cwd = j.find("cwd");
  if (argv == j.end() || !argv->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  SecondStart start;
  for (const auto& a : *argv) {
    // One argument that is not a string refuses the whole message, so no shortened command line
    // gets through.
    if (!a.is_string()) return std::nullopt;
    start.argv.push_back(a.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  auto asks_page = j.find("askPage");
  // Optional: a missing or non-boolean askPage counts as false and does not refuse the start.
  start.asks_page = asks_page != j.end() && asks_page->is_boolean() && asks_page->get<bool>();
  return start;
}

core::Result<HandedOver> read_receipt(const std::optional<std::string>& reply) {
  constexpr std::string_view ok = "ok\n";
  constexpr std::string_view page = "page ";
  if (!reply || !reply->starts_with(ok)) return core::Error{"the running instance did not answer"};
  std::string_view rest = std::string_view(*reply).substr(ok.size());
  HandedOver handed;
  // "ok\npage X\n" gives X, "ok\n" gives no page. A page line that is empty, unfinished or
  // followed by more is passed over, and the hand-over still counts as done.
  if (rest.starts_with(page) && rest.ends_with('\n')) {
    rest.remove_prefix(page.size());
    rest.remove_suffix(1);
    if (!rest.empty() && rest.find('\n') == std::string_view::npos) handed.page_url = std::string(rest);
  }
  return handed;
}

}  // namespace

core::Result<InstanceAddress> instance_address(const fs::path& data_folder, const fs::path& shared_tmp) {
  auto folder = runtime_folder(data_folder, shared_tmp);
  if (!folder) return folder.error();
  const std::string base =
      folder->shared ? std::string(platform::app_identifier) + "-" + folder_hash(data_folder) : "instance";
  InstanceAddress address{folder->dir / (base + ".lock"), folder->dir / (base + ".sock")};
  // Tried out here so that a path too long for a socket shows before any lock is taken.
  sockaddr_un probe{};
  if (!fill_address(address.socket, probe)) return core::Error{"socket path too long"};
  return address;
}

SingleInstance::SingleInstance(InstanceAddress address, UniqueFd lock, UniqueFd listener, UniqueFd stop)
    : address_(std::move(address)), lock_(std::move(lock)), listener_(std::move(listener)), stop_(std::move(stop)) {}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const InstanceAddress& address) {
  // Close-on-exec everywhere: an engine child must never keep the lock.
  UniqueFd lock{::open(address.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!lock.valid()) return core::Error{errno_text("open lock")};
  // The kernel drops this lock when the holder's descriptors close, a crash included, so a lock
  // file left behind blocks nobody. A lock held elsewhere is an expected outcome and is answered
  // with null, not with an error.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>{};
    return core::Error{errno_text("flock")};
  }
  // Holding the lock, any socket file left is stale.
  ::unlink(address.socket.c_str());
  UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!listener.valid()) return core::Error{errno_text("socket")};
  sockaddr_un addr{};
  if (!fill_address(address.socket, addr)) return core::Error{"socket path too long"};
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return core::Error{errno_text("bind")};
  }
  ::chmod(address.socket.c_str(), 0700);
  // From here on connections succeed and queue until serve() accepts them, while the patience of
  // their senders already runs. Between bind() and this call they are refused, which hand_over()
  // retries.
  if (::listen(listener.get(), 16) != 0) return core::Error{errno_text("listen")};
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (!stop.valid()) return core::Error{errno_text("eventfd")};
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(address, std::move(lock), std::move(listener), std::move(stop)));
}

void SingleInstance::serve(OnSecondStart on_second_start, std::string page_url) {
  // A second call changes nothing while the thread exists. The callback and the page address are
  // set before the thread starts, so it can read them without a lock.
  if (thread_.joinable()) return;
  on_second_start_ = std::move(on_second_start);
  page_url_ = std::move(page_url);
  thread_ = std::thread([this] { serve_loop(); });
}

SingleInstance::~SingleInstance() {
  // The eventfd wakes the poll in serve_loop(), and join() waits for an answer in progress, its
  // callback included. The callback must therefore not destroy this object: the thread would be
  // joining itself.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  // The socket file has to go while the lock is held. Once the lock is free, the next claim() may
  // have bound its own socket at this path, and the unlink would remove that one.
  listener_.reset();
  ::unlink(address_.socket.c_str());
  // lock_ closes last, releasing the lock.
}

void SingleInstance::serve_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      single_instance_logger()->warn("single instance poll failed: {}", std::strerror(errno));
      return;
    }
    // Tested before the listener, so a stop request wins over connections still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd connection{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    if (connection.valid()) answer(std::move(connection));
  }
}

void SingleInstance::answer(UniqueFd connection) {
  if (!peer_is_same_user(connection.get())) {
    // Both refusals below share this counter, so a line of one kind also holds back the other.
    if (auto held = refusals_.pass()) {
      single_instance_logger()->warn("second start refused: peer of another user{}", held_back_text(*held));
    }
    return;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(io_timeout_ms);
  auto text = read_all(connection.get(), deadline);
  auto start = text ? parse_second_start(*text) : std::nullopt;
  if (!start) {
    if (auto held = refusals_.pass()) {
      single_instance_logger()->warn("second start ignored: unreadable message{}", held_back_text(*held));
    }
    return;
  }
  std::string receipt = "ok\n";
  // The receipt says the message was taken, not that the callback has run.
  if (start->asks_page && !page_url_.empty()) receipt += "page " + page_url_ + "\n";
  (void)write_all(connection.get(), receipt, deadline);
  // Closing ends the reply, which the other side reads to its end. Done before the callback, it
  // lets the second start finish however long the callback takes.
  connection.reset();
  single_instance_logger()->info("second start handed over: {} argument(s)", start->argv.size());
  // Runs on the serving thread, so the next connection waits until it returns.
  if (on_second_start_) on_second_start_(std::move(*start));
}

core::Result<HandedOver> hand_over(const InstanceAddress& address, const SecondStart& start,
                                   std::chrono::milliseconds patience) {
  // One deadline covers connecting, sending and the reply, so time spent on retries is missing
  // later.
  const auto deadline = Clock::now() + patience;
  sockaddr_un addr{};
  if (!fill_address(address.socket, addr)) return core::Error{"socket path too long"};
  UniqueFd fd;
  for (;;) {
    // A new socket for each try, as the state of one whose connect() failed is unspecified. The
    // deadline is looked at after a failure, so even with no patience one try is made.
    fd = UniqueFd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd.valid()) return core::Error{errno_text("socket")};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // The running instance may hold the lock but not listen yet.
    if ((errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) || Clock::now() >= deadline) {
      return core::Error{errno_text("connect")};
    }
    ::usleep(50 * 1000);
  }
  // Comes before the send, so the command line goes to no other user's process.
  if (!peer_is_same_user(fd.get())) return core::Error{"the running instance belongs to another user"};
  nlohmann::json message = {{"argv", start.argv}, {"cwd", start.cwd}};
  if (start.asks_page) message["askPage"] = true;
  // Arguments and paths on Linux need not be UTF-8, and dump() would throw on such bytes. With
  // `replace` they arrive as U+FFFD, so the receiver may see a changed name.
  if (!write_all(fd.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), deadline)) {
    return core::Error{"sending the command line failed"};
  }
  ::shutdown(fd.get(), SHUT_WR);
  // The shutdown above marks the end of the message, without which answer() would read until its
  // timeout. This direction stays open for the receipt.
  auto reply = read_all(fd.get(), deadline);
  return read_receipt(reply);
}

}  // namespace shell
