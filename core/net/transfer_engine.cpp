#include "core/net/transfer_engine.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/net/duration.hpp"
#include "core/net/redirect.hpp"

namespace corv::net_detail {

using Clock = std::chrono::steady_clock;

namespace {

// Big enough that a fast local transfer needs few callbacks, small enough
// that eight transfers stay well under a megabyte each.
constexpr long kReceiveBuffer = 128 * 1024;

// Enough for a download batch's eight connections and a few other hosts.
constexpr long kIdleConnections = 16;

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The Content-Length of a head, 0 when it has none that reads as a number.
std::uint64_t declared_length(const Headers& headers) {
    auto value = find_header(headers, "content-length");
    std::uint64_t n = 0;
    if (value) (void)std::from_chars(value->data(), value->data() + value->size(), n);
    return n;
}

static_assert(kBodyTooLarge == CURLE_FILESIZE_EXCEEDED);

std::once_flag g_global_init;
CURLcode g_global_init_result = CURLE_OK;

}  // namespace

struct Transfer {
    std::uint64_t id = 0;
    TransferEngine* engine = nullptr;
    Request request;
    std::shared_ptr<BodySink> sink;
    std::optional<Resume<TransferOutcome>> resume;  // or, for a feed's transfer:
    std::shared_ptr<TransferFeed> feed;
    std::uint64_t tag = 0;
    Clock::time_point started{};
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::string url;  // the address of the current hop
    unsigned hops = 0;

    // The response being received.
    Headers headers;
    bool redirecting = false;
    bool head_delivered = false;
    bool sink_stopped = false;
    ResponseHead head;
    std::uint64_t received = 0;  // body bytes handed to the sink
    bool too_large = false;      // past the request's `max_body`

    // The read time-out runs once the request is on its way (connecting has
    // its own limit) and restarts with every piece of data.
    bool armed = false;
    bool paused = false;  // until its sink is ready again
    Clock::time_point last_activity{};
    std::optional<Clock::time_point> deadline;
    curl_off_t last_upload = 0;

    void touch() { last_activity = Clock::now(); }

    void reset_response() {
        headers.clear();
        redirecting = false;
        head_delivered = false;
        armed = false;
        errbuf[0] = 0;
    }

    // End of one response's head: interim answers are skipped, a redirect is
    // noted (its body is dropped), the final head goes to the sink.
    bool end_of_head() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) {
            headers.clear();
            return true;
        }
        if (is_redirect_status(code) && find_header(headers, "location")) {
            redirecting = true;
            return true;
        }
        head.status = static_cast<std::uint16_t>(code);
        head.headers = std::move(headers);
        head.url = url;
        headers.clear();
        head_delivered = true;
        if (!sink->on_head(head)) {
            sink_stopped = true;
            return false;
        }
        // A body the sink takes, declared longer than the cap, ends the
        // transfer before it arrives.
        if (request.max_body && declared_length(head.headers) > *request.max_body) {
            too_large = true;
            return false;
        }
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* userdata) {
        auto* t = static_cast<Transfer*>(userdata);
        const size_t len = size * count;
        t->touch();
        std::string_view line(data, len);
        if (t->head_delivered) return len;  // trailers
        if (line.starts_with("HTTP/")) {
            t->headers.clear();
            t->redirecting = false;
            return len;
        }
        if (line == "\r\n" || line == "\n") return t->end_of_head() ? len : 0;
        if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
            // An obsolete folded continuation of the previous field.
            auto& value = t->headers.back().second;
            value.append(" ").append(trim(line));
            return len;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        return len;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* userdata) {
        auto* t = static_cast<Transfer*>(userdata);
        const size_t len = size * count;
        t->touch();
        if (t->redirecting || !t->head_delivered) return len;
        if (t->sink_stopped) return 0;
        if (t->request.max_body && len > *t->request.max_body - t->received) {
            t->too_large = true;
            return 0;
        }
        if (!t->sink->ready()) {
            // Delivered again, in full, once the transfer is resumed.
            t->paused = true;
            t->armed = false;
            ++t->engine->paused_;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!t->sink->on_data(data, len)) {
            t->sink_stopped = true;
            return 0;
        }
        t->received += len;
        return len;
    }

    static int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(userdata);
        if (ulnow != t->last_upload) {
            t->last_upload = ulnow;
            t->touch();
        }
        return 0;
    }

    static int on_prereq(void* userdata, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(userdata);
        t->armed = true;
        t->touch();
        return CURL_PREREQFUNC_OK;
    }
};

