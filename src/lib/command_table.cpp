#include "lib/command_table.h"

#include "auth/login.h"
#include "earnings/remote_config.h"
#include "lib/command_router.h"
#include "lib/local_commands.h"
#include "model/catalog.h"
#include "shell/log_folder.h"
#include "version/version.h"

namespace lib {

void register_commands(CommandRouter& r) {
  // Synchronous: node status and local settings.
  r.add_sync("get_node_status", get_node_status);
  r.add_sync("get_concurrency_mode", get_concurrency_mode);
  r.add_sync("get_app_version", get_app_version);
  r.add_sync("get_config", get_config);
  r.add_sync("save_config_cmd", save_config_cmd, arg::string("modelsDir"), arg::string("engineDir"));
  r.add_sync("get_default_paths", get_default_paths);
  r.add_sync("is_logged_in", is_logged_in);
  r.add_sync("logout", logout);
  r.add_sync("open_log_dir", shell::open_log_dir);

  // Login and the version policy.
  r.add_async("send_sms", auth::send_sms, arg::string("phone"));
  r.add_async("login", auth::login, arg::string("phone"), arg::string("code"));
  r.add_async("wechat_authorize", auth::wechat_authorize, arg::string("role"));
  r.add_async("wechat_login_status", auth::wechat_login_status, arg::string("state"));
  r.add_async("login_with_wechat", auth::login_with_wechat, arg::string("token"), arg::optional_string("refreshToken"));
  r.add_async("get_version_policy", version::get_version_policy);

  // Platform: remote configuration and the model catalog.
  r.add_async("get_remote_config", earnings::get_remote_config);
  r.add_async("is_feedback_log_enabled", earnings::is_feedback_log_enabled);
  r.add_async("list_model_catalog", model::list_model_catalog);
}

}  // namespace lib
