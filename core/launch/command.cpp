/*
 * Turns launch options into a program, an argument list and a working folder, without starting
 * anything. The command builder first joins the classpath and settles how a server is joined, then
 * puts both results in one placeholder table, from which the JVM and game templates are filled.
 * Redaction works apart from this, on any text, with the secret the command carries.
 */
#include "core/launch/command.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv::launch {
namespace {

// The game's window size when a version asks for one; the launcher never
// turns the custom-resolution feature on, so these only fill the templates.
constexpr std::string_view kWidth = "1280";
constexpr std::string_view kHeight = "720";

std::string hex_uuid(const Uuid& uuid) {
    std::string text = uuid.to_string();
    std::erase(text, '-');
    return text;
}

}  // namespace

LaunchAuth offline_auth(const accounts::Account& account) {
    return LaunchAuth{account.username, "0", "legacy", "0", "0", account.uuid};
}

LaunchAuth online_auth(const accounts::Account& account, std::string access_token) {
    return LaunchAuth{account.username, std::move(access_token), "msa", "0", "0", account.uuid};
}

std::string substitute_placeholders(std::string_view text, const Placeholders& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find("${", i);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find('}', open + 2);
        // An opening without a closing brace ends the scan; the append after the loop then copies
        // the rest, from i on, as written.
        if (close == std::string_view::npos) break;
        out.append(text, i, open - i);
        auto found = values.find(text.substr(open + 2, close - open - 2));
        if (found != values.end()) {
            out += found->second;
            i = close + 1;
        } else {
            // Not ours: keep the "$" and go on scanning right after it, so a
            // known name written inside an unknown form is still filled.
            out += '$';
            // For "${x${version_name}}" the name up to the first closing brace is
            // "x${version_name", which is unknown. The scan resumes at index 1, finds the inner
            // form and gives "${x", the version id and "}".
            i = open + 1;
        }
    }
    out.append(text.substr(i));
    return out;
}

std::vector<std::string> expand_arguments(const std::vector<install::Argument>& arguments,
                                          const HostPlatform& platform,
                                          const install::RuleFeatures& features, const Placeholders& values) {
    std::vector<std::string> out;
    for (const install::Argument& argument : arguments) {
        if (const std::string* plain = argument.plain()) {
            out.push_back(substitute_placeholders(*plain, values));
            continue;
        }
        const install::ConditionalArgument& conditional = *argument.conditional();
        if (!install::rules_allow(conditional.rules, platform, features)) continue;
        for (const std::string& value : conditional.value) out.push_back(substitute_placeholders(value, values));
    }
    return out;
}

