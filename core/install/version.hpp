// The game's version metadata as the launcher reads it: the version manifest,
// one version JSON per version and the asset index. Only the fields named
// here are kept; every other key of these documents is skipped, so nothing
// outside these records takes part in installing or launching.
//
// The launcher never writes them back: a version JSON and an asset index stay
// on disk as downloaded and are read again from those bytes with
// `json::from_text` (a document that does not read is `InvalidData`); the
// manifest is read from its response (`get_json`, where it is `Network`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/unit_variant.hpp"
#include "core/net/download_info.hpp"

namespace corv::install {

struct Latest {
    std::string release;
    std::string snapshot;
};

struct VersionEntry {
    std::string id;
    std::string type;
    std::string url;
    std::string sha1;
    std::string releaseTime;
};

struct VersionManifest {
    Latest latest;
    std::vector<VersionEntry> versions;
};

enum class RuleAction { Allow, Disallow };

struct OsRule {
    std::optional<std::string> name;  // "windows", "osx" or "linux"
    std::optional<std::string> arch;
    std::optional<std::string> version;  // read, never evaluated
};

struct Rule {
    RuleAction action = RuleAction::Allow;
    std::optional<OsRule> os;
    std::optional<std::map<std::string, bool>> features;
};

// An argument used only when its rules allow it. In the document one text or
// a list of texts; kept as a list either way.
struct ConditionalArgument {
    std::vector<Rule> rules;
    std::vector<std::string> value;
};

// One entry of an argument list: plain text (its placeholders filled in at
// launch) or a conditional entry.
struct Argument {
    std::variant<std::string, ConditionalArgument> value;

    const std::string* plain() const { return std::get_if<std::string>(&value); }
    const ConditionalArgument* conditional() const { return std::get_if<ConditionalArgument>(&value); }
};

struct Arguments {
    std::vector<Argument> game;
    std::vector<Argument> jvm;
};

struct AssetIndexRef {
    std::string id;
    std::string sha1;
    std::uint64_t size = 0;
    std::uint64_t totalSize = 0;
    std::string url;
};

struct VersionDownloads {
    DownloadInfo client;
};

struct JavaVersion {
    std::string component;
    std::uint32_t majorVersion = 0;
};

struct Artifact {
    std::string path;  // below the libraries folder, "/"-separated
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
};

struct LibraryDownloads {
    std::optional<Artifact> artifact;
};

struct Library {
    std::string name;  // Maven-style coordinate
    std::optional<LibraryDownloads> downloads;
    std::vector<Rule> rules;  // empty: always applies
};

struct LoggingFile {
    std::string id;
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
};

struct LoggingClient {
    std::string argument;  // "${path}" stands for the configuration file
    LoggingFile file;
    std::string type;
};

struct Logging {
    std::optional<LoggingClient> client;
};

struct VersionJson {
    std::string id;
    std::string type;
    std::string mainClass;
    Arguments arguments;
    AssetIndexRef assetIndex;
    std::string assets;
    VersionDownloads downloads;
    JavaVersion javaVersion;
    std::vector<Library> libraries;
    std::optional<Logging> logging;
};

struct AssetObject {
    std::string hash;
    std::uint64_t size = 0;
};

struct AssetIndex {
    std::map<std::string, AssetObject> objects;
};

}  // namespace corv::install

