/*
 * Runs speech synthesis through a local audiocpp-server process. The launch half checks the
 * model's files, writes the server's JSON configuration and returns the LaunchSpec to start it
 * with. The request half, AudioCppEngine, looks up a voice, posts the text to the server on the
 * loopback address and returns the wav with its duration. The voice table is shared between
 * requests and refresh_voices, and voices_mutex_ guards it. Both halves depend on the file roles:
 * "main", "voice_prompt" and "voice_transcript".
 */
#include "engine/audiocpp.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/wav.h"
#include "engine/engine_dir.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;
using nlohmann::json;

namespace audiocpp_detail {

auto audiocpp_logger() { return core::logger("app_lib::engine::audiocpp"); }

// The token budget grows by 12 for each character but never drops below 1600, so the floor applies
// up to 133 characters (1596) and 134 give 1608.
constexpr std::uint32_t tokens_per_char = 12;
constexpr std::uint32_t min_max_tokens = 1600;
// Used when the launch parameters give no positive chunk size.
constexpr std::int32_t default_text_chunk_size = 300;
constexpr std::size_t error_excerpt_chars = 300;

bool regular_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no regular
  // file.
  return fs::is_regular_file(path, ec);
}

// Characters as Unicode scalar values: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "a你", four bytes long, counts as
  // 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The model's textChunkSize from the launch-parameter cache; -1 when never fetched.
std::int32_t cached_text_chunk_size(state::App& app, const std::string& model) {
  // A miss is quiet here, unlike in get_model_launch_params, because text_chunk_size turns the −1
  // into a default.
  return app.state().launch_config_cache.with([&](const std::map<std::string, state::ModelLaunchParams>& cache) {
    auto it = cache.find(model);
    return it == cache.end() ? std::int32_t{-1} : it->second.textChunkSize;
  });
}

// Takes the shared pointer by value, so the process object outlives the wait for its lock. The
// lock is released when this helper ends, so it is not held during the synthesis request; the
// answer holds only for the moment of the check.
core::Task<bool> server_alive(std::shared_ptr<EngineProcess> process) {
  auto slot = co_await process->lock();
  co_return slot->child.has_value() && !slot->child->has_exited();
}

}  // namespace audiocpp_detail

using namespace audiocpp_detail;

// ---- voices ------------------------------------------------------------------------------

std::optional<std::string> voice_name_for_role(std::string_view role, std::string_view prefix) {
  // The bare role names the voice "default", so "voice_prompt" and "voice_prompt:default" mean the
  // same entry.
  if (role == prefix) return std::string("default");
  // The colon must follow the prefix directly: "voice_prompt:anna" gives "anna", while
  // "voice_prompts" gives nothing. The size test comes first so that the index stays in range.
  if (role.size() > prefix.size() && role.starts_with(prefix) && role[prefix.size()] == ':') {
    return std::string(role.substr(prefix.size() + 1));
  }
  return std::nullopt;
}

// Pairs prompts with transcripts by voice name, whatever the order of the files. The files
// themselves are not opened or looked for here; synthesize does that for each request.
VoiceTable load_voice_table(const std::vector<ModelFileSpec>& files, const fs::path& models_folder) {
  std::map<std::string, fs::path> prompts;
  std::map<std::string, fs::path> transcripts;
  for (const auto& file : files) {
    auto path = core::join_file_name(models_folder, file.filename);
    if (!path) continue;  // refused when the model was loaded
    if (auto name = voice_name_for_role(file.role, "voice_prompt")) {
      // When two files claim the same voice and role, the later one in the list wins.
      prompts[*name] = std::move(*path);
    } else if (auto name = voice_name_for_role(file.role, "voice_transcript")) {
      transcripts[*name] = std::move(*path);
    }
  }
  VoiceTable table;
  for (auto& [name, prompt] : prompts) {
    auto it = transcripts.find(name);
    // A voice needs both files. A prompt without a transcript, or the reverse, is left out without
    // an error and later reads as an unknown voice.
    if (it != transcripts.end()) table.emplace(name, VoiceFiles{std::move(prompt), it->second});
  }
  return table;
}

