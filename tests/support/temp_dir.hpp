// A fresh folder under the system's temporary directory, removed at the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/data_identity.hpp"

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
// `root` made a data folder as a start of the launcher makes it: the folder
// and its identity, which tells what it names in its stores (a test that
// works in a data folder without a launcher makes it so first).
DataIdentity make_data_folder(const std::filesystem::path& root);
// For a table of cases that must write nothing outside their data folder:
// a fresh folder for case `i` holding only an empty "data" folder, which is
// returned. `names_in` its parent afterwards should still be just "data".
std::filesystem::path case_data_dir(const TempDir& tmp, std::size_t i);
// The names directly inside `folder`, sorted.
std::vector<std::filesystem::path> names_in(const std::filesystem::path& folder);

// The temporary download files (".part") anywhere below `root`.
std::vector<std::filesystem::path> part_files(const std::filesystem::path& root);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace corv::test
