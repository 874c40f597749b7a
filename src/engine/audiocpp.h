#pragma once

// The speech-synthesis engine: audiocpp_server started once per loaded model
// with a JSON configuration file, and the voices it speaks in, each a prompt
// recording with its transcript among the model's files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/capabilities.h"
#include "engine/kind.h"
#include "engine/kind_engines.h"
#include "engine/process.h"

namespace state { class App; }

namespace engine {

struct VoiceFiles {
  std::filesystem::path prompt;      // the recording
  std::filesystem::path transcript;  // what is said in it
  bool operator==(const VoiceFiles&) const = default;
};

// Voice name → its files; only names with both files are in it.
using VoiceTable = std::map<std::string, VoiceFiles>;

// The voice a role names for the prefix ("voice_prompt" or
// "voice_transcript"): the prefix alone names "default", the prefix, a colon
// and a name that name (possibly empty); anything else none.
std::optional<std::string> voice_name_for_role(std::string_view role, std::string_view prefix);

// The voices of the files (paths joined onto models_folder); a later file of
// one name replaces an earlier one. No disk access.
VoiceTable load_voice_table(const std::vector<ModelFileSpec>& files, const std::filesystem::path& models_folder);

// The server's configuration file text: sorted keys, two-blank indent, no
// final line feed.
std::string audiocpp_server_config(std::string_view model, const std::filesystem::path& main_file, std::uint16_t port,
                                   std::string_view backend);

// Checks the model's files, writes the configuration file
// "engine/audiocpp-server-{port}.json" under the application data folder and
// returns how to start the server.
core::Result<LaunchSpec> build_audiocpp_launch_spec(state::App& app, const std::filesystem::path& engine_root,
                                                    const std::filesystem::path& models_folder,
                                                    const std::vector<ModelFileSpec>& files, std::string_view model,
                                                    std::uint16_t port, std::string_view backend);

namespace audiocpp {

// The token allowance of a text: 12 per character, at least 1600.
std::uint32_t max_tokens(std::string_view text);
// The model's textChunkSize when above 0, else 300.
std::int32_t text_chunk_size(std::int32_t launch_value);
// The request body, compact, keys sorted.
std::string speech_request_body(std::string_view model, std::string_view text, const std::string& reference_text,
                                const std::filesystem::path& voice_prompt, std::int32_t launch_chunk_size);
// The message of a failed reply: "/error/message" of a JSON body, else the
// first 300 characters of the text.
std::string reply_error_message(std::string_view body);

}  // namespace audiocpp

// The synthesis capability of an audiocpp instance.
class AudioCppEngine final : public SynthesisEngine {
 public:
  AudioCppEngine(state::App& app, std::filesystem::path models_folder, std::shared_ptr<EngineProcess> process,
                 VoiceTable voices, std::uint16_t port);

  Pending<SynthesisOutput> synthesize(SynthesisRequest request) override;
  // Replaces the whole voice table by the one the files give.
  void refresh_voices(const std::vector<ModelFileSpec>& voice_files) override;

  std::size_t voice_count() const;
  std::optional<VoiceFiles> voice(const std::string& name) const;

 private:
  state::App& app_;
  std::filesystem::path models_folder_;
  std::shared_ptr<EngineProcess> process_;
  mutable std::shared_mutex voices_mutex_;
  VoiceTable voices_;
  std::uint16_t port_;
};

// The engine of an instance, with the voices of the model's own files and the
// models folder configured now.
std::shared_ptr<AudioCppEngine> build_audiocpp_engine(state::App& app, std::uint16_t port,
                                                      std::shared_ptr<EngineProcess> process,
                                                      const std::vector<ModelFileSpec>& files);

// The audio.cpp row: the speech server as the synthesis capability; its
// launch spec with the configuration file written for the cached GPU's
// backend ("cpu" before any detection).
core::Result<Capabilities> audiocpp_engines(const EngineInputs& in);
core::Result<LaunchSpec> audiocpp_server_launch_spec(const LaunchInputs& in);

}  // namespace engine
