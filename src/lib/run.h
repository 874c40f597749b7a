#pragma once

namespace lib {

// The application from entry to exit; returns the process exit code.
int run(int argc, char** argv);

}  // namespace lib
