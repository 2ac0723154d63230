#include "core/packs/zip_entry.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/net/http_client.hpp"

namespace corv::packs {
namespace {

struct ZipFileClose {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};

}  // namespace

Result<std::optional<std::string>> read_zip_entry(zip_t* zip, const char* name, std::uint64_t cap,
                                                  const std::filesystem::path& archive) {
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen(zip, name, 0));
    if (!entry) return std::optional<std::string>{};
    std::string text;
    char buf[8192];
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
        if (n < 0) return io_error_at(archive, IoError::other(zip_file_strerror(entry.get())));
        if (n == 0) return std::optional<std::string>{std::move(text)};
        if (static_cast<std::uint64_t>(n) > cap - text.size())
            return CoreError::invalid_data(
                fmt::format("{} in {} is larger than {}", name, path_text(archive), size_text(cap)));
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace corv::packs
