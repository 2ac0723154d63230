#include "core/fs/temp_name.hpp"

#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <openssl/rand.h>

#include "core/digest/digest.hpp"
#include "core/fs/inside.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kHexDigits = 32;
// ".<32 hex>.part" after the target's name.
constexpr std::size_t kTail = 1 + kHexDigits + kSuffix.size();
constexpr std::size_t kMarkDigits = 8;
// The folder of the stores other data folders may share.
constexpr std::string_view kSharedStores = "shared";

// A path as given: absolute, folded, no trailing separator.
fs::path spelt(const fs::path& folder) {
    std::error_code ec;
    fs::path normal = fs::absolute(folder, ec).lexically_normal();
    if (ec) normal = folder.lexically_normal();
    if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::string mark_of_spelling(const fs::path& spelling) { return sha1_hex(spelling.native()).substr(0, kMarkDigits); }

struct DataFolder {
    fs::path spelt;  // as the process was given it
    fs::path real;   // every link resolved
};

// The data folders this process works in. A few at most (one in the
// launcher; a test may open two side by side).
struct DataFolders {
    std::mutex mutex;
    std::vector<DataFolder> known;
};

DataFolders& data_folders() {
    static DataFolders folders;
    return folders;
}

// How a data folder spells `folder`: from its real path, and the path of
// the folder below it (none for a folder below no known data folder).
struct Spelling {
    fs::path real;
    std::optional<fs::path> relative;
};

Spelling spelling_of(const fs::path& given) {
    Spelling spelling{given, std::nullopt};
    auto& folders = data_folders();
    std::lock_guard guard(folders.mutex);
    const DataFolder* best = nullptr;
    for (const auto& known : folders.known) {
        if (known.spelt != given && !lies_within(known.spelt, given)) continue;
        if (!best || known.spelt.native().size() > best->spelt.native().size()) best = &known;
    }
    if (best) {
        fs::path relative = given.lexically_relative(best->spelt);
        spelling.real = relative == "." ? best->real : best->real / relative;
        spelling.relative = std::move(relative);
    }
    return spelling;
}

// Whether a folder at `relative` below its data folder lies outside the
// shared stores.
bool outside_shared_stores(const fs::path& relative) {
    return relative == "." || *relative.begin() != fs::path(kSharedStores);
}

}  // namespace

std::string random_hex_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        thread_local std::mt19937_64 gen{std::random_device{}()};
        for (auto& x : b) x = static_cast<unsigned char>(gen());
    }
    return to_hex(b, sizeof b);
}

void own_data_folder(const fs::path& root) {
    DataFolder folder{spelt(root), {}};
    std::error_code ec;
    folder.real = fs::canonical(folder.spelt, ec);
    if (ec) folder.real = folder.spelt;
    auto& folders = data_folders();
    std::lock_guard guard(folders.mutex);
    // Made known again once it exists, its real path may read now.
    for (auto& known : folders.known)
        if (known.spelt == folder.spelt) {
            known = std::move(folder);
            return;
        }
    folders.known.push_back(std::move(folder));
}

std::string name_id_in(const fs::path& folder) {
    return mark_of_spelling(spelling_of(spelt(folder)).real) + random_hex_id().substr(kMarkDigits);
}

LeftoverRule::LeftoverRule(const fs::path& folder) {
    const fs::path given = spelt(folder);
    const Spelling spelling = spelling_of(given);
    mark_ = mark_of_spelling(spelling.real);
    spelt_mark_ = mark_of_spelling(given);
    if (!spelling.relative || outside_shared_stores(*spelling.relative)) {
        // Reached without a link: where it lies is where it is spelt.
        std::error_code ec;
        own_folder_ = fs::canonical(given, ec) == spelling.real && !ec;
    }
}

LeftoverRule LeftoverRule::below(const fs::path& folder) const {
    const fs::path given = spelt(folder);
    const Spelling spelling = spelling_of(given);
    LeftoverRule rule;
    rule.mark_ = mark_of_spelling(spelling.real);
    rule.spelt_mark_ = mark_of_spelling(given);
    rule.own_folder_ = own_folder_ && (!spelling.relative || outside_shared_stores(*spelling.relative));
    return rule;
}

bool LeftoverRule::ours(std::string_view id) const {
    return own_folder_ || id.starts_with(mark_) || id.starts_with(spelt_mark_);
}

std::string_view temporary_id(std::string_view name) {
    if (!is_temporary(name)) return {};
    return name.substr(name.size() - kTail + 1, kHexDigits);
}

std::string_view temporary_target(std::string_view name) {
    if (!is_temporary(name)) return {};
    return name.substr(0, name.size() - kTail);
}

bool is_kept_staging(std::string_view name) { return temporary_target(name).ends_with(kKeptStagingSuffix); }

std::string temporary_name(const fs::path& folder, std::string_view target_name) {
    std::string name(target_name);
    name.append(".").append(name_id_in(folder)).append(kSuffix);
    return name;
}

fs::path temporary_path_for(const fs::path& target) {
    return target.parent_path() / temporary_name(target.parent_path(), target.filename().native());
}

bool is_temporary(std::string_view name) {
    if (name.size() <= kTail || !name.ends_with(kSuffix) || name[name.size() - kTail] != '.') return false;
    for (char c : name.substr(name.size() - kTail + 1, kHexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corv
