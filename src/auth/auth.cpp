#include "auth/auth.h"

#include "state/app.h"

namespace auth {

void restore_login(state::App& app) {
  // Stored credentials are read by the credentials store; until it exists the
  // client starts logged out.
  (void)app;
}

bool has_jwt(state::App& app) {
  return app.state().jwt.with([](const auto& v) { return v.has_value(); });
}

void clear_login(state::App& app) {
  app.state().jwt.set(std::nullopt);
  app.state().node_token.set(std::nullopt);
  app.state().refresh_token.set(std::nullopt);
}

}  // namespace auth
