// A fresh folder under the system's temporary directory, removed at the end.
#pragma once

#include <filesystem>
#include <string>

namespace corv::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "corv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace corv::test
