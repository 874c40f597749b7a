#pragma once

// One running client per user and set of data folders. The first start holds
// a lock file and listens on a Unix socket (mode 0700, peers of another uid
// refused); a second start hands its command line over and exits.
//
// Wire format on the socket: the second start sends one JSON object
// {"argv": [strings, program path first], "cwd": string} and closes its
// sending side; the running instance answers "ok\n". A start that also
// sends "askPage": true gets "ok\npage URL\n" instead, URL being the running
// page's address (with its launch token: only this user gets that far). An
// instance that does not know the key answers "ok\n" all the same.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"
#include "shell/repeated_line.h"

namespace shell {

struct InstanceAddress {
  std::filesystem::path lock_file;
  std::filesystem::path socket;
};

// In $XDG_RUNTIME_DIR when that is a folder of ours, else in a 0700 folder of
// ours under `shared_tmp` named by uid; the names there carry a hash of
// `data_folder`. When that folder is someone else's or open to others
// (another user may make it first), in the 0700 folder "run" of
// `data_folder` instead, which no one else can own.
core::Result<InstanceAddress> instance_address(const std::filesystem::path& data_folder,
                                               const std::filesystem::path& shared_tmp = "/tmp");

struct SecondStart {
  std::vector<std::string> argv;
  std::string cwd;
  bool asks_page = false;  // wants the running page's address back
};

// What the running instance answered a second start.
struct HandedOver {
  std::optional<std::string> page_url;  // only when asked, and when it has a page
};

class SingleInstance {
 public:
  using OnSecondStart = std::function<void(SecondStart)>;

  // Takes the lock and listens. A null pointer means another instance holds
  // the lock. Connections wait in the backlog until serve().
  static core::Result<std::unique_ptr<SingleInstance>> claim(const InstanceAddress& address);

  // Answers second starts on a thread of its own, which runs the callback;
  // `page_url` is what a start that asks for the page gets.
  void serve(OnSecondStart on_second_start, std::string page_url = {});

  // Stops serving, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(InstanceAddress address, platform::UniqueFd lock, platform::UniqueFd listener,
                 platform::UniqueFd stop);
  void serve_loop();
  void answer(platform::UniqueFd connection);

  InstanceAddress address_;
  RepeatedLine refusals_;  // serving thread only
  platform::UniqueFd lock_;
  platform::UniqueFd listener_;
  platform::UniqueFd stop_;  // eventfd that ends the serving thread
  OnSecondStart on_second_start_;
  std::string page_url_;
  std::thread thread_;
};

// Sends the command line to the running instance and waits for its receipt.
// Retries the connection while the running one is still starting.
core::Result<HandedOver> hand_over(const InstanceAddress& address, const SecondStart& start,
                                   std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace shell