// ---- launch ------------------------------------------------------------------------------

std::string audiocpp_server_config(std::string_view model, const fs::path& main_file, std::uint16_t port,
                                   std::string_view backend) {
  // Each inner pair has a string first, so the braces build an object. The id is the model name,
  // the same name speech_request_body sends as "model".
  const json entry{{"family", "cosyvoice3"}, {"id", model}, {"mode", "offline"}, {"path", core::path_text(main_file)},
                   {"task", "clon"}};
  const json config{{"backend", backend}, {"host", "127.0.0.1"}, {"models", json::array({entry})}, {"port", port}};
  // With the replace handler, invalid UTF-8 in a path or name becomes a replacement character; the
  // default handler would throw.
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

core::Result<LaunchSpec> build_audiocpp_launch_spec(state::App& app, const fs::path& engine_root,
                                                    const fs::path& models_folder,
                                                    const std::vector<ModelFileSpec>& files, std::string_view model,
                                                    std::uint16_t port, std::string_view backend) {
  const fs::path program = engine_binary_path(EngineKind::audiocpp, engine_root);
  const ModelFileSpec* main = nullptr;
  const ModelFileSpec* prompt = nullptr;
  const ModelFileSpec* transcript = nullptr;
  for (const auto& f : files) {
    // The first file of each role is taken. The roles must match exactly, so a named voice such as
    // "voice_prompt:anna" does not meet the need for a default voice.
    if (!main && f.role == "main") main = &f;
    if (!prompt && f.role == "voice_prompt") prompt = &f;
    if (!transcript && f.role == "voice_transcript") transcript = &f;
  }
  if (!main) return core::Error{"audiocpp 模型缺少 main 工件"};
  if (!prompt) return core::Error{"audiocpp 模型缺少 voice_prompt 音色工件"};
  if (!transcript) return core::Error{"audiocpp 模型缺少 voice_transcript 转写工件"};
  // The names are checked before the joins below, because the path operator / drops models_folder
  // when its right side is absolute.
  if (auto checked = check_file_names(files); !checked) return std::move(checked).error();
  const fs::path main_path = models_folder / main->filename;
  const fs::path prompt_path = models_folder / prompt->filename;
  const fs::path transcript_path = models_folder / transcript->filename;
  // Checking the voice files now gives an error that names the path before any server is started.
  if (!regular_file(prompt_path)) return core::Error{fmt::format("voice_prompt 音色工件不存在: {}", prompt_path.string())};
  if (!regular_file(transcript_path)) {
    return core::Error{fmt::format("voice_transcript 转写工件不存在: {}", transcript_path.string())};
  }

  const fs::path& data_dir = app.folders().roaming;
  // An empty folder has to stop here: joined with "engine" it would give a relative path, and the
  // files would land in the working directory.
  if (data_dir.empty()) return core::Error{"无法获取应用数据目录: no roaming application-data folder"};
  if (auto made = core::create_dirs(data_dir / "engine"); !made) return made.error();
  // The port is part of the name, so servers on different ports do not overwrite each other's
  // configuration.
  const fs::path config_file = data_dir / "engine" / fmt::format("audiocpp-server-{}.json", port);
  // The file has to be complete before the spec is returned, since the server gets its path
  // through --config.
  if (auto written = core::write_file_atomic(config_file, audiocpp_server_config(model, main_path, port, backend),
                                             std::nullopt, false);
      !written) {
    return written.error();
  }

  LaunchSpec spec;
  spec.exe = core::path_text(program);
  spec.args = {"--config", core::path_text(config_file), "--no-ui"};
  spec.log_path = data_dir / "logs" / "audiocpp-server.log";
  spec.health_path = std::string(engine_health_path(EngineKind::audiocpp));
  // The time allowed for start-up is worked out from the model file and the prompt; the transcript
  // is not counted.
  spec.ready_window_secs = ready_window_from_files({main_path, prompt_path});
  spec.port = port;
  return spec;
}

// ---- requests ----------------------------------------------------------------------------

namespace audiocpp {

std::uint32_t max_tokens(std::string_view text) {
  const auto chars = scalar_count(text);
  // The product is formed in 64 bits, so a very long text is capped by the clamp below and does
  // not wrap around to a small budget.
  const std::uint64_t wanted = static_cast<std::uint64_t>(chars) * tokens_per_char;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, min_max_tokens, UINT32_MAX));
}

