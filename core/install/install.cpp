#include "core/install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/file_digest.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/install/kept_staging.hpp"
#include "core/install/libraries.hpp"
#include "core/install/version_folder.hpp"
#include "core/install/version_switch.hpp"
#include "core/java/runtime.hpp"
#include "core/log.hpp"
#include "core/net/batch.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/limited.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";

// One job per distinct object hash, in the index's order. Every hash is
// checked before anything is fetched: it becomes a file name and a URL.
Result<std::vector<DownloadJob>> asset_object_jobs(const InstallContext& ctx, const AssetIndex& index) {
    const fs::path objects = asset_objects_dir(ctx.data_root);
    std::vector<DownloadJob> jobs;
    std::set<std::string_view> seen;
    for (const auto& [name, object] : index.objects) {
        const std::string& hash = object.hash;
        if (!is_sha1_hex(hash))
            return CoreError::invalid_data(
                fmt::format("asset index names an object with a hash that is not a SHA-1: {}", hash));
        if (!seen.insert(hash).second) continue;
        const std::string prefix = hash.substr(0, 2);
        jobs.push_back(DownloadJob{fmt::format("{}/{}/{}", ctx.endpoints.asset_objects, prefix, hash),
                                   objects / prefix / hash, hash, object.size, objects, DownloadKind::Asset});
    }
    return jobs;
}

