#pragma once

// This machine's identity as the platform knows it (see platform/machine_id.h
// for where it comes from).

#include <string>

namespace state {

class App;

// The machine id, cached in AppState's machine_id field after the first call.
// Never fails. Reads (and at most once writes) small files; takes the
// machine_id lock briefly, so never call it while holding that lock.
std::string get_machine_id(App& app);

}  // namespace state
