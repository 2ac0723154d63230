// HOME and XDG_DATA_HOME set (or unset) for one test, so the scan of other
// launchers' folders reads a tree made by the test; the previous values come
// back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corv::test {

class HomeEnvironment {
public:
    HomeEnvironment(std::optional<std::string> home, std::optional<std::string> xdg_data) {
        set("HOME", std::move(home));
        set("XDG_DATA_HOME", std::move(xdg_data));
    }
    HomeEnvironment(const HomeEnvironment&) = delete;
    HomeEnvironment& operator=(const HomeEnvironment&) = delete;
    ~HomeEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }

private:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace corv::test