// The asset index and its objects. The index is the store's record: the
// game reads the objects it names, so an index that changes is fetched
// aside and its objects put in place first. The new index of a version
// re-published under the same index id waits in the version's staging
// folder (`waits_in`) for the version's switch, which puts it in place;
// another (a repair's, one found wrong) is then renamed over the old one.
//
// Each of the two markers lies with what it vouches for, since either
// folder may be shared with another data folder while the other is not.
// Beside the index, "<id>.complete" names the SHA-1 of the index put in
// place there whole: what an index shared by id is taken on. In the objects
// folder, `asset_objects_marker_path` says that every object of the index
// with that SHA-1 is there: written once they are on disk, it speaks for
// this data folder's objects whoever put the index in place, and is the
// only proof that skips their check. With `shared_by_id` (the stores were
// checked for the document in place), an index in place under the same id,
// put there whole, stands for the one the document names.
Task<Status> install_assets(const InstallContext& ctx, std::string_view version_id, const AssetIndexRef& ref,
                            const ProgressSink& progress, const std::optional<fs::path>& waits_in,
                            bool shared_by_id) {
    auto index = asset_index_path(ctx.data_root, ref.id);
    if (!index) co_return std::move(index).error();
    // Indexes and objects are two trees of downloads; a killed install's
    // temporaries go from both, whichever this install writes.
    (void)co_await run_blocking_fs([&]() -> Status {
        if (ctx.network.swept) ctx.network.swept->sweep_once(shared_assets_dir(ctx.data_root));
        // The indexes' folder on its own too: the tree's sweep does not
        // follow the player's link to another disk.
        sweep_temporaries(asset_indexes_dir(ctx.data_root));
        return {};
    });
    CORV_CO_TRY(check_document_url(ctx.urls, ref.url));
    const fs::path assets = shared_assets_dir(ctx.data_root);
    const fs::path index_marker = fs::path(*index).replace_extension("complete");

    auto in_place = co_await sha1_file_async(*index);
    auto placed_text = co_await run_blocking_fs(
        [&index_marker]() -> Result<std::optional<std::string>> { return read_marker_text(index_marker); });
    // The index the document names, or the one in place under the same id
    // (`shared_by_id`): another version's install switched a re-published
    // index in there, whole under its marker, and every version naming the
    // id reads that one. Fetching this document's own back over it would
    // only be undone by the other version's next install.
    std::string named = ref.sha1;
    if (shared_by_id && !waits_in && in_place && placed_text && *placed_text &&
        same_digest(**placed_text, *in_place) && !same_digest(*in_place, ref.sha1)) {
        log::info(kLog, "an asset index switched in for another version under the same id stands for this one",
                  {{"index_id", ref.id}});
        named = *in_place;
    }
    auto objects_marker = asset_objects_marker_path(ctx.data_root, named);
    if (!objects_marker) co_return std::move(objects_marker).error();
    auto objects_text = co_await run_blocking_fs(
        [&]() -> Result<std::optional<std::string>> { return read_marker_text(*objects_marker); });
    const bool index_stands = in_place && same_digest(*in_place, named);
    const bool vouched = objects_text && *objects_text && same_digest(**objects_text, named);
    if (index_stands && vouched && !ctx.verify) {
        // A kill between the index's rename into place and its marker's write
        // left the marker missing or naming the index before: it names the
        // index in place again, now judged by its SHA-1. The index reaches
        // the disk first (the killed run may have left it in memory only).
        const bool marked = placed_text && *placed_text && same_digest(**placed_text, named);
        if (marked) co_return Status{};
        co_return co_await run_blocking_fs([&]() -> Status {
            const auto index_entry = paths_below(assets, std::vector<fs::path>{*index});
            CORV_TRY(sync_written(assets, Written{index_entry, index_entry}));
            return write_atomic_if_changed(index_marker, named, false);
        });
    }
    auto take_down_marker = [&]() -> Task<Status> {
        co_return co_await run_blocking_fs([&]() -> Status {
            if (::unlink(objects_marker->c_str()) != 0 && errno != ENOENT)
                return io_error_at_errno(*objects_marker, errno);
            return {};
        });
    };

    // A new index waits in a temporary folder beside its place, or in the
    // version's staging folder.
    std::optional<TempEntry> staging;
    fs::path read_from = *index;
    Fetched fetched;
    if (!index_stands) {
        fs::path within;
        if (waits_in) {
            within = *waits_in;
            read_from = staged_index_path(within, index->filename());
        } else {
            auto folder = co_await run_blocking_fs([&] { return TempEntry::create_folder(*index); });
            if (!folder) co_return std::move(folder).error();
            staging.emplace(std::move(*folder));
            within = staging->path();
            read_from = within / index->filename();
        }
        DownloadJob index_job{ref.url, read_from, ref.sha1, ref.size, within, DownloadKind::Document};
        index_job.max_bytes = kMaxDataFileBytes;
        auto index_fetched = co_await download_with_retries(ctx.network, index_job);
        if (!index_fetched) co_return std::move(index_fetched).error();
        fetched.add_one(read_from, *index_fetched);
    } else {
        fetched.add_one(*index, false);
    }

    // The objects, unless their marker here vouches for them already: then
    // only a repair judges them again.
    const bool check_objects = !vouched || ctx.verify;
    if (check_objects) {
        auto walk = [&]() -> Result<std::vector<DownloadJob>> {
            auto parsed = read_required_json<AssetIndex>(read_from);
            if (!parsed) return std::move(parsed).error();
            return asset_object_jobs(ctx, *parsed);
        };
        auto jobs = co_await run_blocking_fs(walk);
        if (!jobs) co_return std::move(jobs).error();
        // A repair's check under a marker that vouches for the objects: the
        // marker goes as soon as an object is found missing or wrong, before
        // it is fetched, so that a repair stopped or killed from there on
        // leaves no marker over an object that is not there. One stopped
        // while every object it judged was whole keeps it.
        Downloader network = ctx.network;
        if (vouched) {
            auto taken_down = std::make_shared<std::atomic<bool>>(false);
            network.before_fetch = [marker = *objects_marker, taken_down](const DownloadJob&) -> Status {
                if (taken_down->load()) return {};
                if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return io_error_at_errno(marker, errno);
                taken_down->store(true);
                return {};
            };
        }
        auto objects = co_await download_all(std::move(network), std::move(*jobs), progress);
        if (!objects) {
            CoreError err = std::move(objects).error();
            // Objects that could not be had were missing or wrong, and one
            // that could not even be judged is not vouched for either. A
            // check stopped by the player before it found anything wrong
            // leaves the marker.
            if (vouched && !err.is(CoreError::Kind::Cancelled)) (void)co_await take_down_marker();
            // Offline, an index in place that names objects this data folder
            // lacks (another data folder sharing the indexes folder put it
            // there, or they were lost) is said plainly.
            if (index_stands && (err.is(CoreError::Kind::Network) || err.is(CoreError::Kind::Unreachable)))
                co_return CoreError::unreachable(fmt::format(
                    "game version {}: its asset index {} names objects this data folder does not have yet (another "
                    "data folder sharing the asset indexes folder may have installed a newer index); connect to the "
                    "network once to fetch them ({})",
                    version_id, ref.id, err.message()));
            co_return err;
        }
        fetched.add(std::move(*objects));
    }
    // The objects marker vouches for the objects alone: they reach the disk
    // first, those found in place too (a killed install may have left them
    // in memory only). The writes of those fetched started as each
    // completed.
    auto vouch_for_objects = [&]() -> Status {
        CORV_TRY(sync_written(assets, fetched.below(assets)));
        if (!check_objects) return {};
        return write_atomic_if_changed(*objects_marker, named, false);
    };
    if (waits_in && !index_stands) {
        // New objects are new names: nothing reads them until the switch,
        // which puts the index in place, so both reach the disk before it is
        // decided.
        co_return co_await run_blocking_fs([&]() -> Status {
            CORV_TRY(vouch_for_objects());
            return sync_written(*waits_in, fetched.below(*waits_in));
        });
    }

    // The index goes in place once its objects are on disk; its marker
    // follows it.
    auto put_in_place = [&]() -> Status {
        CORV_TRY(vouch_for_objects());
        if (staging) {
            if (::renameat(staging->fd(), index->filename().c_str(), AT_FDCWD, index->c_str()) != 0)
                return io_error_at_errno(*index, errno);
            staging->discard();
            CORV_TRY(sync_written(assets, Written{{}, paths_below(assets, std::vector<fs::path>{*index})}));
        }
        return write_atomic_if_changed(index_marker, named, false);
    };
    co_return co_await run_blocking_fs(put_in_place);
}

