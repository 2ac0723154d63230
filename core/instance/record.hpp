// The per-mode record of the installed game, `instance.json` in the mode's
// instance folder (`instance_record_path`), and the install state derived
// from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/json/tagged.hpp"
#include "core/modes/mode.hpp"
#include "core/result.hpp"

namespace corv {

struct InstanceRecord {
    std::string minecraft;           // game version of the last successful install
    std::uint64_t installedAtMs = 0;  // when it was made, ms since the Unix epoch
    std::uint64_t playtimeMs = 0;     // total time the mode's game has run
    // The SHA-1 of the version's document that install completed this data
    // folder's stores for (its libraries and asset index). The versions
    // folder may be shared with another data folder, which may switch the
    // document in place; the libraries and assets here were checked for this
    // one. None in a record written before it was kept.
    std::optional<std::string> versionSha1;
    friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

// A mode's install state as the front-end sees it.
struct InstallStatus {
    enum class State { NotInstalled, UpdateAvailable, Ready };
    State state = State::NotInstalled;
    std::string installed;  // the recorded version, for UpdateAvailable only
    friend bool operator==(const InstallStatus&, const InstallStatus&) = default;
};

// Every operation on a mode's record refuses a mode id that is not a plain
// name (`InvalidData`): it names a folder below the data folder.

// None when the file is missing, or unreadable as a record (then a warning is
// logged and the mode counts as not installed), or not a data file at all
// (then it is set aside); other read failures, and a set-aside that fails, `Io`.
Result<std::optional<InstanceRecord>> read_instance_record(const std::filesystem::path& data_root,
                                                           std::string_view mode_id);

// Replaces `instance.json` as a whole, with all its keys.
Status write_instance_record(const std::filesystem::path& data_root, std::string_view mode_id,
                             const InstanceRecord& record);

// Records a successful install of `version` now, completed for the document
// whose SHA-1 is `version_sha1` (when known); the play time so far is kept
// (a corrupt record's is lost). A record that names `version` already keeps
// the time of that install, and one that would read the same is not written:
// every check of an installed mode would otherwise write and flush it.
// `vouch` (when given) runs first, told whether the record is to be written,
// and puts on disk the files the record vouches for (which ones: `vouch_for`,
// core/launcher/jobs.cpp).
using VouchFor = std::function<Status(bool record_written)>;
Status mark_installed(const std::filesystem::path& data_root, std::string_view mode_id, std::string_view version,
                      const VouchFor& vouch = {}, std::optional<std::string> version_sha1 = std::nullopt);

// Adds a run's time to the record and gives the new total, saturating. A
// mode without a readable record collects nothing: 0, and no file is made.
Result<std::uint64_t> add_playtime(const std::filesystem::path& data_root, std::string_view mode_id,
                                   std::uint64_t ms);

// Deletes the mode's instance folder with everything in it; a missing folder
// counts as removed. Links inside go as links, never followed.
Status remove_instance(const std::filesystem::path& data_root, std::string_view mode_id);

// The mode's total play time in milliseconds; 0 without a record.
Result<std::uint64_t> read_playtime(const std::filesystem::path& data_root, std::string_view mode_id);

// Not installed without a record; update available when the record names
// another game version; ready when it names the mode's version and that
// version's client jar is in place.
Result<InstallStatus> instance_install_status(const std::filesystem::path& data_root, const modes::GameMode& mode);


}  // namespace corv

template <>
struct corv::json::EnumTags<corv::InstallStatus::State> {
    using S = corv::InstallStatus::State;
    static constexpr std::array<std::pair<std::string_view, S>, 3> tags{{
        {"notInstalled", S::NotInstalled},
        {"updateAvailable", S::UpdateAvailable},
        {"ready", S::Ready},
    }};
};

template <>
struct corv::json::Tagged<corv::InstallStatus> {
    using T = corv::InstallStatus;
    static constexpr std::string_view name = "InstallStatus";
    static constexpr std::string_view tag_key = "state";
    static constexpr auto tag = &T::state;
    static constexpr auto cases = std::make_tuple(tagged_case(T::State::NotInstalled),
                                                  tagged_case(T::State::UpdateAvailable, required("installed", &T::installed)),
                                                  tagged_case(T::State::Ready));
};

template <>
struct corv::json::Record<corv::InstanceRecord> {
    static constexpr std::string_view name = "InstanceRecord";
    static constexpr auto fields = std::make_tuple(required("minecraft", &corv::InstanceRecord::minecraft),
                                                   required("installedAtMs", &corv::InstanceRecord::installedAtMs),
                                                   defaulted("playtimeMs", &corv::InstanceRecord::playtimeMs),
                                                   optional_omit("versionSha1", &corv::InstanceRecord::versionSha1));
};