// Zero and every negative value mean "not set" and give 300; a positive value is passed on without
// an upper limit.
std::int32_t text_chunk_size(std::int32_t launch_value) {
  return launch_value > 0 ? launch_value : default_text_chunk_size;
}

// The voice travels as a file path plus its transcript, not as audio data, so the server must be
// able to read the prompt from this machine's disk.
std::string speech_request_body(std::string_view model, std::string_view text, const std::string& reference_text,
                                const fs::path& voice_prompt, std::int32_t launch_chunk_size) {
  json options = json::object();
  options["max_tokens"] = max_tokens(text);
  options["template_name"] = "zero_shot";
  options["text_chunk_size"] = text_chunk_size(launch_chunk_size);
  const json body{{"input", text},
                  {"model", model},
                  {"options", options},
                  {"reference_text", reference_text},
                  {"response_format", "wav"},
                  {"voice_ref", core::path_text(voice_prompt)}};
  // An indent of −1 writes the body on one line; as in the configuration, invalid UTF-8 in the
  // text is replaced and does not throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string reply_error_message(std::string_view body) {
  // The body is made valid UTF-8 first, so that the excerpt below can be cut at character borders
  // and placed in an error text.
  const std::string text = core::to_valid_utf8(body);
  // The false turns exceptions off: a body that is not JSON gives a discarded value, and the
  // excerpt is used.
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    const json::json_pointer at("/error/message");
    // {"error":{"message":"no voice"}} gives "no voice". A missing or non-string message falls
    // through to the first 300 characters of the body.
    if (parsed.contains(at) && parsed.at(at).is_string()) return parsed.at(at).get<std::string>();
  }
  return std::string(core::utf8_char_prefix(text, error_excerpt_chars));
}

}  // namespace audiocpp

// Keeps a reference to the app, which must outlive the engine. The models folder is fixed here, so
// later refreshes resolve file names against the same folder.
AudioCppEngine::AudioCppEngine(state::App& app, fs::path models_folder, std::shared_ptr<EngineProcess> process,
                               VoiceTable voices, std::uint16_t port)
    : app_(app), models_folder_(std::move(models_folder)), process_(std::move(process)), voices_(std::move(voices)),
      port_(port) {}

std::size_t AudioCppEngine::voice_count() const {
  std::shared_lock lock{voices_mutex_};
  return voices_.size();
}

// Returns a copy, so the caller holds neither the lock nor a reference into the table while it
// waits for the server, and a refresh in between cannot disturb it.
std::optional<VoiceFiles> AudioCppEngine::voice(const std::string& name) const {
  std::shared_lock lock{voices_mutex_};
  auto it = voices_.find(name);
  if (it == voices_.end()) return std::nullopt;
  return it->second;
}

void AudioCppEngine::refresh_voices(const std::vector<ModelFileSpec>& voice_files) {
  // The new table is built before the lock is taken, so requests are held up only for the move.
  VoiceTable table = load_voice_table(voice_files, models_folder_);
  // Counted before the table is moved away, for the log line after the lock is released.
  const auto count = table.size();
  {
    std::unique_lock lock{voices_mutex_};
    // The table is replaced as a whole: a reader sees the old one or the new one, and voices
    // missing from the new list are gone.
    voices_ = std::move(table);
  }
  audiocpp_logger()->info("audiocpp 音色表热更新: {} 项", count);
}