// The library jobs, those of a new document waiting for the version's
// switch in its staging folder where the document in place names the same
// path with other bytes: a play of the version in place keeps its own.
std::vector<DownloadJob> staged_jobs(const InstallContext& ctx, const VersionFolder& folder,
                                     std::vector<DownloadJob> jobs) {
    const auto staging = folder.staging();
    if (!staging || !folder.previous()) return jobs;
    auto old = plan_libraries(ctx.data_root, ctx.platform, UrlPolicy{true}, *folder.previous());
    if (!old) return jobs;
    std::map<fs::path, std::string> named;
    for (const auto& job : old->jobs)
        if (job.sha1) named.emplace(job.path, *job.sha1);
    for (auto& job : jobs) {
        auto before = named.find(job.path);
        if (before == named.end() || !job.sha1 || same_digest(before->second, *job.sha1)) continue;
        if (auto at = staged_path(*staging, ctx.data_root, job.path)) {
            job.path = std::move(*at);
            job.within = *staging;
        }
    }
    return jobs;
}

// The stage reports of the stages that run side by side, in the order and
// at the moments of stages run one after another: a stage is reported once
// those before it ended, and the file reports a stage made before then
// follow it at that moment, in their order. After a failure, no stage past
// the first that failed is reported. From any thread.
class StageReports {
public:
    StageReports(ProgressSink out, std::vector<InstallStage> stages)
        : out_(std::move(out)), stages_(std::move(stages)), held_(stages_.size()), ended_(stages_.size(), false),
          last_(stages_.size()) {}

