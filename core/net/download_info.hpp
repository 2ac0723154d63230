// A file that the game vendor's metadata names for download: its SHA-1, size
// and address (a version's client jar, a Java runtime's manifest and files).
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json.hpp"

namespace corv {

struct DownloadInfo {
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
};

}  // namespace corv

template <>
struct corv::json::Record<corv::DownloadInfo> {
    static constexpr std::string_view name = "DownloadInfo";
    static constexpr auto fields = std::make_tuple(required("sha1", &DownloadInfo::sha1),
                                                   required("size", &DownloadInfo::size),
                                                   required("url", &DownloadInfo::url));
};
