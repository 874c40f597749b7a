#include "lib/command_table.h"

#include "lib/command_router.h"
#include "lib/local_commands.h"
#include "model/download_commands.h"
#include "model/local_models.h"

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

  // Models: downloads and the local models folder.
  r.add_async("download_model", model::download_model, arg::string("modelName"),
              arg::records("files", "DownloadFileArg", {"role", "filename", "downloadUrl"},
                           model::file_to_download_from_fields),
              arg::optional_string("engineType"));
  r.add_async("resume_model_download", model::resume_model_download, arg::string("modelName"));
  r.add_async("pause_model_download", model::pause_model_download, arg::string("modelName"));
  r.add_async("cancel_model_download", model::cancel_model_download, arg::string("modelName"));
  r.add_async("get_model_download_state", model::get_model_download_state, arg::optional_string("modelName"));
  r.add_sync("list_models", model::list_models);
  r.add_sync("delete_local_model", model::delete_local_model, arg::string("modelName"), arg::strings("files"));
}

}  // namespace lib
