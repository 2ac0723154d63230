// The game's command line: the Java program, its arguments and its working
// folder, filled in from a launch profile (the version's argument templates,
// the launcher's own Java properties, the classpath and the server to join).
//
// The arguments carry the account's game access token. It is a credential:
// nothing built here writes it to a log, a message or an error, and the
// command keeps it apart (`secret`) so that whoever shows text the game
// prints can blank it out (`redact_secret`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts.hpp"
#include "core/install/install.hpp"
#include "core/install/rules.hpp"
#include "core/result.hpp"

namespace corv::launch {

// The account values the game is given.
struct LaunchAuth {
    std::string player_name;
    std::string access_token;
    std::string user_type;
    std::string xuid;
    std::string client_id;
    Uuid uuid;
};

// Offline: token "0", user type "legacy".
LaunchAuth offline_auth(const accounts::Account& account);
// Microsoft: the game access token of the current session, user type "msa".
LaunchAuth online_auth(const accounts::Account& account, std::string access_token);

struct ServerTarget {
    std::string host;
    std::uint16_t port = 0;
};

struct LaunchOptions {
    std::filesystem::path instance_dir;  // the game directory and the working directory
    std::optional<ServerTarget> server;  // joined at start
    const install::LaunchProfile& profile;
    std::filesystem::path data_root;  // for the shared assets and libraries folders
    const LaunchAuth& auth;
    const HostPlatform& platform;
    std::string launcher_name;
    std::string launcher_version;
    std::uint32_t memory_mb = 0;  // the maximum Java heap
};

struct LaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
    // The credential among the arguments, empty when there is none (an
    // offline account's "0" is no secret).
    std::string secret;
};

using Placeholders = std::map<std::string, std::string, std::less<>>;

// Each `${name}` of the table is replaced by its value in one left-to-right
// pass: a value is copied as it is and never scanned again, so a player name
// or a folder holding "${...}" cannot pull another value (the access token)
// into an argument. Unknown names stay as written.
std::string substitute_placeholders(std::string_view text, const Placeholders& values);

// The plain entries, and the conditional entries whose rules allow them,
// substituted, in order.
std::vector<std::string> expand_arguments(const std::vector<install::Argument>& arguments,
                                          const HostPlatform& platform,
                                          const install::RuleFeatures& features, const Placeholders& values);

// Creates <instance>/natives (left empty) and builds the whole command. A
// classpath entry holding the platform's separator is refused (`Launch`).
Result<LaunchCommand> build_launch_command(const LaunchOptions& options);

// Warns when the data folder's name holds non-ASCII characters, which Java
// may fail to open; the command is given back unchanged.
const LaunchCommand& check_ascii_path(const LaunchCommand& command, const std::filesystem::path& data_root);

// Every occurrence of `secret` in `text` blanked out; `text` itself when the
// secret is empty.
std::string redact_secret(std::string text, std::string_view secret);

}  // namespace corv::launch
