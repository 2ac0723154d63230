#include "core/fs/temp_name.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <random>

#include <openssl/rand.h>

#include "core/digest/digest.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kHexDigits = 32;
// ".<32 hex>.part" after the target's name.
constexpr std::size_t kTail = 1 + kHexDigits + kSuffix.size();
constexpr std::size_t kMarkDigits = 8;
constexpr std::size_t kCheckDigits = 4;

// The check digits that follow a mark: a name whose first 8 digits are not
// followed by its mark's check digits carries no mark (one in 65,536 random
// ones seems to, and is then nobody's we know: it stays).
std::string check_of(std::string_view mark) {
    return sha1_hex(std::string("data folder mark ").append(mark)).substr(0, kCheckDigits);
}

std::string_view mark_of_identity(std::string_view identity) { return identity.substr(0, kMarkDigits); }

// The mark `id` carries, if any.
std::optional<std::string_view> mark_in(std::string_view id) {
    if (id.size() < kMarkDigits + kCheckDigits) return std::nullopt;
    const auto mark = id.substr(0, kMarkDigits);
    if (id.substr(kMarkDigits, kCheckDigits) != check_of(mark)) return std::nullopt;
    return mark;
}

// Whether `folder` is reached from `root`, a folder at or above it, without
// a link: every folder between them, and `folder` itself, a real one.
bool reached_without_link(const fs::path& root, const fs::path& folder) {
    const fs::path relative = folder.lexically_relative(root);
    if (relative.empty()) return false;
    fs::path at = root;
    for (const auto& part : relative) {
        if (part == ".") continue;
        if (part == "..") return false;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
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

std::string name_id_for(const DataIdentity& owner) {
    const std::string mark(mark_of_identity(owner.id));
    return mark + check_of(mark) + random_hex_id().substr(kMarkDigits + kCheckDigits);
}

std::string name_id_in(const fs::path& folder) {
    if (auto found = data_folder_of(folder)) return name_id_for(found->identity);
    for (;;)
        if (std::string id = random_hex_id(); !mark_in(id)) return id;
}

LeftoverRule::LeftoverRule(const fs::path& folder) {
    auto found = data_folder_of(folder);
    if (!found) return;
    mark_ = std::string(mark_of_identity(found->identity.id));
    for (const auto& id : found->identity.brought_along) brought_along_.emplace_back(mark_of_identity(id));
    std::error_code ec;
    fs::path normal = fs::absolute(folder, ec).lexically_normal();
    if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
    own_real_folder_ = !ec && reached_without_link(found->root, normal);
}

LeftoverRule LeftoverRule::of_owner(const DataIdentity& owner) {
    LeftoverRule rule;
    rule.mark_ = std::string(mark_of_identity(owner.id));
    return rule;
}

bool LeftoverRule::ours(std::string_view id) const {
    if (!mark_) return false;
    const auto mark = mark_in(id);
    if (!mark) return own_real_folder_;
    if (*mark == *mark_) return true;
    return own_real_folder_ && std::find(brought_along_.begin(), brought_along_.end(), *mark) != brought_along_.end();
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

std::string temporary_name(const fs::path& folder, std::string_view target_name, const DataIdentity* owner) {
    std::string name(target_name);
    name.append(".").append(owner ? name_id_for(*owner) : name_id_in(folder)).append(kSuffix);
    return name;
}

fs::path temporary_path_for(const fs::path& target, const DataIdentity* owner) {
    return target.parent_path() / temporary_name(target.parent_path(), target.filename().native(), owner);
}

bool is_temporary(std::string_view name) {
    if (name.size() <= kTail || !name.ends_with(kSuffix) || name[name.size() - kTail] != '.') return false;
    for (char c : name.substr(name.size() - kTail + 1, kHexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corv
