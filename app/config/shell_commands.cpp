/*
 * Gathers the shell's typed command declarations into one constant table of plain rows, which
 * other code walks without knowing each command's answer or argument types.
 */
#include "app/config/shell_commands.hpp"

#include <array>

namespace corv::app {

namespace {

using namespace shell_commands;

// Each info() row views the key specs inside its `inline constexpr` declaration, so the views stay
// valid for the whole run.
constexpr std::array kShellCommands{
    kAppIdentifier.info(),
    kAppName.info(),
    kAppVersion.info(),
    kDialogOpen.info(),
    kEventListen.info(),
    kEventUnlisten.info(),
    kProcessExit.info(),
    kProcessRestart.info(),
    kWindowClose.info(),
    kWindowInternalToggleMaximize.info(),
    kWindowIsDecorated.info(),
    kWindowIsFocused.info(),
    kWindowIsMaximized.info(),
    kWindowIsMinimized.info(),
    kWindowIsResizable.info(),
    kWindowIsVisible.info(),
    kWindowMaximize.info(),
    kWindowMinimize.info(),
    kWindowStartDragging.info(),
    kWindowTitle.info(),
    kWindowToggleMaximize.info(),
    kWindowUnmaximize.info(),
};

}  // namespace

std::span<const ShellCommandInfo> shell_command_table() { return kShellCommands; }

}  // namespace corv::app