struct TransferEngine::Command {
    std::unique_ptr<Transfer> add;  // or, when empty, abort `id`
    std::uint64_t id = 0;
    std::shared_ptr<TransferFeed> feed;  // or attach this feed, or with `drop` drop its transfers
    bool drop = false;
    bool detach = false;
};

TransferEngine::TransferEngine(ClientOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<TransferEngine>> TransferEngine::start(ClientOptions options) {
    // Process-wide set-up of libcurl and its TLS layer, once.
    std::call_once(g_global_init, [] { g_global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_global_init_result != CURLE_OK)
        return CoreError::network(NetError{static_cast<int>(g_global_init_result),
                                           fmt::format("HTTP client set-up failed: {}",
                                                       curl_easy_strerror(g_global_init_result))});
    std::shared_ptr<TransferEngine> engine(new TransferEngine(std::move(options)));
    CURLM* multi = curl_multi_init();
    if (!multi) return CoreError::network(NetError{0, "HTTP client set-up failed: no transfer handle"});
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // A fixed idle-connection cache: by default it follows the number of
    // handles added, so between two files of a batch it shrinks and closes
    // the very connections the next files would reuse.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    engine->multi_ = multi;
    // Only the transfer thread uses the share, so it needs no lock callbacks.
    if (CURLSH* share = curl_share_init()) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        engine->share_ = share;
    }
    engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
    return engine;
}

TransferEngine::~TransferEngine() {
    shut_down();
    for (void* e : spare_easies_) curl_easy_cleanup(static_cast<CURL*>(e));
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void TransferEngine::shut_down() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    std::call_once(thread_ended_, [this] {
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // the last handle died on the transfer thread itself
        else
            thread_.join();
    });
}

void TransferEngine::post(Command cmd) {
    bool queued = false;
    {
        std::lock_guard l(mu_);
        if (!stopping_) {
            inbox_.push_back(std::move(cmd));
            queued = true;
        }
    }
    if (queued) {
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    } else if (cmd.add) {
        // The client is shutting down: the transfer never starts.
        (*cmd.add->resume)(TransferOutcome{NetError{0, "HTTP client shut down"}, {}});
    }
}

void TransferEngine::attach(std::shared_ptr<TransferFeed> feed) {
    Command cmd;
    cmd.feed = std::move(feed);
    post(std::move(cmd));
}

void TransferEngine::poke() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

void TransferEngine::drop(std::shared_ptr<TransferFeed> feed, bool detach) {
    Command cmd;
    cmd.feed = std::move(feed);
    cmd.drop = true;
    cmd.detach = detach;
    post(std::move(cmd));
}

void TransferEngine::submit(std::uint64_t id, Request request, std::shared_ptr<BodySink> sink,
                            Resume<TransferOutcome> resume) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->engine = this;
    t->url = fetch_address(request.url);
    t->request = std::move(request);
    t->sink = std::move(sink);
    t->resume.emplace(std::move(resume));
    post(Command{std::move(t), id});
}

void TransferEngine::abort(std::uint64_t id) { post(Command{nullptr, id}); }

void* TransferEngine::take_easy() {
    if (!spare_easies_.empty()) {
        void* e = spare_easies_.back();
        spare_easies_.pop_back();
        curl_easy_reset(static_cast<CURL*>(e));
        return e;
    }
    return curl_easy_init();
}

void TransferEngine::give_back_easy(void* easy) {
    if (spare_easies_.size() < 16)
        spare_easies_.push_back(easy);
    else
        curl_easy_cleanup(static_cast<CURL*>(easy));
}

