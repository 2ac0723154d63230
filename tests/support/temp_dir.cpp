/*
 * Gives tests a scratch folder with a scoped lifetime and small helpers to read, write and list
 * files in it. The read and write helpers throw when they fail, so a broken setup stops the test
 * at once. Cleanup and the search for part files take an error code instead and carry on with what
 * they have.
 */
#include "tests/support/temp_dir.hpp"

#include "core/fs/identity_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace corv::test {

// mkdtemp replaces the six X characters in place and creates the folder, so it needs the writable
// buffer of `tmpl`, which afterwards holds the real path.
TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code overloads keep filesystem errors from being thrown out of a destructor.
    std::error_code ec;
    // Restore permissions a test may have removed, then delete everything.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A folder gets its permissions back before the iterator steps into it; without them its
        // contents could be neither listed nor removed.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

DataIdentity make_data_folder(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    auto identity = data_folder_identity(root);
    if (!identity) throw std::runtime_error(identity.error().message());
    return *identity;
}

std::filesystem::path case_data_dir(const TempDir& tmp, std::size_t i) {
    auto root = tmp.path() / ("case" + std::to_string(i)) / "data";
    std::filesystem::create_directories(root);
    return root;
}

// Directory iteration has no fixed order, so sorting is what lets a test compare the result with a
// literal list.
std::vector<std::filesystem::path> names_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A missing `root` gives an empty list. The order of the results is unspecified.
std::vector<std::filesystem::path> part_files(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().ends_with(".part")) out.push_back(it->path());
    return out;
}

// Creates missing parent folders and replaces earlier content. A bare file name has no parent
// path, so that step is skipped.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace corv::test
