#pragma once

// Credentials: the three token slots and auth.json.

namespace state { class App; }

namespace auth {

// Fills the jwt, node-token and refresh-token slots from auth.json; an absent
// or unreadable file leaves them empty.
void restore_login(state::App& app);

// True when the jwt slot holds a value.
bool has_jwt(state::App& app);

// Empties the three credential slots.
void clear_login(state::App& app);

}  // namespace auth