    // Reports the first stage.
    void start() {
        std::lock_guard l(mu_);
        out_.report(ProgressEvent::of_stage(stages_.front()));
    }
    // What stage `k` reports through.
    ProgressSink of(std::size_t k, std::shared_ptr<StageReports> self) const {
        return ProgressSink([self = std::move(self), k](const ProgressEvent& e) { self->report(k, e); });
    }
    void ended(std::size_t k, bool ok) {
        std::lock_guard l(mu_);
        ended_[k] = true;
        if (!ok) last_ = std::min(last_, k);
        while (current_ < last_ && current_ < stages_.size() && ended_[current_]) {
            if (++current_ >= stages_.size()) break;
            out_.report(ProgressEvent::of_stage(stages_[current_]));
            for (const auto& e : held_[current_]) out_.report(e);
            held_[current_].clear();
            held_[current_].shrink_to_fit();
        }
    }

private:
    void report(std::size_t k, const ProgressEvent& e) {
        std::lock_guard l(mu_);
        if (k > last_ || k < current_) return;
        if (k == current_)
            out_.report(e);
        else
            held_[k].push_back(e);
    }

    std::mutex mu_;
    const ProgressSink out_;
    const std::vector<InstallStage> stages_;
    std::vector<std::vector<ProgressEvent>> held_;  // by stage, until it is reported
    std::vector<bool> ended_;
    std::size_t current_ = 0;  // the stage reported last
    std::size_t last_;         // the first stage that failed, or the count
};

// What the stages after the version's document share, and what each leaves.
// They run on one strand. A stage that fails stops the stages after it, as
// stages one after another would never have started them; those before it
// run to their end, and the install's failure is the first stage's that
// failed, in the stages' order.
struct Stages {
    static constexpr std::size_t kCount = 4;

    Stages(InstallContext context, std::string version_id, VersionFolder version_folder, ProgressSink progress)
        : ctx(std::move(context)), id(std::move(version_id)), folder(std::move(version_folder)),
          reports(std::make_shared<StageReports>(std::move(progress),
                                                 std::vector<InstallStage>{InstallStage::Java, InstallStage::Client,
                                                                           InstallStage::Libraries,
                                                                           InstallStage::Assets})) {}

    // What stage `k` installs with: its downloads race its own token.
    InstallContext context(std::size_t k) const {
        InstallContext own = ctx;
        own.network.cancel = stops[k];
        return own;
    }
    ProgressSink progress(std::size_t k) { return reports->of(k, reports); }
    void stop_all() {
        for (auto& stop : stops) stop.cancel();
    }
    void ended(std::size_t k, Status result) {
        const bool ok = result.ok();
        if (!ok) {
            failures[k] = std::move(result).error();
            for (std::size_t later = k + 1; later < kCount; ++later) stops[later].cancel();
        }
        reports->ended(k, ok);
    }
    std::optional<CoreError> failure() {
        for (auto& f : failures)
            if (f) return std::move(*f);
        return std::nullopt;
    }

    std::array<CancellationToken, kCount> stops;
    const InstallContext ctx;
    const std::string id;
    VersionFolder folder;
    std::shared_ptr<StageReports> reports;
    std::array<std::optional<CoreError>, kCount> failures;

    std::optional<fs::path> java;  // the runtime's executable
    Fetched client;
    std::optional<LibraryPlan> plan;
    Fetched libraries;
    // What this install stages for the new document: a staging folder taken
    // up again keeps nothing else.
    std::vector<fs::path> staged;
};

// A new document's files reach the disk as their stage ends, while the
// other stages still transfer, rather than all at the switch.
Task<Status> flush_for_switch(const Stages& s, const Fetched& files) {
    if (!s.folder.staging()) co_return Status{};
    co_return co_await run_blocking_fs(
        [&s, &files]() -> Status { return VersionFolder::sync_for_switch(s.ctx.data_root, files); });
}

Task<void> java_stage(std::shared_ptr<Stages> s) {
    const InstallContext ctx = s->context(0);
    java::JavaInstall java_install{s->folder.version().javaVersion.component,
                                   ctx.data_root,
                                   ctx.platform,
                                   ctx.endpoints.java_runtime_index,
                                   ctx.network,
                                   s->progress(0),
                                   ctx.urls,
                                   ctx.verify,
                                   ctx.game_runs};
    auto java = co_await java::ensure_java_runtime(std::move(java_install));
    if (!java) {
        s->ended(0, std::move(java).error());
        co_return;
    }
    s->java = std::move(*java);
    s->ended(0, {});
}

