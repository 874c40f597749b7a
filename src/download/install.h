#pragma once

// Installing an engine runtime from the platform's package policy, with
// progress events and a self test of the installed program.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "core/runtime.h"
#include "download/packages.h"
#include "engine/kind.h"

namespace state { class App; }

namespace download {

namespace texts {
inline constexpr std::string_view empty_policy = "包策略为空，请检查后端 engine_package 配置";
inline constexpr std::string_view install_self_test_failed = "引擎安装自检失败";
}  // namespace texts

// Runs the program with "--version" inside the engine job and waits for it to
// exit with 0, at most `limit`; a program still running then is killed. The
// texts name llama-server whatever the kind.
core::Task<core::Result<void>> self_test_llama_server(state::App& app, std::filesystem::path exe,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Downloads one package file into the scratch folder and checks it against
// the announced sha256, if any; a file that does not match is deleted.
core::Task<core::Result<std::filesystem::path>> fetch_package_file(state::App& app, engine::EngineKind kind,
                                                                   EnginePackageFile file,
                                                                   std::filesystem::path scratch,
                                                                   std::filesystem::path root, int band_low,
                                                                   int band_high);

// Unpacks one downloaded package file into the scratch folder and deletes
// it. Llama files land flat in the staged llama folder there, a name of an
// earlier file winning. Blocking.
core::Result<void> unpack_into_stage(engine::EngineKind kind, const std::filesystem::path& archive,
                                     const std::string& file_name, const std::filesystem::path& scratch);

// Builds the new kind folder from what is unpacked in the scratch folder,
// runs its program's self test there and only then swaps it in for the old
// folder; until that point the old engine is untouched. A failed self test
// is logged as "{self_test_failed}: {cause}" and answered with
// self_test_failed; the kind's record is dropped only when no old folder
// stays. With keep_others, every file of the old folder that the package
// does not bring is carried into the new one before the test, so the swap
// loses none of them. Answers the program's path in the kind folder.
core::Task<core::Result<std::filesystem::path>> swap_in_tested(state::App& app, engine::EngineKind kind,
                                                               std::filesystem::path scratch,
                                                               std::filesystem::path kind_dir, std::string exe_name,
                                                               std::string_view self_test_failed,
                                                               bool keep_others = false);

// At start, before anything runs from the engine root: every kind folder
// that an install or upgrade cut short between its two renames left aside
// in the kind's scratch folder is put back (restore_cut_swap). Blocking.
void restore_cut_engine_swaps(state::App& app);

// The download_engine command: installs the kind's current package under the
// kind's lock and answers the installed program's full path; refused while a
// model of the kind is loaded. A llama folder keeps its other files. Progress and
// failures go out as "download-progress"; the scratch folder is removed
// whatever the outcome.
core::Task<core::Result<std::string>> download_engine(state::App& app, std::string engine_type);

}  // namespace download
