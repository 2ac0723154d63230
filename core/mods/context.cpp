/*
 * Gives the modpack's project id, fixed by a macro when compiling.
 */
#include "core/mods/context.hpp"

#ifndef CORV_PACK_PROJECT_ID
#error "CORV_PACK_PROJECT_ID must be set by the build"
#endif

namespace corv::mods {

std::string_view pack_project_id() { return CORV_PACK_PROJECT_ID; }

}  // namespace corv::mods
