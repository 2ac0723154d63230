#include "core/mods/modpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "core/fs/inside.hpp"
#include "core/install/fabric.hpp"
#include "core/digest/digest.hpp"
#include "core/packs/zip_entry.hpp"
#include "core/utf8.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

void ZipClose::operator()(zip* z) const {
    if (z) zip_discard(z);  // opened read-only: nothing to write back
}

namespace {

std::string zip_code_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string out = zip_error_strerror(&e);
    zip_error_fini(&e);
    return out;
}

CoreError unreadable_modpack(const fs::path& path, std::string_view reason) {
    return CoreError::mods(fmt::format("{} is not a readable modpack: {}", path_text(path), reason));
}

using packs::ZipFile;

// Streams the entry `name` of the pack `mrpack` to `sink`, stopping past
// `limit` bytes; gives the number of bytes read. A damaged entry fails on its
// last read, naming the entry and the pack.
Result<std::uint64_t> read_entry(zip_file_t* file, std::uint64_t limit, const fs::path& mrpack,
                                 std::string_view name, const std::function<Status(std::string_view)>& sink) {
    return packs::stream_zip_entry(
        file, limit, sink,
        {[&](std::string_view reason) { return unreadable_modpack(mrpack, fmt::format("entry {}: {}", name, reason)); },
         [&] {
             return CoreError::invalid_data(
                 fmt::format("modpack entry {} in {} holds more than {} bytes", name, path_text(mrpack), limit));
         }});
}

// The launcher's own files at an instance root, in lower case.
constexpr std::string_view kLauncherFiles[] = {"mods.lock.json", "mods.json",         "instance.json",
                                               "mods.pending",   "mods.journal.json", "mods.staging"};

bool is_link_entry(zip* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace

Result<ZipArchive> open_mrpack(const fs::path& path, const ModpackLimits& limits) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return io_error_at_errno(path, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return io_error_at_errno(path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return unreadable_modpack(path, "not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > limits.archive) {
        ::close(fd);
        return unreadable_modpack(path, fmt::format("larger than {} bytes", limits.archive));
    }
    int code = 0;
    zip* archive = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive) {
        ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
        return unreadable_modpack(path, zip_code_text(code));
    }
    return ZipArchive(archive);
}

Result<std::string> pinned_loader(const PackIndex& index) {
    auto found = index.dependencies.find("fabric-loader");
    if (found == index.dependencies.end()) return CoreError::mods("the pack pins no Fabric loader");
    CORV_TRY(install::check_loader_version(found->second));
    return found->second;
}

Result<PackIndex> read_mrpack_index(const fs::path& path, const ModpackLimits& limits) {
    auto archive = open_mrpack(path, limits);
    if (!archive) return std::move(archive).error();
    zip* z = archive->get();
    zip_int64_t index = zip_name_locate(z, "modrinth.index.json", ZIP_FL_ENC_RAW);
    ZipFile file(index < 0 ? nullptr : zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
    if (!file) return CoreError::mods(fmt::format("modpack has no index: {}", zip_strerror(z)));
    std::string text;
    auto read = read_entry(file.get(), limits.index, path, "modrinth.index.json", [&](std::string_view piece) {
        text.append(piece);
        return Status();
    });
    if (!read) return std::move(read).error();
    PackIndex pack;
    if (auto err = json::read_text(text, pack))
        return CoreError::invalid_data(
            fmt::format("modrinth.index.json in {} does not parse ({})", path_text(path), err->text()));
    return pack;
}

Result<std::string> check_modpack_path(std::string_view text) {
    auto unsafe = [&] { return CoreError::invalid_data(fmt::format("unsafe path in modpack: {}", text)); };
    if (text.empty() || text.back() == '/' || text.back() == '\\') return unsafe();
    // An archive entry's name is raw bytes: as text, each ill-formed sequence
    // becomes U+FFFD, so the name goes into the lock and reads back. ASCII
    // bytes (the separators, ':', control bytes) are never part of one.
    std::string cleaned = utf8_scrub(text);
    for (char& c : cleaned)
        if (c == '\\') c = '/';
    if (cleaned.front() == '/') return unsafe();
    std::string out;
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return unsafe();
        for (unsigned char c : part)
            if (c == ':' || c < 0x20 || c == 0x7F) return unsafe();
        if (!out.empty()) out += '/';
        out.append(part);
    }
    if (out.empty()) return unsafe();
    // Nothing may stand at or below a launcher file's place: a folder there
    // (from "mods.json/x") would stop the launcher reading the file ever after.
    if (is_launcher_file(std::string_view(out).substr(0, out.find('/')))) return unsafe();
    return out;
}

bool is_launcher_file(std::string_view name) {
    // Compared without regard to ASCII case: on a case-folding folder
    // "MODS.JSON" is the launcher's file.
    auto starts_with_folded = [&](std::string_view own) {
        if (name.size() < own.size()) return false;
        for (std::size_t i = 0; i < own.size(); ++i) {
            const char c = name[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != own[i]) return false;
        }
        return true;
    };
    for (std::string_view own : kLauncherFiles)
        if (starts_with_folded(own) && (name.size() == own.size() || name[own.size()] == '.')) return true;
    return false;
}

namespace {

struct OverrideEntry {
    zip_uint64_t index;
    std::string name;
    std::string relative;  // cleaned, inside the instance
    std::optional<std::uint64_t> declared;  // the size the archive gives, when it gives one
};

CoreError overrides_too_large(const fs::path& mrpack, const ModpackLimits& limits) {
    return CoreError::invalid_data(
        fmt::format("the overrides of {} hold more than {} bytes", path_text(mrpack), limits.overrides));
}

// The override entries in the order they are applied ("overrides/" first,
// then "client-overrides/"), each checked: a safe path, not a link, within
// the size limits as the archive declares them.
Result<std::vector<OverrideEntry>> override_entries(zip* z, const fs::path& mrpack, const ModpackLimits& limits) {
    const zip_int64_t entries = zip_get_num_entries(z, 0);
    std::vector<OverrideEntry> out;
    std::uint64_t declared = 0;
    for (std::string_view prefix : {std::string_view("overrides/"), std::string_view("client-overrides/")}) {
        for (zip_int64_t i = 0; i < entries; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            zip_stat_t st;
            if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
                return CoreError::mods(fmt::format("unreadable modpack entry: {}", zip_strerror(z)));
            std::string_view name = st.name;
            if (name.empty() || name.back() == '/' || name.back() == '\\' || !name.starts_with(prefix)) continue;
            auto relative = check_modpack_path(name.substr(prefix.size()));
            if (!relative) return std::move(relative).error();
            if (is_link_entry(z, index))
                return CoreError::invalid_data(fmt::format("modpack entry {} is a symbolic link", name));
            if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.entry)
                return CoreError::invalid_data(
                    fmt::format("modpack entry {} holds {} bytes, more than {}", name, st.size, limits.entry));
            std::optional<std::uint64_t> size;
            if (st.valid & ZIP_STAT_SIZE) size = st.size;
            declared += size.value_or(0);
            if (declared > limits.overrides) return overrides_too_large(mrpack, limits);
            out.push_back(OverrideEntry{index, std::string(name), std::move(*relative), size});
        }
    }
    return out;
}

// Reads an entry's bytes in pieces into `sink`; gives the size read.
using EntryReader = std::function<Result<std::uint64_t>(const std::function<Status(std::string_view)>& sink)>;

// Every override entry in the order it is applied, handed to `visit` with a
// reader of its bytes. Nothing is kept whole in memory: each entry is capped
// as its bytes come out, and so are all of them together.
Status stream_overrides(const fs::path& mrpack, const ModpackLimits& limits,
                        const std::function<Status(const OverrideEntry&, const EntryReader&)>& visit) {
    auto archive = open_mrpack(mrpack, limits);
    if (!archive) return std::move(archive).error();
    zip* z = archive->get();
    auto entries = override_entries(z, mrpack, limits);
    if (!entries) return std::move(entries).error();
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        ZipFile file(zip_fopen_index(z, entry.index, 0));
        if (!file) return unreadable_modpack(mrpack, fmt::format("entry {}: {}", entry.name, zip_strerror(z)));
        const EntryReader read = [&](const std::function<Status(std::string_view)>& sink) {
            return read_entry(file.get(), limits.entry, mrpack, entry.name, [&](std::string_view piece) -> Status {
                total += piece.size();
                if (total > limits.overrides) return overrides_too_large(mrpack, limits);
                return sink(piece);
            });
        };
        CORV_TRY(visit(entry, read));
    }
    return {};
}

}  // namespace

