#include "lib/command_table.h"

#include "earnings/remote_config.h"
#include "lib/command_router.h"
#include "lib/local_commands.h"
#include "model/catalog.h"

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

  // Platform: remote configuration and the model catalog.
  r.add_async("get_remote_config", earnings::get_remote_config);
  r.add_async("is_feedback_log_enabled", earnings::is_feedback_log_enabled);
  r.add_async("list_model_catalog", model::list_model_catalog);
}

}  // namespace lib
