/*
 * Writes a network-account answer as compact JSON through its `Tagged` table.
 */
#include "core/server/profile.hpp"

namespace corv::server {

std::string corvath_account_json(const CorvathAccount& account) { return json::to_compact(account); }

}  // namespace corv::server