Result<std::map<std::string, std::string>> check_mrpack_overrides(const fs::path& mrpack, const ModpackLimits& limits) {
    // Every entry is read whole, in pieces and kept nowhere: its CRC is
    // checked at its end, and the bytes that really come out must be what the
    // archive declares and within the limits, so a damaged or lying entry
    // anywhere in the pack refuses it before any file is written.
    std::map<std::string, std::string> shipped;
    CORV_TRY(stream_overrides(mrpack, limits, [&](const OverrideEntry& entry, const EntryReader& read) -> Status {
        StreamDigest digest(StreamDigest::Kind::Sha1);
        auto size = read([&](std::string_view piece) {
            digest.update(piece);
            return Status{};
        });
        if (!size) return std::move(size).error();
        if (entry.declared && *size != *entry.declared)
            return CoreError::invalid_data(fmt::format("modpack entry {} in {} holds {} bytes, not the {} it declares",
                                                       entry.name, path_text(mrpack), *size, *entry.declared));
        shipped[entry.relative] = digest.finish_hex();
        return {};
    }));
    return shipped;
}

Result<std::map<std::string, std::string>> held_mrpack_overrides(const fs::path& mrpack, const fs::path& instance,
                                                                 const ModpackLimits& limits) {
    auto shipped = check_mrpack_overrides(mrpack, limits);
    if (!shipped) return std::move(shipped).error();
    std::map<std::string, std::string> held;
    for (auto& [path, sha1] : *shipped) {
        // A place the sync could not write through holds nothing of the pack's.
        auto here = sha1_inside(instance, path);
        if (here && *here && **here == sha1) held.emplace(path, std::move(sha1));
    }
    return held;
}

Result<std::uint64_t> extract_mrpack_overrides(const fs::path& mrpack, const fs::path& instance,
                                               const ModpackLimits& limits) {
    std::uint64_t count = 0;
    CORV_TRY(stream_overrides(mrpack, limits, [&](const OverrideEntry& entry, const EntryReader& read) -> Status {
        // The declared sizes were checked; the bytes that really come out are counted again.
        CORV_TRY(write_inside(
            instance, entry.relative,
            [&](const ByteWriter& write) -> Status {
                auto size = read(write);
                if (!size) return std::move(size).error();
                return {};
            },
            true, FileFlush::ByCaller));
        ++count;
        return {};
    }));
    return count;
}

}  // namespace corv::mods
