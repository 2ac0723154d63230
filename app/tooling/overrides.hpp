// What the test tooling changes in the launcher it builds: the endpoints,
// read from a file, and the modes, read from an unsigned manifest file. Only
// `corv-cmd` and the launcher built with its test hooks link this; the
// program players run has neither switch, and nothing redirects its
// endpoints at run time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher/launcher.hpp"
#include "core/modes/catalog.hpp"
#include "core/result.hpp"

namespace corv::app {

struct ToolSwitches {
    std::optional<std::filesystem::path> endpoints_file;  // --endpoints FILE
    std::optional<std::filesystem::path> modes_file;      // --modes FILE
};

// Takes `--endpoints FILE` or `--modes FILE` at `args[i]`: the number of
// arguments it used (2), or 0 when `args[i]` is neither switch. A switch
// without its value, or given twice, is an error text.
Result<std::size_t, std::string> take_tool_switch(std::span<const std::string> args, std::size_t i,
                                                  ToolSwitches& out);

// The two switches anywhere in `args` (the program path left out), every
// other argument passed over: the launcher's way of taking them.
Result<ToolSwitches, std::string> scan_tool_switches(std::span<const std::string> args);

struct ToolOverrides {
    // The built-in addresses with the file's overrides; addresses named inside
    // the documents may be plain http to a loopback address.
    LauncherEndpoints endpoints;
    // The modes of the `--modes` file; none keeps the launcher's own choice.
    std::optional<modes::ModesState> modes;
};

// The keys an endpoints file may hold, in table order.
std::vector<std::string_view> endpoint_keys();

// `text` is a JSON object naming each endpoint it overrides by its
// camelCase key; a key left out keeps its built-in address. An unknown key, a
// value that is not a string, or an address other than https or plain http to
// a loopback address is `InvalidData` naming it.
Result<LauncherEndpoints> parse_endpoints(std::string_view text);

// Reads the files the switches name. Without `--endpoints` the built-in
// addresses are kept (still with loopback http allowed inside documents).
Result<ToolOverrides> load_tool_overrides(const ToolSwitches& switches);

}  // namespace corv::app