Result<LaunchCommand> build_launch_command(const LaunchOptions& options) {
    const install::LaunchProfile& profile = options.profile;
    const install::VersionJson& version = profile.version;

    const auto natives = options.instance_dir / "natives";
    std::error_code ec;
    std::filesystem::create_directories(natives, ec);
    if (ec) return io_error_at(natives, ec);

    const char separator = options.platform.os == OsKind::Windows ? ';' : ':';
    std::string classpath;
    auto add_entry = [&](const std::filesystem::path& entry) -> Status {
        std::string text = path_text(entry);
        // The classpath has no escape for its separator: with ':' a folder named "a:b" would be
        // read as two entries, "a" and "b".
        if (text.find(separator) != std::string::npos)
            return CoreError::launch(fmt::format("the launcher folder contains '{}', which Java's classpath cannot hold: {}",
                                                 separator, text));
        if (!classpath.empty()) classpath += separator;
        classpath += text;
        return {};
    };
    for (const auto& entry : profile.classpath) CORV_TRY(add_entry(entry));
    // The client jar goes last. Java searches the classpath in order, so a class present both here
    // and in a profile entry is loaded from the profile entry.
    CORV_TRY(add_entry(profile.client_jar));

    install::RuleFeatures features;
    std::string quick_play;
    if (options.server) {
        // This flag keeps the two ways of joining a server apart: when the game templates support
        // quick play, the rules see the feature on; otherwise --server and --port are appended at
        // the end.
        features.is_quick_play_multiplayer = install::supports_quick_play(version.arguments.game);
        quick_play = fmt::format("{}:{}", options.server->host, options.server->port);
    }

    const LaunchAuth& auth = options.auth;
    const Placeholders values{
        {"auth_player_name", auth.player_name},
        {"version_name", version.id},
        {"game_directory", path_text(options.instance_dir)},
        {"assets_root", path_text(shared_assets_dir(options.data_root))},
        {"assets_index_name", version.assetIndex.id},
        {"auth_uuid", hex_uuid(auth.uuid)},
        {"auth_access_token", auth.access_token},
        {"clientid", auth.client_id},
        {"auth_xuid", auth.xuid},
        {"user_type", auth.user_type},
        {"version_type", version.type},
        {"natives_directory", path_text(natives)},
        {"launcher_name", options.launcher_name},
        {"launcher_version", options.launcher_version},
        {"classpath", classpath},
        {"library_directory", path_text(shared_libraries_dir(options.data_root))},
        {"classpath_separator", std::string(1, separator)},
        {"quickPlayMultiplayer", quick_play},
        {"resolution_width", std::string(kWidth)},
        {"resolution_height", std::string(kHeight)},
    };

    std::vector<std::string> args;
    args.push_back(fmt::format("-Xmx{}M", options.memory_mb));
    args.emplace_back("-Dfile.encoding=UTF-8");
    args.emplace_back("-Dstdout.encoding=UTF-8");
    args.emplace_back("-Dstderr.encoding=UTF-8");
    if (options.server) args.push_back(fmt::format("-Dcorv.server={}:{}", options.server->host, options.server->port));
    for (auto& a : expand_arguments(version.arguments.jvm, options.platform, features, values)) args.push_back(std::move(a));
    if (version.logging && version.logging->client && profile.log_config) {
        // Only "${path}" is filled here; the logging argument is not a launch template.
        const std::string& logging = version.logging->client->argument;
        const std::string file = path_text(*profile.log_config);
        std::string filled;
        std::size_t i = 0;
        // The 7 is the length of "${path}". In "-Dx=${path}" it is found at 4, so "-Dx=" is
        // copied, the file added and the search resumed at 11, the end. The search runs over the
        // template, so a file path that itself holds "${path}" is not expanded again.
        for (std::size_t at; (at = logging.find("${path}", i)) != std::string::npos; i = at + 7)
            filled.append(logging, i, at - i).append(file);
        filled.append(logging, i);
        args.push_back(std::move(filled));
    }
    // Java takes what stands before the main class as its own options and hands everything after
    // it to the game, so the order of these blocks matters.
    args.push_back(version.mainClass);
    for (auto& a : expand_arguments(version.arguments.game, options.platform, features, values)) args.push_back(std::move(a));
    if (options.server && !features.is_quick_play_multiplayer) {
        args.emplace_back("--server");
        args.push_back(options.server->host);
        args.emplace_back("--port");
        args.push_back(std::to_string(options.server->port));
    }

    LaunchCommand command{profile.java, std::move(args), options.instance_dir, {}};
    // Only the "msa" type that online_auth sets marks the token as secret; marking the offline "0"
    // would make redact_secret blank every zero in the text it is given.
    if (auth.user_type == "msa") command.secret = auth.access_token;
    return command;
}

const LaunchCommand& check_ascii_path(const LaunchCommand& command, const std::filesystem::path& data_root) {
    const std::string& raw = data_root.native();
    bool ascii = true;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass as ASCII.
    for (unsigned char c : raw) ascii = ascii && c < 0x80;
    // Only a valid UTF-8 name is worth the warning: `path_text` keeps those unchanged.
    if (!ascii && path_text(data_root) == raw)
        log::warn("corv_core::launch::ansi_path", "the data folder has no ASCII short name; Java may not find its files",
                  {{"root", raw}});
    return command;
}

std::string redact_secret(std::string text, std::string_view secret) {
    // An empty string is found at every position, so without this return the loop would insert
    // blanks without end.
    if (secret.empty()) return text;
    constexpr std::string_view kBlank = "[hidden]";
    // Stepping past the inserted blank keeps it out of the search, so a secret such as "hidden"
    // cannot match inside it and loop for ever.
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += kBlank.size())
        text.replace(at, secret.size(), kBlank);
    return text;
}

}  // namespace corv::launch
