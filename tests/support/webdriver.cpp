/*
 * Drives a browser by sending WebDriver commands as JSON over HTTP with libcurl. The calls share
 * one request helper, which unwraps the "value" member of the answer, and one session id, which
 * `start_session` stores and later commands put into their paths. A session must therefore be open
 * before scripts, windows or pages are used. Some calls report a bad answer as a test failure,
 * others return it or ignore it, so a caller has to know which kind it uses.
 */
#include "tests/support/webdriver.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sodium.h>

#include <cstdio>
#include <variant>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"

namespace corv::test {

using json::Value;

namespace {
std::string compact(const Value& v) {
    json::Writer w;
    w.value(v);
    return w.take();
}
}  // namespace

WebDriver::WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

// Blocks for at most `limit` seconds. If the transfer fails, the status keeps its initial value,
// which `start_session` reads as no answer when it is 0. A body that is not JSON, or has no
// "value", leaves the response's value untouched but still sets the status.
WebDriver::Response WebDriver::request(const std::string& method, const std::string& path,
                                       const std::optional<Value>& body, long limit) {
    CURL* curl = curl_easy_init();
    std::string url = base_ + path, in, out;
    if (body) in = compact(*body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl does not copy this string, so `in` has to live until the transfer is done. A POST
    // without a body sends an empty one.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, in.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limit);
    // The plus sign turns the lambda into a plain function pointer, which a variadic C function
    // needs. Returning fewer bytes than were offered would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    Response r;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        auto parsed = json::parse(out);
        if (auto* v = std::get_if<Value>(&parsed))
            if (const Value* value = v->find("value")) r.value = *value;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

// No answer, another status or a missing flag all count as not ready, so this can be polled while
// the driver starts.
bool WebDriver::ready() {
    Response r = request("GET", "/status");
    const Value* ready = r.value.find("ready");
    return r.status == 200 && ready != nullptr && ready->is_bool() && ready->as_bool();
}

// The binary and its arguments end up nested as capabilities, alwaysMatch, then the WebKitGTK
// browser options. Returns the session id, or an empty string on failure.
std::string WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
    Value options = Value::object();
    options.set("binary", binary);
    Value arguments = Value::array();
    for (const auto& a : args) arguments.push_back(Value(a));
    options.set("args", std::move(arguments));
    Value match = Value::object();
    match.set("webkitgtk:browserOptions", options);
    Value caps = Value::object();
    caps.set("alwaysMatch", match);
    Value body = Value::object();
    body.set("capabilities", caps);
    const long limit = static_cast<long>(kWindowStartLimit.count());
    // The second attempt happens only if the first got status 0 and `end_browsers_` is set. If the
    // second is silent too, the browsers are ended once more and the result is empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Response r = request("POST", "/session", body, limit);
        const Value* id = r.value.find("sessionId");
        session_ = id != nullptr && id->is_string() ? id->as_string() : "";
        if (session_.empty() && r.status != 0)
            std::fprintf(stderr, "new session refused (%ld): %s\n", r.status, compact(r.value).c_str());
        // A refusal is an answer; only silence is tried again.
        if (!session_.empty() || r.status != 0 || !end_browsers_) break;
        std::fprintf(stderr, "no answer to a new session within %ld s: ending the browsers the driver started\n",
                     limit);
        end_browsers_();
    }
    return session_;
}

// The id is dropped whatever the driver answers, so a second call sends nothing.
void WebDriver::end_session() {
    if (!session_.empty()) request("DELETE", "/session/" + session_);
    session_.clear();
}

// By the WebDriver standard the script receives a callback after `args`, and the value passed to
// it becomes the result. A bad status is recorded as a test failure but does not stop the test;
// the driver's error value is then returned.
Value WebDriver::execute_async(const std::string& script, Value args) {
    Value body = Value::object();
    body.set("script", script);
    body.set("args", std::move(args));
    Response r = request("POST", "/session/" + session_ + "/execute/async", body);
    EXPECT_EQ(r.status, 200) << compact(r.value);
    return r.value;
}

// Here the result is what the script itself returns; failures are handled as in `execute_async`.
Value WebDriver::execute(const std::string& script) {
    Value body = Value::object();
    body.set("script", script);
    body.set("args", Value::array());
    Response r = request("POST", "/session/" + session_ + "/execute/sync", body);
    EXPECT_EQ(r.status, 200) << compact(r.value);
    return r.value;
}

// Looks the element up first, then sends the keys to it. A missing element just gives false, while
// a refusal of the keys also fails the test.
bool WebDriver::type_into(const std::string& css, const std::string& text) {
    Value find = Value::object();
    find.set("using", "css selector");
    find.set("value", css);
    Response found = request("POST", "/session/" + session_ + "/element", find);
    // This fixed key is the one the WebDriver standard assigns to element references.
    const Value* element = found.value.find("element-6066-11e4-a52e-4f735466cecf");
    if (found.status != 200 || element == nullptr || !element->is_string()) return false;
    Value keys = Value::object();
    keys.set("text", text);
    Response typed = request("POST", "/session/" + session_ + "/element/" + element->as_string() + "/value", keys);
    EXPECT_EQ(typed.status, 200) << compact(typed.value);
    return typed.status == 200;
}

// An answer that is not a list, such as an error, gives no handles.
std::vector<std::string> WebDriver::handles() {
    std::vector<std::string> out;
    Response r = request("GET", "/session/" + session_ + "/window/handles");
    if (r.value.is_array())
        for (const Value& h : r.value.as_array()) out.push_back(h.as_string());
    return out;
}

// Later commands of the session act on this window. The answer is not checked.
void WebDriver::switch_to(const std::string& handle) {
    Value body = Value::object();
    body.set("handle", handle);
    request("POST", "/session/" + session_ + "/window", body);
}

std::string WebDriver::url() { return request("GET", "/session/" + session_ + "/url").value.as_string(); }

void WebDriver::set_page_load_timeout(std::int64_t ms) {
    Value body = Value::object();
    body.set("pageLoad", ms);
    request("POST", "/session/" + session_ + "/timeouts", body);
}

std::string WebDriver::screenshot() {
    Response r = request("GET", "/session/" + session_ + "/screenshot");
    if (r.status != 200 || !r.value.is_string()) return {};
    const std::string& text = r.value.as_string();
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough: 8 characters give up to 6 bytes. The resize below cuts off the rest.
    std::string png(text.size(), '\0');
    std::size_t size = 0;
    // With no end pointer given, libsodium also rejects text with characters left over after the
    // decoded part, and the result is then empty.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), text.data(), text.size(), nullptr,
                          &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    png.resize(size);
    return png;
}

// Hands back the whole response, so the caller can tell a failed or timed-out load by its status.
WebDriver::Response WebDriver::navigate(const std::string& url) {
    Value body = Value::object();
    body.set("url", url);
    return request("POST", "/session/" + session_ + "/url", body);
}

}  // namespace corv::test
