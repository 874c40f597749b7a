#pragma once

// The table of front-end commands: one registration per command.

namespace lib {

class CommandRouter;

void register_commands(CommandRouter& router);

}  // namespace lib