namespace corv::json {

// "allow" or "disallow", as a string or as an object whose one key is one of
// them with the value null (`UnitVariantCodec`).
template <>
struct EnumTags<install::RuleAction> {
    static constexpr std::array tags = {std::pair{std::string_view("allow"), install::RuleAction::Allow},
                                        std::pair{std::string_view("disallow"), install::RuleAction::Disallow}};
};

// One text or a list of texts.
struct ArgValueCodec {
    static constexpr std::string_view expected = "a string or a sequence of strings";
    template <class Src>
    static bool read(Src& s, std::vector<std::string>& out) {
        if (s.peek() == Kind::String) {
            out.assign(1, std::string());
            return s.read_string(out.front());
        }
        if (s.peek() == Kind::Array) return Codec<std::vector<std::string>>::read(s, out);
        return s.fail_invalid_type(expected), false;
    }
};

template <>
struct Record<install::Latest> {
    static constexpr std::string_view name = "Latest";
    static constexpr auto fields = std::make_tuple(required("release", &install::Latest::release),
                                                   required("snapshot", &install::Latest::snapshot));
};

template <>
struct Record<install::VersionEntry> {
    static constexpr std::string_view name = "VersionEntry";
    static constexpr auto fields = std::make_tuple(
        required("id", &install::VersionEntry::id), required("type", &install::VersionEntry::type),
        required("url", &install::VersionEntry::url), required("sha1", &install::VersionEntry::sha1),
        required("releaseTime", &install::VersionEntry::releaseTime));
};

template <>
struct Record<install::VersionManifest> {
    static constexpr std::string_view name = "VersionManifest";
    static constexpr auto fields = std::make_tuple(required("latest", &install::VersionManifest::latest),
                                                   required("versions", &install::VersionManifest::versions));
};

template <>
struct Record<install::OsRule> {
    static constexpr std::string_view name = "OsRule";
    static constexpr auto fields =
        std::make_tuple(optional("name", &install::OsRule::name), optional("arch", &install::OsRule::arch),
                        optional("version", &install::OsRule::version));
};

template <>
struct Record<install::Rule> {
    static constexpr std::string_view name = "Rule";
    static constexpr auto fields =
        std::make_tuple(required<UnitVariantCodec<install::RuleAction>>("action", &install::Rule::action), optional("os", &install::Rule::os),
                        optional("features", &install::Rule::features));
};

template <>
struct Record<install::ConditionalArgument> {
    static constexpr std::string_view name = "Conditional";
    static constexpr auto fields =
        std::make_tuple(required("rules", &install::ConditionalArgument::rules),
                        required<ArgValueCodec>("value", &install::ConditionalArgument::value));
};

// Tried as a string, then as a conditional object (never in positional
// form); the inner cause of a failure is not reported.
template <>
struct Codec<install::Argument> {
    static constexpr std::string_view expected = "untagged enum Argument";
    static constexpr std::string_view unmatched = "data did not match any variant of untagged enum Argument";

    template <class Src>
    static bool read(Src& s, install::Argument& out) {
        Kind kind = s.peek();
        if (kind == Kind::String) {
            std::string text;
            if (!s.read_string(text)) return false;
            out.value = std::move(text);
            return true;
        }
        // The entry is read whole first (a fault in its JSON is reported as
        // such), then matched against the object form.
        Value buffered;
        if (!buffer(s, buffered)) return false;
        install::ConditionalArgument conditional;
        if (kind != Kind::Object || read_value<install::ConditionalArgument, ConditionalObject>(buffered, conditional))
            return s.fail(std::string(unmatched)), false;
        out.value = std::move(conditional);
        return true;
    }

private:
    // As `Codec<Value>`, but an object keeps a key given twice, so that the
    // record reader still refuses a field given twice and a map keeps its
    // last value, as when reading from the text.
    template <class Src>
    static bool buffer(Src& s, Value& out) {
        switch (s.peek()) {
            case Kind::Array: {
                Value::Array elements;
                if (!for_each_element(s, [&] { return buffer(s, elements.emplace_back()); })) return false;
                out = Value(std::move(elements));
                return true;
            }
            case Kind::Object: {
                Value::Object members;
                bool ok = for_each_member(s, [&](std::string_view key) {
                    members.emplace_back(std::string(key), Value());
                    return buffer(s, members.back().second);
                });
                if (!ok) return false;
                out = Value(std::move(members));
                return true;
            }
            default: return Codec<Value>::read(s, out);
        }
    }