Task<void> client_stage(std::shared_ptr<Stages> s) {
    auto placed = co_await s->folder.place_client(s->context(1), s->progress(1));
    if (!placed) {
        s->ended(1, std::move(placed).error());
        co_return;
    }
    s->client = std::move(*placed);
    s->ended(1, co_await flush_for_switch(*s, s->client));
}

Task<void> libraries_stage(std::shared_ptr<Stages> s) {
    const InstallContext ctx = s->context(2);
    auto plan = plan_libraries(ctx.data_root, ctx.platform, ctx.urls, s->folder.version());
    if (!plan) {
        s->ended(2, std::move(plan).error());
        co_return;
    }
    auto library_jobs = staged_jobs(ctx, s->folder, plan->jobs);
    const std::optional<fs::path> staging = s->folder.staging();
    for (const auto& job : library_jobs)
        if (staging && job.within == *staging) s->staged.push_back(job.path);
    s->plan = std::move(*plan);
    auto libraries = co_await download_all(ctx.network, std::move(library_jobs), s->progress(2));
    if (!libraries) {
        s->ended(2, std::move(libraries).error());
        co_return;
    }
    s->libraries = std::move(*libraries);
    s->ended(2, co_await flush_for_switch(*s, s->libraries));
}

Task<void> assets_stage(std::shared_ptr<Stages> s) {
    const InstallContext ctx = s->context(3);
    const VersionJson& version = s->folder.version();
    const std::optional<fs::path> staging = s->folder.staging();
    std::optional<fs::path> index_waits;
    const auto& previous = s->folder.previous();
    if (staging && previous && previous->assetIndex.id == version.assetIndex.id &&
        !same_digest(previous->assetIndex.sha1, version.assetIndex.sha1)) {
        index_waits = staging;
        auto index = asset_index_path(ctx.data_root, version.assetIndex.id);
        if (!index) {
        s->ended(3, std::move(index).error());
        co_return;
    }
        s->staged.push_back(staged_index_path(*staging, index->filename()));
    }
    // This data folder's stores were checked for the document in place: an
    // index under the same id that another version's install switched in
    // stands for this version too.
    const auto& in_place_sha1 = s->folder.in_place_sha1();
    const bool shared_by_id =
        ctx.stores_checked_for && in_place_sha1 && same_digest(*ctx.stores_checked_for, *in_place_sha1);
    auto assets = co_await install_assets(ctx, s->id, version.assetIndex, s->progress(3), index_waits, shared_by_id);
    s->ended(3, std::move(assets));
}

}  // namespace

std::optional<VersionJson> read_saved_json(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes || !bytes->has_value()) return std::nullopt;
    return parse_saved_json(path, **bytes);
}

std::optional<VersionJson> parse_saved_json(const fs::path& path, std::string_view bytes) {
    auto version = json::from_text<VersionJson>(bytes);
    if (!version) {
        log::warn(kLog, "saved JSON is corrupt, ignoring it",
                  {{"path", path_text(path)}, {"error", version.error().text()}});
        return std::nullopt;
    }
    return std::move(*version);
}

Task<std::optional<VersionJson>> load_saved_json(fs::path path) {
    auto read = [&path]() -> Result<std::optional<VersionJson>> { return read_saved_json(path); };
    auto version = co_await run_blocking_fs(read);
    if (!version) co_return std::nullopt;
    co_return std::move(*version);
}

Task<Result<VersionManifest>> get_version_manifest(Downloader network, std::string url) {
    co_return co_await get_json<VersionManifest>(std::move(network), std::move(url), kMaxVersionManifestBytes);
}