Pending<SynthesisOutput> AudioCppEngine::synthesize(SynthesisRequest request) {
  // Checked before the voice and its files, so a stopped server is reported as such even when the
  // voice is unknown too.
  const bool alive = co_await server_alive(process_);
  if (!alive) co_return core::Error{"audiocpp-server not ready"};
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);

  const auto voice_files = voice(request.voice);
  if (!voice_files) {
    // voice_count takes the lock again, which works because voice() has already released its own.
    co_return core::Error{fmt::format(
        "音色不存在: {}（当前音色 {} 项；新登记音色稍等补差下载后自动可用，或重新下载模型）", request.voice, voice_count())};
  }
  if (!regular_file(voice_files->prompt)) {
    co_return core::Error{fmt::format("voice_prompt 音色工件不存在: {}", voice_files->prompt.string())};
  }
  // Read again for each request, so a changed transcript takes effect without a refresh of the
  // table.
  auto transcript = core::read_file(voice_files->transcript);
  if (!transcript) co_return core::Error{fmt::format("读取 voice_transcript 失败: {}", transcript.error().text)};
  // Refused here because speech_request_body would otherwise replace the bad bytes, and the server
  // would get a reference text that differs from the recording.
  if (!core::is_valid_utf8(*transcript)) {
    co_return core::Error{"读取 voice_transcript 失败: stream did not contain valid UTF-8"};
  }

  core::http::Request http;
  http.method = "POST";
  http.url = base + "/v1/audio/speech";
  http.headers = {{"Content-Type", "application/json"}};
  // The chunk size is looked up at each request, so a newer launch configuration applies without
  // rebuilding the engine.
  http.body = audiocpp::speech_request_body(request.model, request.text, *transcript, voice_files->prompt,
                                            cached_text_chunk_size(app_, request.model));
  http.total_timeout = std::chrono::seconds(request.timeout_secs);
  // The server is on this machine, and a configured proxy could not be relied on to reach its
  // loopback address.
  http.use_proxy = false;
  auto reply = co_await core::http::send(app_.runtime(), std::move(http));
  if (!reply) co_return core::Error{reply.error().text};
  // Any status outside 200–299 is a failure, and the server's own message is added to the status
  // line.
  if (reply->status < 200 || reply->status > 299) {
    co_return core::Error{fmt::format("audiocpp-server HTTP {}: {}", core::http::status_line(reply->status, core::http::unknown_status_text),
                                      audiocpp::reply_error_message(reply->body))};
  }
  // Tested before the wav is parsed, so that an empty reply gets its own error text.
  if (reply->body.empty()) co_return core::Error{"audiocpp-server 合成产物为空"};
  SynthesisOutput output;
  output.bytes.assign(reply->body.begin(), reply->body.end());
  // The duration also serves as the check of the format: bytes from which none can be read are
  // refused, so a successful output always carries one.
  output.duration_sec = core::wav_duration_secs(output.bytes);
  if (!output.duration_sec) co_return core::Error{"audiocpp 合成产物非有效 wav（无法解析时长）"};
  output.content_type = "audio/wav";
  co_return output;
}

std::shared_ptr<AudioCppEngine> build_audiocpp_engine(state::App& app, std::uint16_t port,
                                                      std::shared_ptr<EngineProcess> process,
                                                      const std::vector<ModelFileSpec>& files) {
  // The folder is copied out of the configuration once and used both for the voice table and for
  // the engine, so the two agree.
  const fs::path models_folder = app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  return std::make_shared<AudioCppEngine>(app, models_folder, std::move(process), load_voice_table(files, models_folder),
                                          port);
}

core::Result<Capabilities> audiocpp_engines(const EngineInputs& in) {
  Capabilities c;
  // Only synthesis is filled in; the other capabilities keep their defaults.
  c.synthesis = build_audiocpp_engine(in.app, in.port, in.process, in.files);
  return c;
}

core::Result<LaunchSpec> audiocpp_server_launch_spec(const LaunchInputs& in) {
  auto& st = in.app.state();
  const fs::path models_dir = st.config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  const auto gpu = st.gpu_info_cache.get();
  // Uses the cached GPU detection and does not start one; with nothing cached the server is
  // configured for "cpu".
  const std::string backend = gpu ? std::string(state::backend_query_name(gpu->backend)) : std::string("cpu");
  return build_audiocpp_launch_spec(in.app, engine_root_dir(in.app).dir, models_dir, in.files, in.model_name, in.port,
                                    backend);
}

}  // namespace engine
