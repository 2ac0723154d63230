// The Fabric loader's launch profile: what Fabric's metadata service gives
// for one (game version, loader version) pair, the copy the launcher keeps in
// the shared versions folder, and its merge into the game version's launch
// values (main class, extra arguments, the loader's libraries first on the
// classpath).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/version.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace corv::install {

struct FabricArguments {
    std::vector<std::string> game;
    std::vector<std::string> jvm;
};

struct FabricLibrary {
    std::string name;  // group:artifact:version[:classifier]
    std::string url;   // base address of the Maven repository
    std::optional<std::string> sha1;
    std::optional<std::uint64_t> size;
};

struct FabricProfile {
    std::string id;
    std::string inheritsFrom;  // the game version it extends
    std::string mainClass;
    FabricArguments arguments;
    std::vector<FabricLibrary> libraries;
};

// A loader version enters an address and a folder name: letters, digits and
// ".+_-" only, else `InvalidData`.
Status check_loader_version(std::string_view loader);

// "fabric-loader-{loader}-{minecraft}": the name the launcher files the
// profile under, whatever the service calls it.
std::string fabric_profile_id(std::string_view loader, std::string_view minecraft);

// shared/versions/<id>/<id>.json; an id that is not a plain name is `InvalidData`.
Result<std::filesystem::path> fabric_profile_path(const std::filesystem::path& data_root, std::string_view id);

// The written form: two-space indentation, every object's keys in byte
// order, an absent "sha1" or "size" written as null.
std::string fabric_profile_text(const FabricProfile& profile);

// Writes the written form under the launcher's id for the pair.
Status save_fabric_profile(const std::filesystem::path& data_root, std::string_view loader, std::string_view minecraft,
                           const FabricProfile& profile);

// The saved profile of the pair, or none: a missing or unreadable file
// silently, a corrupt one after the warning "saved Fabric profile is
// corrupt, ignoring it" (the file stays). Blocking; never fails.
std::optional<FabricProfile> load_saved_fabric_profile(const std::filesystem::path& data_root,
                                                       std::string_view minecraft, std::string_view loader);

// The merge, on the values of a launch it rewrites: the version's id and
// main class become the profile's, its argument lists gain the profile's
// (each plain, after the version's own), and the classpath becomes the
// loader's jars followed by the vanilla jars that lie under none of the
// loader's library folders. An invalid coordinate is `InvalidData` and
// leaves both untouched.
Status merge_fabric_into(VersionJson& version, std::vector<std::filesystem::path>& classpath,
                         const FabricProfile& fabric, const std::filesystem::path& data_root);

}  // namespace corv::install

namespace corv::json {

template <>
struct Record<install::FabricArguments> {
    static constexpr std::string_view name = "FabricArguments";
    static constexpr auto fields = std::make_tuple(defaulted_or_null("game", &install::FabricArguments::game),
                                                   defaulted_or_null("jvm", &install::FabricArguments::jvm));
};

template <>
struct Record<install::FabricLibrary> {
    static constexpr std::string_view name = "FabricLibrary";
    static constexpr auto fields = std::make_tuple(
        required("name", &install::FabricLibrary::name), required("url", &install::FabricLibrary::url),
        optional("sha1", &install::FabricLibrary::sha1), optional("size", &install::FabricLibrary::size));
};

template <>
struct Record<install::FabricProfile> {
    static constexpr std::string_view name = "FabricProfile";
    static constexpr auto fields = std::make_tuple(
        required("id", &install::FabricProfile::id), required("inheritsFrom", &install::FabricProfile::inheritsFrom),
        required("mainClass", &install::FabricProfile::mainClass),
        defaulted_or_null("arguments", &install::FabricProfile::arguments),
        defaulted_or_null("libraries", &install::FabricProfile::libraries));
};

}  // namespace corv::json
