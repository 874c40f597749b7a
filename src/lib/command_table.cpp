/*
 * Binds the front end's command names to plain functions and to the decoders of their arguments.
 * Decoded values reach a function by position, after the App, so the order of the decoders in a
 * row must match its parameters; the keys serve only for the lookup. Sync rows hold the calling
 * thread until their function returns, while async rows are queued on the router's strand.
 */
#include "lib/command_table.h"

#include "auth/bindings.h"
#include "auth/login.h"
#include "download/download.h"
#include "earnings/account_info.h"
#include "earnings/earnings.h"
#include "engine/engine_dir.h"
#include "earnings/remote_config.h"
#include "feedback/feedback.h"
#include "gpu/gpu.h"
#include "gpu/sampler.h"
#include "lib/account_commands.h"
#include "lib/command_router.h"
#include "lib/command_wrappers.h"
#include "lib/local_commands.h"
#include "lib/mode_switch.h"
#include "lib/model_load.h"
#include "lib/node_commands.h"
#include "model/catalog.h"
#include "model/download_commands.h"
#include "model/local_models.h"
#include "version/version.h"

namespace lib {

// Names must stay unique: the router stores handlers by assignment, so a second row with the same
// name silently replaces the first.
void register_commands(CommandRouter& r) {
  // Synchronous: node status and local settings.
  r.add_sync("get_node_status", get_node_status);
  // A row without decoders accepts any arguments, even a value that is no object, because nothing
  // is looked up.
  r.add_sync("get_concurrency_mode", get_concurrency_mode);
  r.add_sync("get_app_version", get_app_version);
  r.add_sync("get_config", get_config);
  // With both keys missing the error names modelsDir, since decoding stops at the first failure.
  r.add_sync("save_config_cmd", save_config_cmd, arg::string("modelsDir"), arg::string("engineDir"));
  r.add_sync("get_default_paths", get_default_paths);
  r.add_sync("is_logged_in", is_logged_in);

  // Model load: starts the engine and joins the node.
  r.add_async("load_model", load_model, arg::string("modelName"), arg::records<state::ModelFileSpec>("modelFiles"),
              arg::string("engineType"));
  // Taking the node down: stop, unload, register retry.
  r.add_async("stop_node", stop_node);
  // Shares the strand with load_model, so the two start in the order they were sent; the strand
  // does not keep one from running while the other waits.
  r.add_async("logout", logout);
  r.add_async("unload_model", unload_model, arg::string("modelName"));
  r.add_async("retry_register", retry_register);
  // The hang-up mode: resizes or restarts the running llama instances.
  r.add_async(
      "switch_concurrency_mode_cmd",
      [](state::App& app, std::string mode) {
        // The third argument is the real switch, which the wrapper takes as a parameter. Decoding
        // accepts any string as the mode; the wrapper refuses unknown ones, so that failure comes
        // as an error object and not as the invalid-args string.
        return switch_concurrency_mode_cmd(app, std::move(mode), switch_concurrency_mode);
      },
      arg::string("mode"));

  // Models: downloads and the local models folder.
  r.add_async("download_model", model::download_model, arg::string("modelName"),
              arg::records<model::DownloadFileArg>("files"), arg::optional_string("engineType"));
  r.add_async("resume_model_download", model::resume_model_download, arg::string("modelName"));
  r.add_async("pause_model_download", model::pause_model_download, arg::string("modelName"));
  r.add_async("cancel_model_download", model::cancel_model_download, arg::string("modelName"));
  // A missing or null modelName reaches the function as none, but a number still fails the call.
  r.add_async("get_model_download_state", model::get_model_download_state, arg::optional_string("modelName"));
  r.add_sync("list_models", model::list_models);
  // One element of files that is not a string fails the call before anything is deleted.
  r.add_sync("delete_local_model", model::delete_local_model, arg::string("modelName"), arg::strings("files"));

  // Login and the version policy.
  r.add_async("send_sms", auth::send_sms, arg::string("phone"));
  // Numbers are not converted to strings: a code sent as 123456 without quotes is refused before
  // login runs.
  r.add_async("login", auth::login, arg::string("phone"), arg::string("code"));
  r.add_async("wechat_authorize", auth::wechat_authorize, arg::string("role"));
  r.add_async("wechat_login_status", auth::wechat_login_status, arg::string("state"));
  r.add_async("login_with_wechat", auth::login_with_wechat, arg::string("token"), arg::optional_string("refreshToken"));
  r.add_async("get_version_policy", version::get_version_policy);

  // Account: bindings, token refresh, feedback.
  r.add_async("wechat_bind_url", auth::wechat_bind_url, arg::string("role"));
  r.add_async("wechat_pay_bind_url", auth::wechat_pay_bind_url, arg::string("role"));
  r.add_async("wechat_unbind", auth::wechat_unbind);
  r.add_async("wechat_pay_unbind", auth::wechat_pay_unbind);
  r.add_async("bind_phone", auth::bind_phone, arg::string("phone"), arg::string("code"));
  r.add_async("refresh_access", auth::refresh_access);
  r.add_async("submit_feedback", submit_feedback, arg::string("content"));
  r.add_async("get_feedback_history", feedback::get_feedback_history);

  // Earnings, withdrawals, account and node information.
  r.add_async("get_earnings_summary", earnings::get_earnings_summary);
  r.add_async("get_inference_stats", earnings::get_inference_stats);
  // The amount travels as a string, so a JSON number such as 12.5 is refused and no withdrawal
  // starts.
  r.add_async("withdraw", earnings::withdraw, arg::string("amount"));
  // Takes 0 to 4294967295, or none; -1 and 1.5 fail in decoding. Page 0 is passed on as it is.
  r.add_async("get_withdrawals", earnings::get_withdrawals, arg::optional_u32("page"));
  r.add_async("get_user_info", earnings::get_user_info);
  r.add_async("get_node_info", get_node_info);

  // Platform: remote configuration and the model catalog.
  r.add_async("get_remote_config", earnings::get_remote_config);
  r.add_async("is_feedback_log_enabled", earnings::is_feedback_log_enabled);
  r.add_async("list_model_catalog", model::list_model_catalog);

  // gpu: detection and machine metrics.
  r.add_async("detect_gpu", gpu::detect_gpu_json);
  r.add_async("get_machine_metrics", gpu::get_machine_metrics);

  // Engine packages.
  r.add_async("download_engine", download::download_engine, arg::string("engineType"));
  // The decoder accepts any string, so an unknown engine type gets as far as the function.
  r.add_async("update_engine", download::update_engine, arg::string("engineType"));
  r.add_async("check_engine_update", download::check_engine_update);
  r.add_async("get_engine_statuses", download::get_engine_statuses);
  r.add_async("delete_engine", download::delete_engine, arg::string("engineType"));
}

}  // namespace lib
