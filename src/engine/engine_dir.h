#pragma once

// The engine root, its kind folders and scratch folders, and the lock of each
// engine kind.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/async_shared_mutex.h"
#include "core/result.h"
#include "engine/kind.h"
#include "platform/unique_fd.h"

namespace state { class App; }

namespace engine {

struct EngineInstance;

struct EngineRoot {
  std::filesystem::path dir;
  bool user_chosen = false;  // engineDir was set by the user
};

// engineDir when set (exactly as stored), else the local data folder's "bin".
// Reads engineDir under the configuration lock. Never fails.
EngineRoot engine_root_dir(state::App& app);

// The text of the default root: the local data folder joined with "bin".
std::string default_engine_root_text(const state::App& app);

// root / kind folder / the kind's program. Only joins paths.
std::filesystem::path engine_binary_path(EngineKind kind, const std::filesystem::path& root);

// Refuses to run the kind's program when someone besides this user and root
// could have put code there: the program (and its script), its folder and
// every folder up to the engine root, the root included, must be owned by
// this user or root and writable by no one else (group write only through
// the owner's own group, as ssh allows it). Paths that do not exist pass:
// the start reports missing files in its own words. The folders above the
// root are held to check_engine_root's rule.
core::Result<void> check_engine_folder(const std::filesystem::path& root, EngineKind kind);

// The folders above an engine root (resolved through its links) and the root
// itself when it exists: each owned by this user or root, and writable by
// no one else, but for a sticky folder (such as /tmp) whose next folder is
// this user's or root's or not made yet: whoever can write a folder can swap
// what it holds. The texts are check_engine_folder's.
core::Result<void> check_engine_root(const std::filesystem::path& root);

// The program's resolved path for its start, once a walk of it one folder
// at a time on open folders, never through a link, has held each folder to
// check_engine_root's rule and the program to check_engine_folder's. Nobody
// else can then change what that path names: started by it, the program is
// the file that was checked, also when a folder's name was swapped before.
// A path of a script stays one its interpreter and the script itself can
// read and find their folder by.
core::Result<std::filesystem::path> check_program_path(const std::filesystem::path& program);

// The scratch folder of an install or upgrade: root / "_extract_tmp_{type}".
std::filesystem::path extract_tmp_dir(const std::filesystem::path& root, EngineKind kind);

// The lock of the kind: install, upgrade and removal hold it alone (lock())
// for their whole run, a load shares it (lock_shared()) until its engine is
// started, so loads of different models run side by side. Waiting on it
// suspends the task, never a thread.
core::AsyncSharedMutex& engine_kind_lock(state::App& app, EngineKind kind);

// Liveness of a one-shot instance: its kind row's own check when it has one
// (crispasr, sd_cpp), else its model files in the models folder and its
// program under the engine root exist.
bool one_shot_artifacts_ready(state::App& app, const EngineInstance& instance);

}  // namespace engine
