/*
 * Hands out named spdlog loggers that share one distributing sink, so a sink added or removed
 * later also affects loggers that already exist. The hub keeps that sink, the current file sink
 * and the level for new loggers. Its mutex covers logger creation, file replacement and level
 * changes.
 */
#include "core/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

namespace core {

namespace {

struct LogHub {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> file;  // the application log, at most one
  spdlog::level::level_enum level = spdlog::level::info;
};

// The logging facility is process-wide by nature: every module writes into the
// same sinks.
LogHub& hub() {
  static LogHub h;
  return h;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& h = hub();
  std::lock_guard lock{h.mutex};
  std::string name{target};
  // Lookup and registration stay under one lock because register_logger throws when the name is
  // already taken.
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, h.sink);
  made->set_level(h.level);
  made->flush_on(spdlog::level::info);
  spdlog::register_logger(made);
  return made;
}

bool open_file_log(const std::filesystem::path& dir, const std::string& file_name, std::size_t max_bytes,
                   std::size_t max_files, std::string* error) {
  try {
    // Each file the sink opens, the rotations' included, is the owner's alone.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
    // Built before the old sink is touched: if opening throws, the earlier file log stays in use.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / file_name).string(), max_bytes,
                                                                        max_files, false, handlers);
    file->set_pattern("[%Y-%m-%d][%H:%M:%S.%e][%n][%l] %v");
    auto& h = hub();
    std::lock_guard lock{h.mutex};
    if (h.file) h.sink->remove_sink(h.file);
    h.file = file;
    h.sink->add_sink(file);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) { hub().sink->add_sink(std::move(sink)); }

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { hub().sink->remove_sink(sink); }

void set_log_level(spdlog::level::level_enum level) {
  auto& h = hub();
  std::lock_guard lock{h.mutex};
  // Kept for loggers made later, while apply_all reaches the existing ones. Holding the lock
  // across both stops a logger from being created in between with the old level.
  h.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace core
