// A game version's own folder, "shared/versions/<id>/": its version document
// and the client jar the document names by digest, which every mode of the
// version shares. A document other than the one in place (the version
// re-published, a first install, a document found wrong) is fetched into a
// staging folder beside its place, with the jar it names and whatever else
// it names at a path the document in place names with other bytes; the whole
// is switched in at the end of the install (core/install/version_switch.hpp).
// Until then the version in place stays as it was: an install that fails or
// is killed leaves every mode of the version playable, offline too.
//
// An install that takes the version as it stands holds it shared
// (core/install/version_hold.hpp) from the read of its document to its end:
// everything it writes to the shared stores, and every marker it writes, is
// for the document in place, which no switch changes meanwhile. One that
// fetches a new document holds it from its switch on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/temp_entry.hpp"
#include "core/install/context.hpp"
#include "core/install/version.hpp"
#include "core/install/version_hold.hpp"
#include "core/net/batch.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::install {

class VersionFolder {
public:
    // The version's document, fresh when the manifest can be had (checked
    // against the manifest's SHA-1), else the saved copy (with a warning). A
    // reachable manifest that does not list the version is `UnknownVersion`.
    // A new document waits for its switch while a game of the version runs:
    // the version in place is used, with a warning. The id must be a plain
    // name. The version in place is held before its document is read, and
    // stays held when no new document is fetched; `Busy` when a switch
    // holds it past `kVersionHoldWait`.
    // A staging folder an earlier install of the version left (failed,
    // killed or stopped before its switch) is taken up again with what it
    // fetched, judged by digest as everything is: `leftover`, claimed before
    // the sweeps, or one claimed here.
    static Task<Result<VersionFolder>> resolve(const InstallContext& ctx, std::string id,
                                               std::optional<TempEntry> leftover = std::nullopt);
    // This data folder's leftover staging folder of the version, claimed.
    static std::optional<TempEntry> claim_leftover(const std::filesystem::path& data_root, const std::string& id);

    VersionFolder(VersionFolder&&) = default;
    VersionFolder& operator=(VersionFolder&&) = default;
    // A staging folder not switched in stays for the next install.
    ~VersionFolder();

    const VersionJson& version() const { return version_; }
    VersionJson& version() { return version_; }
    // The document in place, when a new one waits in the staging folder.
    const std::optional<VersionJson>& previous() const { return previous_; }
    // The SHA-1 of the document that was in place when the install began;
    // none when there was none, or it could not be read.
    const std::optional<std::string>& in_place_sha1() const { return in_place_sha1_; }
    // The staging folder of a new document; none when the one in place stays.
    std::optional<std::filesystem::path> staging() const;
    // Where the client jar the document names is (once placed).
    std::filesystem::path client_jar() const;

    // Puts the client jar the document names in the staging folder (the jar
    // in place taken into it first, so an unchanged jar is not fetched
    // again), or judges it in place. Gives what the download found or
    // fetched.
    Task<Result<Fetched>> place_client(const InstallContext& ctx, ProgressSink progress);

    // Switches the staged version in: what `fetched` names (the staged files,
    // and those fetched in place for it) reaches the disk, then, holding the
    // version alone, the switch is decided and completed. `staged` are the
    // files this install staged (library jobs and the asset index it led into
    // the staging folder): any other file waiting there is dropped first.
    // `Busy` when a game of the version started meanwhile, or another
    // install holds the version as it stands: the version in place then
    // stays.
    Task<Status> switch_in(const InstallContext& ctx, const Fetched& fetched, std::vector<std::filesystem::path> staged);
    // What `switch_in` flushes of `fetched` before the switch is decided:
    // below the versions and the libraries stores. A stage may flush its own
    // files so as soon as it ends, beside the others' transfers; the
    // switch's flush of them then costs little. Blocking.
    static Status sync_for_switch(const std::filesystem::path& data_root, const Fetched& fetched);

    // Completes a switch of the version under way (decided, not completed:
    // a killed install's, or another process's), holding the version alone;
    // `Busy` while a game holds it. Nothing when none is under way.
    static Task<Status> complete_under_way(const InstallContext& ctx, const std::string& id);

    // The version held shared for the game that will start from this
    // install's profile: the hold taken when the document was read in place,
    // or one taken now. The document in place is judged by its SHA-1: `Busy`
    // when it is not the one the profile was read from (another process
    // switched the version meanwhile, its folder renamed or its files
    // replaced one by one), or when another process decided a switch it did
    // not complete (completed here first, without the hold).
    Task<Result<SharedVersionHold>> hold(const InstallContext& ctx);

private:
    VersionFolder(std::filesystem::path data_root, std::string id, VersionJson version, std::string sha1)
        : data_root_(std::move(data_root)), id_(std::move(id)), version_(std::move(version)), sha1_(std::move(sha1)) {}

    std::filesystem::path data_root_;
    std::string id_;
    VersionJson version_;
    std::string sha1_;  // of the bytes `version_` was read from
    std::optional<VersionJson> previous_;
    std::optional<TempEntry> staging_;  // the next folder, while the document changes
    std::optional<std::string> in_place_sha1_;
    SharedVersionHold held_;  // from the read in place, when the document stays
};

}  // namespace corv::install
