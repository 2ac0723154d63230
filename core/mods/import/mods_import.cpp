/*
 * Finds mods folders outside the current mode, works out which Modrinth projects their jars belong
 * to, and copies chosen jars into the mode. For the listing, `mods_import_sources` gathers the
 * candidates and hashes their jars on the blocking pool, sends the distinct digests to two
 * concurrent look-ups, fetches the projects' metadata, and then sorts the jars using the mode's
 * own projects. Candidates and their hashes travel as two parallel vectors matched by index.
 * `copy_mod_jars` is separate and blocking: it takes no result of the listing but checks each path
 * afresh before writing.
 */
#include "core/mods/import/mods_import.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/inside.hpp"
#include "core/log.hpp"
#include "core/mods/files.hpp"
#include "core/paths.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corv_core::mods";

// A path that is missing or cannot be examined counts as no directory, so a candidate without a
// readable "mods" folder simply drops out of the listing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A path that cannot go into JSON never reaches a listing: it could not be
// handed back to an import.
bool listable(const fs::path& p) {
    if (packs::is_utf8_path(p)) return true;
    log::warn(kTarget, "left out of the import sources: its path is not UTF-8", {{"path", path_text(p)}});
    return false;
}

// Far above any real mod: one jar larger than this is not hashed.
constexpr std::uint64_t kJarSizeCap = std::uint64_t{1} << 30;

// Feeds the file to the digest chunk by chunk, so a large jar is never held whole in memory. A
// read error, or the reader's refusal, is returned in place of a digest.
Result<std::string> hash_jar(const fs::path& path) {
    Sha1 digest;
    CORV_TRY(packs::read_chosen_chunks(path, kJarSizeCap, [&](std::string_view chunk) -> Status {
        digest.update(chunk);
        return {};
    }));
    return digest.finish_hex();
}

// The jars of one candidate, at that candidate's index. The names keep the sorted order of
// `scan_mod_files`, which decides which jar of a project comes first.
struct HashedJars {
    std::vector<std::pair<std::string, std::string>> files;  // name, SHA-1
};

// Falls back to the project id when there is no metadata or its title is empty, so a row still has
// something to show.
std::string title_of(const std::string& project, const modrinth::ProjectMeta* meta) {
    return meta && !meta->title.empty() ? meta->title : project;
}

// The digests of every candidate's jars, read on the blocking pool.
std::vector<HashedJars> hash_candidates(const std::vector<ImportCandidate>& candidates) {
    std::vector<HashedJars> out;
    for (const auto& c : candidates) {
        HashedJars jars;
        // A jar that cannot be hashed is dropped here without a trace: it reaches no look-up and
        // does not add to the source's `skipped` count either.
        for (auto& name : scan_mod_files(c.mods_dir))
            if (auto sha1 = hash_jar(c.mods_dir / name)) jars.files.emplace_back(std::move(name), std::move(*sha1));
        out.push_back(std::move(jars));
    }
    return out;
}

// Shared by the two look-ups and held through a shared pointer, so it lives as long as either
// still uses it. Both write to it under `mutex`.
struct HashAnswers {
    std::optional<Result<modrinth::VersionsByHash>> compatible, known;
    CancellationToken stop;  // the first failure ends the other look-up
    std::mutex mutex;        // the two may end at once on two threads
    std::optional<CoreError> failure;  // that first failure
};

// One of the two look-ups; its parameters are its own (a coroutine must
// not lean on the captures of the lambda that started it).
Task<void> look_up(std::size_t which, std::shared_ptr<HashAnswers> answers, modrinth::ModrinthClient client,
                   std::vector<std::string> digests, std::string game_version) {
    // 0 asks for the newest Fabric version for the game version of each jar's project, 1 for the
    // version each jar itself belongs to.
    auto request = which == 0 ? modrinth::latest_versions_by_hashes(client, digests, "fabric", game_version)
                              : modrinth::versions_by_hashes(client, digests);
    auto answer = co_await race(answers->stop, std::move(request));
    std::lock_guard lock(answers->mutex);
    // Only the first error is kept. The other look-up may then end with an error merely because it
    // was stopped, and that must not hide the real cause.
    if (!answer && !answers->failure) {
        answers->failure = answer.error();
        answers->stop.cancel();
    }
    (which == 0 ? answers->compatible : answers->known) = std::move(answer);
}

}  // namespace

bool is_mod_file_name(std::string_view name) { return name.ends_with(".jar") || name.ends_with(".jar.disabled"); }

