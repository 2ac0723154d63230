// Which addresses taken from downloaded documents (version files, runtime
// manifests, loader profiles) the launcher will fetch. The documents come
// over the network, so an address in them must not lower the transport's
// protection: https only. Test tooling serves its documents from loopback
// servers over plain http and says so with its own policy value.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace corv {

struct UrlPolicy {
    // Plain http to 127.0.0.0/8 or [::1] as well: the headless command tool
    // and the test-hooks build only, never the launcher itself.
    bool loopback_http = false;
};

// Nothing when `url` is an absolute https URL with a host (or, under the
// loopback policy, http to a loopback address); `InvalidData` naming the
// address otherwise.
Status check_document_url(const UrlPolicy& policy, std::string_view url);

}  // namespace corv