void TransferEngine::pull_feeds() {
    // One transfer at a time, each from the feed after the one that started
    // the last (from one call to the next too): feeds that share a limit of
    // transfers (the batches of one install) take turns for the slots that
    // free up, rather than the first attached taking every one while the
    // others wait. A feed that has nothing to start does not spend a turn.
    for (bool started = true; started && !feeds_.empty();) {
        started = false;
        const std::size_t count = feeds_.size();
        for (std::size_t n = 0; n < count && !feeds_.empty(); ++n) {
            const std::size_t i = (next_feed_ + n) % feeds_.size();
            // `begin` may end a transfer at once (and its feed may then
            // detach), so the feed is held by value.
            auto feed = feeds_[i];
            auto start = feed->next();
            if (!start) continue;
            next_feed_ = i + 1;
            auto t = std::make_unique<Transfer>();
            t->id = new_id();
            t->engine = this;
            t->url = fetch_address(start->request.url);
            t->request = std::move(start->request);
            t->sink = std::move(start->sink);
            t->feed = feed;
            t->tag = start->tag;
            begin(std::move(t));
            started = true;
            break;
        }
    }
}

void TransferEngine::drop_feed(const std::shared_ptr<TransferFeed>& feed, bool detach) {
    if (detach) std::erase(feeds_, feed);
    std::vector<Transfer*> dropped;
    for (auto& [id, t] : active_) {
        if (t->feed == feed) dropped.push_back(t.get());
    }
    for (Transfer* t : dropped) finish(*t, std::nullopt);
}

void TransferEngine::begin(std::unique_ptr<Transfer> owned) {
    Transfer& t = *owned;
    t.started = Clock::now();
    t.easy = static_cast<CURL*>(take_easy());
    if (!t.easy) {
        if (t.feed) {
            t.feed->ended(t.tag, CoreError::network(NetError{0, "out of transfer handles"}));
            return;
        }
        auto resume = std::move(*t.resume);
        resume(TransferOutcome{NetError{0, "out of transfer handles"}, {}});
        return;
    }
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that every hop passes the
    // redirect policy and credentials stay with their origin.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (share_) curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
    if (t.request.timeout) t.deadline = Clock::now() + *t.request.timeout;
    configure_hop(t);
    auto id = t.id;
    active_.emplace(id, std::move(owned));
    curl_multi_add_handle(static_cast<CURLM*>(multi_), e);
}

void TransferEngine::configure_hop(Transfer& t) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    const std::string& method = t.request.method;
    if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // The body lives in the transfer for as long as curl may send it.
        if (!t.request.body) t.request.body.emplace();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body->data());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    if (t.header_list) {
        curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
    }
    // No "Expect: 100-continue" round trip before bodies.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [name, value] : t.request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

void TransferEngine::run() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        std::deque<Command> commands;
        bool stop;
        {
            std::lock_guard l(mu_);
            commands.swap(inbox_);
            stop = stopping_;
        }
        for (auto& cmd : commands) {
            if (cmd.feed) {
                if (cmd.drop)
                    drop_feed(cmd.feed, cmd.detach);
                else if (!stop)
                    feeds_.push_back(std::move(cmd.feed));
            } else if (cmd.add) {
                if (stop) {
                    (*cmd.add->resume)(TransferOutcome{NetError{0, "HTTP client shut down"}, {}});
                } else {
                    begin(std::move(cmd.add));
                }
            } else if (auto it = active_.find(cmd.id); it != active_.end()) {
                finish(*it->second, std::nullopt);
            }
        }
        if (stop) break;
        if (paused_ > 0) resume_ready();
        pull_feeds();

        int running = 0;
        curl_multi_perform(multi, &running);

        // Copy the messages out first: ending or redirecting a transfer
        // removes its handle, which invalidates its message.
        std::vector<std::pair<CURL*, CURLcode>> done;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
        }
        // A slot freed is taken again at once, before the other transfers
        // that ended are dealt with, and before the next wait.
        for (auto [easy, code] : done) {
            Transfer* t = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            if (t) {
                on_done(*t, code);
                pull_feeds();
            }
        }

        long wait = sweep();
        long curl_wait = -1;
        curl_multi_timeout(multi, &curl_wait);
        if (curl_wait >= 0 && (wait < 0 || curl_wait < wait)) wait = curl_wait;
        if (wait < 0 || wait > 1000) wait = 1000;
        if (!done.empty()) wait = 0;  // redirects were re-added: start them now
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    // Shutting down: every transfer still here ends with an error.
    std::vector<Transfer*> left;
    for (auto& [id, t] : active_) left.push_back(t.get());
    for (Transfer* t : left) finish(*t, TransferOutcome{NetError{0, "HTTP client shut down"}, {}});
}