std::vector<ImportCandidate> list_import_instances(const packs::BaseDirs& bases, const fs::path& data_root,
                                                   std::string_view current_mode) {
    std::vector<ImportCandidate> out;
    for (const auto& source : packs::scan_other_launchers(bases)) {
        fs::path mods = source.path / "mods";
        if (is_dir(mods) && listable(mods)) out.push_back({source.label, source.profile.value_or(""), std::move(mods)});
    }
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(instances_dir(data_root), ec), end;
    // An error while opening or advancing ends the loop and keeps the names found so far, so a
    // missing instances folder just adds no candidates. Stray files are collected too, but fall
    // out below for want of a "mods" folder.
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name != current_mode) names.push_back(std::move(name));
    }
    // Directory iteration has no defined order; sorting keeps the listing, and with it the folder
    // a repeated project is shown under, the same from call to call.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        fs::path mods = instance_mods_dir(data_root, name);
        if (is_dir(mods) && listable(mods)) out.push_back({"Corvath", name, std::move(mods)});
    }
    return out;
}

std::vector<std::string> scan_mod_files(const fs::path& mods_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(mods_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A separate error code: a failure to examine one entry skips that entry, whereas sharing
        // `ec` would end the whole scan.
        std::error_code type_ec;
        if (!fs::is_regular_file(it->path(), type_ec)) continue;
        std::string name = it->path().filename().string();
        if (!is_mod_file_name(name) || !listable(it->path())) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Task<Result<std::vector<ModsImportSource>>> mods_import_sources(modrinth::ModrinthClient client, fs::path data_root,
                                                                std::string mode_id, std::string game_version) {
    // The scan and the hashing are file work: both on the blocking pool.
    std::vector<ImportCandidate> candidates;
    auto hashed = co_await run_blocking(
        [&] {
            candidates = list_import_instances(packs::user_base_dirs(), data_root, mode_id);
            return hash_candidates(candidates);
        },
        [](std::string) { return std::vector<HashedJars>{}; });
    // The fallback result is empty although `candidates` may already be filled. Resizing gives
    // every candidate an entry, possibly without jars, so `hashed[i]` is valid in the loop below.
    hashed.resize(candidates.size());

    // The same jar in three folders is asked about once; the set also makes the order of the
    // request stable.
    std::set<std::string> digest_set;
    for (const auto& jars : hashed)
        for (const auto& [name, sha1] : jars.files) digest_set.insert(sha1);
    std::vector<std::string> digests(digest_set.begin(), digest_set.end());

    // The two look-ups at the same time; the first failure fails the whole.
    auto answers = std::make_shared<HashAnswers>();
    auto body = [answers, client, digests, game_version](std::size_t i) {
        return look_up(i, answers, client, digests, game_version);
    };
    co_await run_limited(2, 2, CancellationToken{}, std::move(body));
    // A look-up stores its answer even when it fails, and an error also sets `failure`. Past this
    // check both optionals therefore hold successful results, which the double dereferences rely
    // on.
    if (answers->failure) co_return std::move(*answers->failure);
    const auto& compatible = **answers->compatible;
    const auto& known = **answers->known;

    std::set<std::string> projects;
    for (const auto* answer : {&compatible, &known})
        for (const auto& [digest, version] : *answer) projects.insert(version.project_id);
    std::map<std::string, modrinth::ProjectMeta> metas;
    if (!projects.empty()) {
        auto fetched = co_await modrinth::projects_by_ids(client, std::vector<std::string>(projects.begin(), projects.end()));
        if (!fetched) co_return std::move(fetched).error();
        for (auto& meta : *fetched) metas.emplace(meta.id, std::move(meta));
    }
    auto have = co_await run_blocking_fs([&] { return mode_projects(data_root, mode_id); });
    if (!have) co_return std::move(have).error();

    std::vector<ModsImportSource> out;
    std::set<std::string> listed;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ModsImportSource source{candidates[i].launcher, candidates[i].instance, candidates[i].mods_dir.string(), {}, {}, 0};
        for (const auto& [name, sha1] : hashed[i].files) {
            const modrinth::ProjectVersion* version = nullptr;
            bool installable = false;
            // The compatible answer goes first because a jar that can be installed is usually in
            // both. Its version is then the one proposed for the mode, not necessarily the jar's
            // own.
            if (auto c = compatible.find(sha1); c != compatible.end()) {
                version = &c->second;
                installable = true;
            } else if (auto k = known.find(sha1); k != known.end()) {
                version = &k->second;
            }
            if (!version) {
                ++source.skipped;
                continue;
            }
            const std::string& project = version->project_id;
            // The set spans all sources and both lists. If two folders hold a jar of one project,
            // the second shows nothing for it and does not count it as skipped; a folder with
            // nothing but such repeats is left out entirely.
            if (!listed.insert(project).second) continue;  // listed once, at its first jar
            auto m = metas.find(project);
            const modrinth::ProjectMeta* meta = m == metas.end() ? nullptr : &m->second;
            std::optional<std::string> icon = meta ? meta->icon_url : std::nullopt;
            if (installable) {
                // The pack wins over the player's list: a project in both is `InPack`.
                HitState state = have->pack.contains(project)     ? HitState::InPack
                                 : have->listed.contains(project) ? HitState::Installed
                                                                  : HitState::Installable;
                source.mods.push_back({project, meta ? meta->slug : "", title_of(project, meta), std::move(icon), name,
                                       version->version_number, state});
            } else {
                source.incompatible.push_back({project, title_of(project, meta), std::move(icon), name, version->version_number});
            }
        }
        if (!source.mods.empty() || !source.incompatible.empty() || source.skipped > 0) out.push_back(std::move(source));
    }
    co_return out;
}

Result<CopiedJars> copy_mod_jars(const fs::path& data_root, std::string_view mode_id, const std::vector<fs::path>& paths) {
    const fs::path instance = instance_dir(data_root, mode_id);
    const fs::path mods_dir = instance_mods_dir(data_root, mode_id);
    std::error_code ec;
    fs::create_directories(mods_dir, ec);
    if (ec) return io_error_at(mods_dir, ec);
    // Recomputed for this call: a folder offered a minute ago may be gone.
    const auto offered = packs::offered_game_dirs(data_root);

    // One allowance for the whole call, lowered by each chunk read. After a jar of 500 MiB, the
    // next is read with a cap of 1548 MiB of the 2048.
    CopiedJars done;
    std::uint64_t budget = kForcedImportSizeCap;
    for (const auto& path : paths) {
        const std::string name = packs::file_name_string(path);
        if (name.empty()) continue;
        const fs::path folder = path.parent_path();
        auto refused = [&] {
            return CoreError::invalid_data(fmt::format("{} is not a mod the launcher offered", path_text(path)));
        };
        // The path's form is checked before the disk is touched: a mod file name, valid UTF-8 and
        // a parent folder named exactly "mods".
        if (!is_mod_file_name(name) || !packs::is_utf8_path(path) || folder.filename() != "mods") return refused();
        std::error_code type_ec;
        // Comes before the offered check, so a jar deleted since the listing is reported as
        // missing rather than as never offered.
        if (!fs::is_regular_file(path, type_ec)) return io_error_at(path, IoError{ENOENT, "jar not found"});
        if (!packs::lies_in_offered(path, folder.parent_path(), offered, packs::ChosenKind::File)) return refused();
        // "a.jar.disabled" becomes "a.jar". The name check above lets through just the two
        // endings, so the result always ends in ".jar" and the copy is enabled.
        std::string target = name;
        while (target.ends_with(".disabled")) target.resize(target.size() - std::string_view(".disabled").size());
        const std::string relative = "mods/" + target;
        CORV_TRY(check_plain_name("mod file", target));
        // Anything at the name, whatever its kind, makes the jar skipped. This also covers two
        // chosen jars of the same name: the first is copied and the second passed over.
        auto existing = entry_kind_inside(instance, relative);
        if (!existing) return std::move(existing).error();
        if (*existing != EntryKind::Missing) {
            done.skipped.push_back(target);
            continue;
        }
        // A file that appeared at the name meanwhile is never replaced.
        auto written = write_inside(
            instance, relative,
            [&](const ByteWriter& write) {
                return packs::read_chosen_chunks(path, budget, [&](std::string_view chunk) -> Status {
                    budget -= chunk.size();
                    return write(chunk);
                });
            },
            false);
        // `EEXIST` means the name was taken between the check above and the write, so it counts as
        // skipped like any taken name. Other errors end the call.
        if (!written && written.error().is(CoreError::Kind::Io) && written.error().io_source().os_errno == EEXIST) {
            done.skipped.push_back(target);
            continue;
        }
        CORV_TRY(std::move(written));
        done.copied.push_back(target);
    }
    return done;
}

}  // namespace corv::mods
