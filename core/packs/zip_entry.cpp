/*
 * Reads an archive entry through a fixed 64 KiB buffer, counting the bytes that really come out.
 * The whole-entry reader runs the same loop with a sink that appends to a string, so the cap check
 * exists once and only the wording of the errors differs.
 */
#include "core/packs/zip_entry.hpp"

#include <fmt/format.h>

#include "core/net/http_client.hpp"

namespace corv::packs {

Result<std::uint64_t> stream_zip_entry(zip_file_t* file, std::uint64_t cap,
                                       const std::function<Status(std::string_view)>& sink,
                                       const ZipReadErrors& errors) {
    char buf[65536];
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file, buf, sizeof buf);
        if (n < 0) return errors.unreadable(zip_file_strerror(file));
        if (n == 0) return total;
        total += static_cast<std::uint64_t>(n);
        // Checked before the sink runs, so the sink never receives more than the cap, and exactly
        // the cap still passes. With a cap of 100000 and full pieces, the first 65536 bytes go
        // through and the second piece, at 131072, is refused.
        if (total > cap) return errors.too_large();
        CORV_TRY(sink(std::string_view(buf, static_cast<std::size_t>(n))));
    }
}

Result<std::optional<std::string>> read_zip_entry(zip_t* zip, const char* name, std::uint64_t cap,
                                                  const std::filesystem::path& archive) {
    ZipFile entry(zip_fopen(zip, name, 0));
    if (!entry) return std::optional<std::string>{};
    std::string text;
    auto read = stream_zip_entry(
        entry.get(), cap,
        [&](std::string_view piece) {
            text.append(piece);
            return Status{};
        },
        {[&](std::string_view reason) { return io_error_at(archive, IoError::other(std::string(reason))); },
         [&] {
             return CoreError::invalid_data(
                 fmt::format("{} in {} is larger than {}", name, path_text(archive), size_text(cap)));
         }});
    if (!read) return std::move(read).error();
    return std::optional<std::string>{std::move(text)};
}

}  // namespace corv::packs