void TransferEngine::on_done(Transfer& t, int code) {
    auto rc = static_cast<CURLcode>(code);
    if (t.too_large) {
        finish(t, TransferOutcome{body_too_large(t.request.url, *t.request.max_body).net_source(), {}});
    } else if (t.sink_stopped) {
        finish(t, TransferOutcome{std::nullopt, t.head});
    } else if (rc != CURLE_OK) {
        std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
        finish(t, TransferOutcome{NetError{code, std::move(text)}, {}});
    } else if (t.redirecting) {
        follow_redirect(t);
    } else if (!t.head_delivered) {
        finish(t, TransferOutcome{NetError{0, "the server sent no response"}, {}});
    } else {
        finish(t, TransferOutcome{std::nullopt, t.head});
    }
}

void TransferEngine::follow_redirect(Transfer& t) {
    char* location = nullptr;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (!location) {
        finish(t, TransferOutcome{NetError{0, "redirect with an unusable Location header"}, {}});
        return;
    }
    std::string next = location;
    if (auto why = redirect_refusal(t.url, next, t.hops, options_.max_redirects)) {
        finish(t, TransferOutcome{NetError{CURLE_TOO_MANY_REDIRECTS, std::move(*why)}, {}});
        return;
    }
    next = fetch_address(next);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
    ++t.hops;
    auto& req = t.request;
    // A 303 turns any request into a GET; 301 and 302 do so for a POST, as
    // browsers do. 307 and 308 repeat the request as it was.
    if ((code == 303 && req.method != "HEAD") || ((code == 301 || code == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body.reset();
        std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
        curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    if (!same_origin(t.url, next)) {
        std::erase_if(req.headers, [](const auto& h) {
            return iequals(h.first, "authorization") || iequals(h.first, "cookie") ||
                   iequals(h.first, "proxy-authorization");
        });
    }
    t.url = std::move(next);
    t.reset_response();
    configure_hop(t);
    curl_multi_add_handle(static_cast<CURLM*>(multi_), t.easy);
}

void TransferEngine::finish(Transfer& t, std::optional<TransferOutcome> outcome) {
    auto it = active_.find(t.id);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> owned = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
    give_back_easy(t.easy);
    t.easy = nullptr;
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    if (t.paused) --paused_;
    t.paused = false;
    busy_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t.started).count(),
                       std::memory_order_relaxed);
    // The sink goes before the task resumes: whatever it holds open (a
    // temporary file) is closed by the time the task looks.
    t.sink.reset();
    if (t.feed) {
        auto feed = std::move(t.feed);
        auto tag = t.tag;
        owned.reset();
        std::optional<Result<ResponseHead>> result;
        if (outcome) {
            if (outcome->error)
                result.emplace(CoreError::network(std::move(*outcome->error)));
            else
                result.emplace(std::move(outcome->head));
        }
        feed->ended(tag, std::move(result));
        return;
    }
    auto resume = std::move(*t.resume);
    owned.reset();
    if (outcome)
        resume(std::move(*outcome));
    else
        resume.abort();
}

void TransferEngine::resume_ready() {
    std::vector<Transfer*> ready;
    for (auto& [id, t] : active_) {
        if (t->paused && t->sink->ready()) ready.push_back(t.get());
    }
    for (Transfer* t : ready) {
        t->paused = false;
        --paused_;
        t->armed = true;
        t->touch();
        // May deliver the held-back data at once, and pause again.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
}

long TransferEngine::sweep() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::pair<Transfer*, std::string>> expired;
    for (auto& [id, owned] : active_) {
        Transfer& t = *owned;
        if (t.deadline) {
            if (now >= *t.deadline) {
                expired.emplace_back(
                    &t, fmt::format("operation timed out after {}", compact_duration(*t.request.timeout)));
                continue;
            }
            if (!next || *t.deadline < *next) next = *t.deadline;
        }
        if (t.armed) {
            auto limit = t.last_activity + options_.read_timeout;
            if (now >= limit) {
                expired.emplace_back(&t, fmt::format("operation timed out: no data received for {}",
                                                     compact_duration(options_.read_timeout)));
                continue;
            }
            if (!next || limit < *next) next = limit;
        }
    }
    for (auto& [t, text] : expired)
        finish(*t, TransferOutcome{NetError{CURLE_OPERATION_TIMEDOUT, std::move(text)}, {}});
    if (!next) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
    return std::max<long>(ms, 0);
}

}  // namespace corv::net_detail