    struct ConditionalObject {
        template <class Src>
        static bool read(Src& s, install::ConditionalArgument& out) {
            return Codec<install::ConditionalArgument>::read_object(s, out);
        }
    };
};

template <>
struct Record<install::Arguments> {
    static constexpr std::string_view name = "Arguments";
    static constexpr auto fields =
        std::make_tuple(required("game", &install::Arguments::game), required("jvm", &install::Arguments::jvm));
};

template <>
struct Record<install::AssetIndexRef> {
    static constexpr std::string_view name = "AssetIndexRef";
    static constexpr auto fields = std::make_tuple(
        required("id", &install::AssetIndexRef::id), required("sha1", &install::AssetIndexRef::sha1),
        required("size", &install::AssetIndexRef::size), required("totalSize", &install::AssetIndexRef::totalSize),
        required("url", &install::AssetIndexRef::url));
};

template <>
struct Record<install::VersionDownloads> {
    static constexpr std::string_view name = "VersionDownloads";
    static constexpr auto fields = std::make_tuple(required("client", &install::VersionDownloads::client));
};

template <>
struct Record<install::JavaVersion> {
    static constexpr std::string_view name = "JavaVersion";
    static constexpr auto fields = std::make_tuple(required("component", &install::JavaVersion::component),
                                                   required("majorVersion", &install::JavaVersion::majorVersion));
};

template <>
struct Record<install::Artifact> {
    static constexpr std::string_view name = "Artifact";
    static constexpr auto fields =
        std::make_tuple(required("path", &install::Artifact::path), required("sha1", &install::Artifact::sha1),
                        required("size", &install::Artifact::size), required("url", &install::Artifact::url));
};

template <>
struct Record<install::LibraryDownloads> {
    static constexpr std::string_view name = "LibraryDownloads";
    static constexpr auto fields = std::make_tuple(optional("artifact", &install::LibraryDownloads::artifact));
};

template <>
struct Record<install::Library> {
    static constexpr std::string_view name = "Library";
    static constexpr auto fields =
        std::make_tuple(required("name", &install::Library::name), optional("downloads", &install::Library::downloads),
                        defaulted("rules", &install::Library::rules));
};

template <>
struct Record<install::LoggingFile> {
    static constexpr std::string_view name = "LoggingFile";
    static constexpr auto fields =
        std::make_tuple(required("id", &install::LoggingFile::id), required("sha1", &install::LoggingFile::sha1),
                        required("size", &install::LoggingFile::size), required("url", &install::LoggingFile::url));
};

template <>
struct Record<install::LoggingClient> {
    static constexpr std::string_view name = "LoggingClient";
    static constexpr auto fields = std::make_tuple(required("argument", &install::LoggingClient::argument),
                                                   required("file", &install::LoggingClient::file),
                                                   required("type", &install::LoggingClient::type));
};

template <>
struct Record<install::Logging> {
    static constexpr std::string_view name = "Logging";
    static constexpr auto fields = std::make_tuple(optional("client", &install::Logging::client));
};

template <>
struct Record<install::VersionJson> {
    static constexpr std::string_view name = "VersionJson";
    static constexpr auto fields = std::make_tuple(
        required("id", &install::VersionJson::id), required("type", &install::VersionJson::type),
        required("mainClass", &install::VersionJson::mainClass), required("arguments", &install::VersionJson::arguments),
        required("assetIndex", &install::VersionJson::assetIndex), required("assets", &install::VersionJson::assets),
        required("downloads", &install::VersionJson::downloads),
        required("javaVersion", &install::VersionJson::javaVersion),
        required("libraries", &install::VersionJson::libraries), optional("logging", &install::VersionJson::logging));
};

template <>
struct Record<install::AssetObject> {
    static constexpr std::string_view name = "AssetObject";
    static constexpr auto fields =
        std::make_tuple(required("hash", &install::AssetObject::hash), required("size", &install::AssetObject::size));
};

template <>
struct Record<install::AssetIndex> {
    static constexpr std::string_view name = "AssetIndex";
    static constexpr auto fields = std::make_tuple(required("objects", &install::AssetIndex::objects));
};

}  // namespace corv::json
