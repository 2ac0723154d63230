// A game version's own folder, "shared/versions/<id>/": its version document
// and the client jar the document names by digest, which every mode of the
// version shares and which change together. A document other than the one
// in place (the version re-published, a first install, a document found
// wrong) is fetched into a temporary folder beside its place, the jar it
// names is put there too, and that folder is switched in whole by one
// exchange: a play never meets a document beside a jar it does not name,
// and an install that fails or is killed leaves the folder as it was.
#pragma once

#include <optional>
#include <string>

#include "core/fs/temp_file.hpp"
#include "core/install/context.hpp"
#include "core/install/version.hpp"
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
    // The id must be a plain name.
    static Task<Result<VersionFolder>> resolve(const InstallContext& ctx, std::string id);

    const VersionJson& version() const { return version_; }
    VersionJson& version() { return version_; }

    // Puts the client jar the document names in place: into the new folder
    // (the jar in place taken into it first, so an unchanged jar is not
    // fetched again), which is then switched in, or judged in place. Gives
    // the document and the jar at their places, for the record that will
    // vouch for them: what the downloads wrote, or found in place.
    Task<Result<Fetched>> place_client(const InstallContext& ctx, ProgressSink progress);

private:
    VersionFolder(std::string id, VersionJson version, std::optional<TempEntry> staging)
        : id_(std::move(id)), version_(std::move(version)), staging_(std::move(staging)) {}

    std::string id_;
    VersionJson version_;
    std::optional<TempEntry> staging_;  // the new folder, when the document changed
};

}  // namespace corv::install