Task<Result<InstalledVersion>> install_version(InstallContext ctx, std::string id, ProgressSink progress) {
    progress.report(ProgressEvent::of_stage(InstallStage::ResolvingVersion));
    // The id becomes a folder and file name.
    CORV_CO_TRY(check_plain_name("version id", id));
    // One limit for every transfer of the install, the stages side by side
    // included.
    if (!ctx.network.transfers) ctx.network.transfers = std::make_shared<AsyncSemaphore>(kDownloadsInFlight);
    const fs::path version_path = version_json_path(ctx.data_root, id);
    // A switch a killed install decided completes before anything else,
    // offline too: until then no play starts the version.
    CORV_CO_TRY(co_await VersionFolder::complete_under_way(ctx, id));
    // What an earlier install fetched for a new document is taken up again;
    // what a killed install left in the version's folder (its document, its
    // client jar) and beside it goes, and once a process the whole tree: the
    // downloads of a staging folder sweep only below it.
    auto leftover = co_await run_blocking_fs(
        [&]() -> Result<std::optional<TempEntry>> { return VersionFolder::claim_leftover(ctx.data_root, id); });
    if (!leftover) co_return std::move(leftover).error();
    (void)co_await run_blocking_fs([&]() -> Status {
        const fs::path versions = shared_versions_dir(ctx.data_root);
        if (ctx.network.swept) ctx.network.swept->sweep_once(versions, is_kept_staging);
        sweep_temporaries(version_path.parent_path());
        const std::string staging_target = version_next_dir(ctx.data_root, id).filename().native();
        sweep_temporaries_of(versions, std::vector<std::string>{id, staging_target});
        return {};
    });
    auto folder = co_await VersionFolder::resolve(ctx, id, std::move(*leftover));
    if (!folder) co_return std::move(folder).error();

    // The four stages run side by side from here: none needs another's
    // files, and the transfers of all share the install's limit.
    auto stages = std::make_shared<Stages>(ctx, id, std::move(*folder), progress);
    // The install's token stops them all; so does this task's end.
    auto link = ctx.network.cancel.on_cancel([stages] { stages->stop_all(); });
    CancellationToken ending;
    auto ended = ending.on_cancel([stages] { stages->stop_all(); });
    stages->reports->start();
    using Step = Task<void> (*)(std::shared_ptr<Stages>);
    static constexpr std::array<Step, Stages::kCount> steps{java_stage, client_stage, libraries_stage, assets_stage};
    // Named first: GCC 12 destroys the captures of a lambda written inside
    // the co_await expression twice (see core/runtime/task.hpp).
    auto step = [stages](std::size_t i) { return steps[i](stages); };
    co_await run_limited(steps.size(), steps.size(), ending, std::move(step));
    ended.reset();
    link.reset();
    if (auto failed = stages->failure()) co_return std::move(*failed);
    // Every stage succeeded, so each left its outcome.
    VersionFolder& placed_folder = stages->folder;
    VersionJson& version = placed_folder.version();
    const std::optional<fs::path> staging = placed_folder.staging();
    Fetched files = std::move(stages->client);
    files.add(std::move(stages->libraries));
    LibraryPlan& plan = *stages->plan;
    const fs::path jar = client_jar_path(ctx.data_root, id);

    if (staging) {
        CORV_CO_TRY(co_await placed_folder.switch_in(ctx, files, std::move(stages->staged)));
        // Every file the profile names stands at its place now, on disk.
        files = Fetched{};
        files.present = plan.classpath;
        if (plan.log_config) files.present.push_back(*plan.log_config);
        files.present.push_back(version_path);
        files.present.push_back(jar);
    }
    // The hold taken as the version was read in place, or one taken after
    // its switch: either is judged by the document in place.
    auto hold = co_await placed_folder.hold(ctx);
    if (!hold) co_return std::move(hold).error();
    co_return InstalledVersion{LaunchProfile{std::move(version), jar, std::move(*stages->java),
                                             std::move(plan.classpath), std::move(plan.log_config), std::move(*hold)},
                               std::move(files)};
}

}  // namespace corv::install
