// Discord's side of the local IPC protocol, for tests: frames written byte by
// byte as the client sends them, and the environment variables that choose
// the folders where the launcher looks for its socket.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::test {

// opcode (u32 LE), length (u32 LE, the payload's unless given), payload.
inline std::vector<std::uint8_t> ipc_frame(std::uint32_t opcode, std::string_view payload,
                                           std::optional<std::uint32_t> length = std::nullopt) {
    std::vector<std::uint8_t> out;
    std::uint32_t len = length.value_or(static_cast<std::uint32_t>(payload.size()));
    for (std::uint32_t v : {opcode, len})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Sets the four variables that name the socket folders (the others unset)
// while it lives; the previous values come back afterwards.
class IpcEnvironment {
public:
    IpcEnvironment(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name, value.c_str(), 1);
    }
    ~IpcEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    IpcEnvironment(const IpcEnvironment&) = delete;
    IpcEnvironment& operator=(const IpcEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace corv::test
