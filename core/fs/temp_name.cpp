/*
 * Builds names from a target, 32 hex digits and a suffix, takes them apart again, and decides
 * whose a leftover is. NamesFor picks the owner whose identity goes into a new id, and its rule
 * method picks the matching LeftoverRule. The parsers measure from the end of a name, so dots in
 * the target do no harm, and they return views into the caller's string, which must outlive them.
 */
#include "core/fs/temp_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/fs/identity_record.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kHexDigits = 32;
// ".<32 hex>.part" after the target's name.
constexpr std::size_t kTail = 1 + kHexDigits + kSuffix.size();

std::optional<DataIdentity> owner_above(const fs::path& folder) {
    auto found = data_folder_of(folder);
    if (!found) return std::nullopt;
    return std::move(found->identity);
}

}  // namespace

LeftoverRule::LeftoverRule(const fs::path& folder) : owner_(owner_above(folder)) {}

LeftoverRule LeftoverRule::every() {
    LeftoverRule rule;
    rule.every_ = true;
    return rule;
}

LeftoverRule LeftoverRule::of_owner(const DataIdentity& owner) {
    LeftoverRule rule;
    rule.owner_ = owner;
    return rule;
}

bool LeftoverRule::ours(std::string_view id, std::uint64_t inode) const {
    if (every_) return true;
    return owner_ && owner_->owns(id, inode);
}

// Cheapest test first: a marked id needs no stat call. Only an id that may have been inherited
// needs the entry's inode, and a failed stat counts as not ours.
bool LeftoverRule::ours_at(int dir, const char* name, std::string_view id) const {
    if (every_) return true;
    if (!owner_) return false;
    if (owner_->marked(id)) return true;
    if (!owner_->may_have_inherited(id)) return false;
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && owner_->owns(id, st.st_ino);
}

bool LeftoverRule::ours_at(const fs::path& path, std::string_view id) const {
    return ours_at(AT_FDCWD, path.c_str(), id);
}

NamesFor NamesFor::outside(DataIdentity owner) {
    NamesFor names;
    names.outside_ = std::move(owner);
    return names;
}

std::string NamesFor::name_id(const fs::path& folder) const {
    if (auto found = data_folder_of(folder)) return name_id_for(found->identity);
    if (outside_) return name_id_for(*outside_);
    return unmarked_name_id();
}

// Keeps the precedence of name_id: a data folder found above `folder` wins over the named owner,
// so names and rule agree.
LeftoverRule NamesFor::rule(const fs::path& folder) const {
    if (outside_ && !data_folder_of(folder)) return LeftoverRule::of_owner(*outside_);
    return LeftoverRule(folder);
}

std::string name_id_in(const fs::path& folder) { return NamesFor().name_id(folder); }

std::string_view temporary_id(std::string_view name) {
    if (!is_temporary(name)) return {};
    return name.substr(name.size() - kTail + 1, kHexDigits);
}

std::string_view temporary_target(std::string_view name) {
    if (!is_temporary(name)) return {};
    return name.substr(0, name.size() - kTail);
}

std::optional<std::string_view> leftover_id(std::string_view name) {
    if (is_temporary(name)) return temporary_id(name);
    // At least one character must stand before the dot; the size test also keeps the index from
    // wrapping below zero.
    if (name.size() <= 1 + kHexDigits || name[name.size() - kHexDigits - 1] != '.') return std::nullopt;
    const auto id = name.substr(name.size() - kHexDigits);
    if (!is_hex_id(id)) return std::nullopt;
    return id;
}

std::string temporary_name(const fs::path& folder, std::string_view target_name, const NamesFor& names) {
    std::string name(target_name);
    name.append(".").append(names.name_id(folder)).append(kSuffix);
    return name;
}

fs::path temporary_path_for(const fs::path& target, const NamesFor& names) {
    return target.parent_path() / temporary_name(target.parent_path(), target.filename().native(), names);
}

bool is_temporary(std::string_view name) {
    // The tail is 1 + 32 + 5 = 38 characters, so a name of 38 has no target and is refused. For
    // the target a.jar the name has 43: dot at index 5, id from 6 to 37.
    if (name.size() <= kTail || !name.ends_with(kSuffix) || name[name.size() - kTail] != '.') return false;
    return is_hex_id(name.substr(name.size() - kTail + 1, kHexDigits));
}

}  // namespace corv
