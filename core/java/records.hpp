// The two documents of the game vendor's Java runtime service: the index of
// runtimes per platform and component, and one runtime's manifest of files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/json.hpp"
#include "core/net/download_info.hpp"

namespace corv::java {

struct RuntimeVersion {
    std::string name;
};

struct RuntimeEntry {
    DownloadInfo manifest;
    RuntimeVersion version;
};

// Platform key → component → entries; only the first entry of a list is used.
using RuntimeIndex = std::map<std::string, std::map<std::string, std::vector<RuntimeEntry>>>;

struct RuntimeDownloads {
    DownloadInfo raw;
};

struct RuntimeFile {
    enum class Type { Directory, File, Link };
    Type type = Type::Directory;
    RuntimeDownloads downloads;  // File
    bool executable = false;     // File
    std::string target;          // Link: the link's content, as written
};

struct RuntimeManifest {
    // Path inside the runtime ("/"-separated, relative) → what stands there.
    std::map<std::string, RuntimeFile> files;
};

// The variants of a runtime file as the document spells them, each a record
// of its own keys; the type tag is read separately.
struct RuntimeFileEntry {
    RuntimeDownloads downloads;
    bool executable = false;
};
struct RuntimeLinkEntry {
    std::string target;
};

}  // namespace corv::java

namespace corv::json {

template <>
struct Record<java::RuntimeVersion> {
    static constexpr std::string_view name = "RuntimeVersion";
    static constexpr auto fields = std::make_tuple(required("name", &java::RuntimeVersion::name));
};

template <>
struct Record<java::RuntimeEntry> {
    static constexpr std::string_view name = "RuntimeEntry";
    static constexpr auto fields = std::make_tuple(required("manifest", &java::RuntimeEntry::manifest),
                                                   required("version", &java::RuntimeEntry::version));
};

template <>
struct Record<java::RuntimeDownloads> {
    static constexpr std::string_view name = "RuntimeDownloads";
    static constexpr auto fields = std::make_tuple(required("raw", &java::RuntimeDownloads::raw));
};

template <>
struct Record<java::RuntimeFileEntry> {
    static constexpr std::string_view name = "variant RuntimeFile::File";
    static constexpr auto fields = std::make_tuple(required("downloads", &java::RuntimeFileEntry::downloads),
                                                   defaulted("executable", &java::RuntimeFileEntry::executable));
};

template <>
struct Record<java::RuntimeLinkEntry> {
    static constexpr std::string_view name = "variant RuntimeFile::Link";
    static constexpr auto fields = std::make_tuple(required("target", &java::RuntimeLinkEntry::target));
};

template <>
struct Codec<java::RuntimeFile> {
    static constexpr std::string_view expected = "internally tagged enum RuntimeFile";

    // The tag decides which variant reads the rest, so the value is buffered
    // first. Object form: the members other than "type", kept in order with
    // repeats (the variant's reader refuses a repeated key). Positional form:
    // the tag, then the variant's fields in order.
    template <class Src>
    static bool read(Src& s, java::RuntimeFile& out) {
        Kind k = s.peek();
        std::optional<std::string> tag;
        Value rest;
        if (k == Kind::Object) {
            rest = Value::object();
            bool ok = for_each_member(s, [&](std::string_view key) {
                if (key == "type") {
                    if (tag) return s.fail("duplicate field `type`"), false;
                    tag.emplace();
                    return Codec<std::string>::read(s, *tag);
                }
                Value v;
                if (!Codec<Value>::read(s, v)) return false;
                rest.as_object().emplace_back(std::string(key), std::move(v));
                return true;
            });
            if (!ok) return false;
            if (!tag) return s.fail("missing field `type`"), false;
        } else if (k == Kind::Array) {
            Value whole;
            if (!Codec<Value>::read(s, whole)) return false;
            auto items = whole.as_array();
            if (items.empty()) return s.fail("invalid length 0, expected internally tagged enum RuntimeFile"), false;
            if (!items.front().is_string())
                return s.fail(fmt::format("invalid type: {}, expected variant identifier", describe_value(items.front()))),
                       false;
            tag = items.front().as_string();
            items.erase(items.begin());
            rest = Value(std::move(items));
        } else {
            return s.fail_invalid_type(expected), false;
        }

        std::optional<Error> err;
        if (*tag == "directory") {
            out = java::RuntimeFile{};
        } else if (*tag == "file") {
            java::RuntimeFileEntry file;
            err = read_value(rest, file);
            if (!err) {
                out = java::RuntimeFile{};
                out.type = java::RuntimeFile::Type::File;
                out.downloads = std::move(file.downloads);
                out.executable = file.executable;
            }
        } else if (*tag == "link") {
            java::RuntimeLinkEntry link;
            err = read_value(rest, link);
            if (!err) {
                out = java::RuntimeFile{};
                out.type = java::RuntimeFile::Type::Link;
                out.target = std::move(link.target);
            }
        } else {
            s.fail(fmt::format("unknown variant `{}`, expected one of `directory`, `file`, `link`", *tag));
            return false;
        }
        if (err) return s.fail(err->message), false;
        return true;
    }
};

template <>
struct Record<java::RuntimeManifest> {
    static constexpr std::string_view name = "RuntimeManifest";
    static constexpr auto fields = std::make_tuple(required("files", &java::RuntimeManifest::files));
};

}  // namespace corv::json
